/*
 * Picks export paths that are neither on disk nor handed out before, and turns batch outcomes into
 * JSON progress events and a final summary. unique_export_path adds each path it returns to the
 * caller's set, so a batch must share one set for its names to stay distinct. An item counts as
 * completed only when it was started and holds a result. Whether a failure is unconfirmed is read
 * from its message text.
 */
#include "ambrisa/editing/batch_export.hpp"

#include <algorithm>

#include "ambrisa/platform/utf8.hpp"
#include "../ascii_text.hpp"

namespace ambrisa::editing {
namespace {


// A name component as Unicode text, or none when it is absent or not UTF-8.
std::optional<std::string> unicode_part(const std::filesystem::path& part) {
  const std::string& text = part.native();
  if (text.empty() || !platform::is_valid_utf8(text)) return std::nullopt;
  return text;
}

}  // namespace

std::filesystem::path unique_export_path(const std::filesystem::path& desired, UsedExportNames& used) {
  const std::filesystem::path parent = desired.parent_path();
  const std::string stem = unicode_part(desired.stem()).value_or("zevir");
  const std::optional<std::string> extension = [&]() -> std::optional<std::string> {
    const std::string ext = desired.extension().native();
    // A name ending in a bare dot has "." as its extension, which is treated as none.
    if (ext.size() <= 1) return std::nullopt;
    return unicode_part(ext.substr(1));
  }();
  // The requested path is tried untouched, so the fallback stem appears only once a number is
  // needed: photo.jpg, then photo-2.jpg, then photo-3.jpg.
  std::filesystem::path candidate = desired;
  for (std::uint64_t n = 2;; ++n) {
    // The key is the whole path with ASCII lower-cased, so IMG.jpg and img.jpg in one folder
    // collide within a batch even where the file system would keep them apart.
    std::string key = ascii_lower(platform::utf8_lossy(candidate.native()));
    // A link counts as taken even when it dangles: writing there would follow it.
    std::error_code error;
    const auto status = std::filesystem::symlink_status(candidate, error);
    // A status error counts as free. If it counted as taken, an error that hits each candidate
    // alike would keep this loop from ending.
    const bool free_on_disk = error || !std::filesystem::exists(status);
    if (free_on_disk && !used.contains(key)) {
      // Nothing is created on disk here; the name is reserved only in this set.
      used.insert(std::move(key));
      return candidate;
    }
    std::string name = stem + "-" + std::to_string(n);
    if (extension) name += "." + *extension;
    candidate = parent.empty() ? std::filesystem::path(name) : parent / name;
  }
}

void assign_unique_export_paths(std::vector<std::string>& destinations, UsedExportNames& used) {
  // Paths are settled in list order, so of two equal destinations the earlier one has first claim
  // on the name.
  for (auto& destination : destinations) {
    destination = platform::utf8_lossy(unique_export_path(destination, used).native());
  }
}

std::expected<void, EditingError> check_export_cancelled(const std::atomic<bool>* cancel) {
  // A null flag means the export cannot be canceled.
  if (cancel && cancel->load()) return editing_failure("export canceled");
  return {};
}

// The decision rests on fixed wording, so whoever changes these messages must change the matching
// text here too.
bool is_unconfirmed_export_message(std::string_view message) {
  return message.starts_with("Export registration is unconfirmed.") ||
         message.find("Recovery files retained;") != std::string_view::npos;
}

nlohmann::ordered_json emit_batch_export_progress(BatchProgress& batch, const BatchItemOutcome& outcome,
                                                  const ProgressEmitter& emit) {
  // Counted before the payload is built, so "finished" includes this item.
  batch.reported += 1;
  nlohmann::ordered_json payload;
  payload["batchId"] = batch.batch_id;
  payload["index"] = outcome.index;
  payload["total"] = batch.total;
  payload["finished"] = batch.reported;
  if (!outcome.started) {
    payload["state"] = "canceled";
  } else if (!outcome.result) {
    payload["state"] = is_unconfirmed_export_message(outcome.result.error()) ? "unconfirmed" : "failed";
  } else {
    payload["state"] = "completed";
  }
  const bool completed = outcome.started && outcome.result;
  const auto* result = outcome.result ? &*outcome.result : nullptr;
  payload["path"] = completed && result->is_object() && result->contains("path") ? (*result)["path"]
                                                                                 : nlohmann::ordered_json(nullptr);
  if (completed) {
    payload["error"] = nullptr;
  } else if (!outcome.started) {
    // An item that was not started may still hold a result, and error() must not be called on one,
    // so the fixed text stands in.
    payload["error"] = outcome.result ? std::string(batch_item_not_started) : outcome.result.error();
  } else {
    payload["error"] = outcome.result.error();
  }
  if (emit) emit(batch_export_progress_event, payload);
  return payload;
}

nlohmann::ordered_json summarize_batch_export_results(std::vector<BatchItemOutcome> outcomes) {
  // Outcomes may arrive in any order; the summary lists them by index. The vector is a by-value
  // parameter, so sorting leaves a caller's copy as it was.
  std::ranges::stable_sort(outcomes, {}, &BatchItemOutcome::index);
  nlohmann::ordered_json items = nlohmann::ordered_json::array();
  for (const auto& outcome : outcomes) {
    nlohmann::ordered_json item;
    item["index"] = outcome.index;
    if (outcome.result && outcome.started) {
      item["uncertain"] = false;
      item["result"] = *outcome.result;
      item["error"] = nullptr;
    } else {
      const std::string message = outcome.result ? std::string(batch_item_not_started) : outcome.result.error();
      // The message alone decides, even for an item that was not started, whereas the progress
      // event calls such an item canceled.
      item["uncertain"] = is_unconfirmed_export_message(message);
      item["result"] = nullptr;
      item["error"] = message;
    }
    items.push_back(std::move(item));
  }
  return items;
}

}  // namespace ambrisa::editing

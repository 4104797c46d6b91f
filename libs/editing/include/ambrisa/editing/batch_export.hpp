#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

#include "ambrisa/editing/error.hpp"

// The batch export's shared pieces: free destination names for every item,
// the progress event of each finished item, the final outcomes, and the
// cancellation check of every export step.
namespace ambrisa::editing {

// Destination texts given out in one batch, in ASCII lower case.
using UsedExportNames = std::unordered_set<std::string>;

// A path that `used` did not hold (it is added) and that did not exist when
// checked: the desired path, else "<stem>-2.<ext>", "<stem>-3.<ext>"...
std::filesystem::path unique_export_path(const std::filesystem::path& desired, UsedExportNames& used);
// Replaces each destination, in order, by its unique path.
void assign_unique_export_paths(std::vector<std::string>& destinations, UsedExportNames& used);

// "export canceled" when a flag is given and set.
std::expected<void, EditingError> check_export_cancelled(const std::atomic<bool>* cancel);

// Whether an export's failure may have left its file in place unconfirmed.
bool is_unconfirmed_export_message(std::string_view message);

inline constexpr std::string_view batch_export_progress_event = "ambrisa://rapid-batch-export-progress";
inline constexpr std::string_view batch_item_not_started = "batch export canceled before this zevir started";

// The outcome of one batch item: the single-export result (a reply value
// with its "path"), or the failure's message.
struct BatchItemOutcome {
  std::size_t index = 0;
  bool started = true;
  std::expected<nlohmann::ordered_json, std::string> result;
};

// What the batch driver shares for the whole batch.
struct BatchProgress {
  std::string batch_id;
  std::uint64_t total = 0;
  std::uint64_t reported = 0;
};

// Sends the payload to the web view; a failure to send is ignored.
using ProgressEmitter = std::function<void(std::string_view event, const nlohmann::ordered_json& payload)>;

// The payload {batchId, index, total, finished, state, path, error} of one
// finished item, after emitting it.
nlohmann::ordered_json emit_batch_export_progress(BatchProgress& batch, const BatchItemOutcome& outcome,
                                                  const ProgressEmitter& emit);

// The final items {index, uncertain, result, error}, in ascending index order.
nlohmann::ordered_json summarize_batch_export_results(std::vector<BatchItemOutcome> outcomes);

}  // namespace ambrisa::editing

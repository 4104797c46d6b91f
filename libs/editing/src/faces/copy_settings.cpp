/*
 * Keeps the table of copy-settings jobs, writes their progress and results as JSON, and decides
 * which target face a copied face mask belongs to. A job enters the map through begin or take,
 * runs from take until finish, and has to pass enter_saving before its edits are saved. The job
 * methods share the map under one lock, so a cancel and the start of saving cannot both win. The
 * face functions at the end keep no state: they parse mask identities, pick a face index and turn
 * error text into reason codes.
 */
#include "ambrisa/editing/copy_settings_jobs.hpp"

#include <algorithm>
#include <charconv>

#include "ambrisa/json/json.hpp"
#include "../ascii.hpp"

namespace ambrisa::editing {

inline const auto& describe_enum(json::Tag<CopySettingsPhase>) {
  using E = CopySettingsPhase;
  static constexpr auto d = json::enumeration<E>({{E::waiting, "waiting"},
                                                  {E::preparing, "preparing"},
                                                  {E::recomputing_masks, "recomputingMasks"},
                                                  {E::saving, "saving"},
                                                  {E::cancelling, "cancelling"}});
  return d;
}

inline const auto& describe(json::Tag<CopySettingsJobProgress>) {
  using R = CopySettingsJobProgress;
  static const auto d =
      json::record<R>("CopySettingsJobProgress", json::lenient, json::field("phase", &R::phase),
                      json::field("preparedTargets", &R::prepared_targets),
                      json::field("totalTargets", &R::total_targets), json::field("currentTarget", &R::current_target),
                      json::field("completedMasks", &R::completed_masks), json::field("totalMasks", &R::total_masks));
  return d;
}

inline const auto& describe(json::Tag<MatchedTargetAdjustment>) {
  using R = MatchedTargetAdjustment;
  static const auto d = json::record<R>(
      "MatchedTargetAdjustment", json::lenient, json::field("assetId", &R::asset_id),
      json::field("exposureEv", &R::exposure_ev), json::field("contrast", &R::contrast),
      json::field("shadows", &R::shadows), json::field("highlights", &R::highlights), json::field("whites", &R::whites),
      json::field("blacks", &R::blacks), json::field("temperatureKelvin", &R::temperature_kelvin),
      json::field("temperatureRelative", &R::temperature_relative),
      json::field("usesRelativeTemperature", &R::uses_relative_temperature), json::field("tint", &R::tint));
  return d;
}

inline const auto& describe(json::Tag<CopyFallbackReason>) {
  using R = CopyFallbackReason;
  static const auto d =
      json::record<R>("CopyFallbackReason", json::lenient, json::field("reason", &R::reason),
                      json::field("count", &R::count), json::field("targetAssetIds", &R::target_asset_ids));
  return d;
}

inline const auto& describe(json::Tag<CopyEditSettingsReport>) {
  using R = CopyEditSettingsReport;
  static const auto d = json::record<R>(
      "CopyEditSettingsReport", json::lenient, json::field("updated", &R::updated), json::field("matched", &R::matched),
      json::field("matchedTargets", &R::matched_targets), json::field("fallback", &R::fallback),
      json::field("skipped", &R::skipped), json::field("skippedManualMaskAspect", &R::skipped_manual_mask_aspect),
      json::field("fallbackReasons", &R::fallback_reasons));
  return d;
}

// A job that is no longer in the map has no progress, and that is written as the JSON literal
// null, so the text still parses.
std::string write_copy_settings_job_progress(const std::optional<CopySettingsJobProgress>& progress) {
  return progress ? json::write_text(*progress) : std::string("null");
}

std::string write_copy_edit_settings_report(const CopyEditSettingsReport& report) {
  return json::write_text(report, json::F32Text::shortest);
}

// Adds an entry that is not running yet, so that take can claim it later or cancel can drop it at
// once. It is refused when the map already holds capacity entries, and entries that take created
// without an id count as well.
std::expected<platform::Uuid, std::string> CopySettingsJobs::begin() {
  const std::lock_guard guard(lock_);
  if (jobs_.size() >= capacity) return std::unexpected("too many copy settings jobs are active");
  const auto id = platform::Uuid::random_v4();
  jobs_.emplace(id, Job{});
  return id;
}

// Claims a job for running and returns its id with the token the worker has to check. A given id
// must still be in the map and not yet running; cancel erases jobs that have not started, so their
// ids fail here. Without an id a new entry is made on the spot, and begin is not needed.
std::expected<std::pair<platform::Uuid, platform::CancellationToken>, std::string> CopySettingsJobs::take(
    const std::optional<platform::Uuid>& job, std::uint64_t total_targets) {
  const std::lock_guard guard(lock_);
  platform::Uuid id;
  if (job) {
    id = *job;
    const auto found = jobs_.find(id);
    if (found == jobs_.end()) return std::unexpected("copy settings job was canceled or expired");
    if (found->second.running) return std::unexpected("copy settings job is already running");
  } else {
    id = platform::Uuid::random_v4();
  }
  Job& entry = jobs_[id];
  entry.running = true;
  // The report methods clamp target numbers to this total, so it has to be set before the first
  // report.
  entry.progress.total_targets = total_targets;
  entry.progress.phase = CopySettingsPhase::preparing;
  return std::pair{id, entry.cancel};
}

// Has to follow a successful take on success, failure and cancellation alike, because cancel
// leaves a running entry in the map, where it keeps counting towards capacity. An unknown id is
// ignored.
void CopySettingsJobs::finish(const platform::Uuid& job) {
  const std::lock_guard guard(lock_);
  jobs_.erase(job);
}

// Returns false for an unknown job or one that is already saving. A running job only has its token
// and phase changed: the worker must notice the token, and the entry stays visible as cancelling
// until finish.
bool CopySettingsJobs::cancel(const platform::Uuid& job) {
  const std::lock_guard guard(lock_);
  const auto found = jobs_.find(job);
  if (found == jobs_.end() || found->second.saving) return false;
  found->second.cancel.cancel();
  found->second.progress.phase = CopySettingsPhase::cancelling;
  // A job that was never taken has no worker to call finish, so it is removed here. The erase
  // invalidates found, so nothing may use it afterwards.
  if (!found->second.running) jobs_.erase(found);
  return true;
}

std::optional<CopySettingsJobProgress> CopySettingsJobs::progress(const platform::Uuid& job) const {
  const std::lock_guard guard(lock_);
  const auto found = jobs_.find(job);
  if (found == jobs_.end()) return std::nullopt;
  return found->second.progress;
}

// Runs the change on the stored progress with the lock held, so the change must not call back into
// this class. Reports for a missing, saving or cancelled job are dropped; otherwise a worker that
// has not yet noticed a cancel would turn the cancelling phase back into preparing.
template <class Change>
void CopySettingsJobs::update(const platform::Uuid& job, Change change) {
  const std::lock_guard guard(lock_);
  const auto found = jobs_.find(job);
  if (found == jobs_.end() || found->second.saving || found->second.cancel.is_cancelled()) return;
  change(found->second.progress);
}

void CopySettingsJobs::report_prepared_targets(const platform::Uuid& job, std::uint64_t prepared) {
  update(job, [&](CopySettingsJobProgress& p) {
    p.phase = CopySettingsPhase::preparing;
    // With 5 targets in total, a report of 7 is stored as 5.
    p.prepared_targets = std::min(p.total_targets, prepared);
    p.completed_masks = p.total_masks = 0;
  });
}

void CopySettingsJobs::report_target_start(const platform::Uuid& job, std::uint64_t current,
                                           std::optional<std::uint64_t> masks) {
  update(job, [&](CopySettingsJobProgress& p) {
    p.phase = CopySettingsPhase::preparing;
    p.current_target = std::min(p.total_targets, current);
    p.completed_masks = 0;
    // An unknown mask count is stored as 0 and looks the same as a target without masks.
    p.total_masks = masks.value_or(0);
  });
}

void CopySettingsJobs::report_mask_progress(const platform::Uuid& job, std::uint64_t current, std::uint64_t completed,
                                            std::uint64_t total) {
  update(job, [&](CopySettingsJobProgress& p) {
    p.phase = CopySettingsPhase::recomputing_masks;
    p.current_target = std::min(p.total_targets, current);
    p.completed_masks = std::min(total, completed);
    p.total_masks = total;
  });
}

// Tests the token and sets saving under the same lock that cancel takes. Either the cancel came
// first and this call fails, or saving is set and later cancels return false. Target edits must
// not be saved before this succeeds.
std::expected<void, std::string> CopySettingsJobs::enter_saving(const platform::Uuid& job) {
  const std::lock_guard guard(lock_);
  const auto found = jobs_.find(job);
  if (found == jobs_.end()) return std::unexpected("copy settings job is no longer active");
  if (found->second.cancel.is_cancelled())
    return std::unexpected("copy settings was canceled before saving target edits");
  found->second.saving = true;
  found->second.progress.phase = CopySettingsPhase::saving;
  return {};
}

// Lets the work stop early between steps using only the token. A cancel can still arrive right
// after it, so enter_saving makes the final decision.
std::expected<void, std::string> ensure_copy_settings_not_canceled(const platform::CancellationToken& token) {
  if (token.is_cancelled()) return std::unexpected("copy settings was canceled before target edits were saved");
  return {};
}

namespace {

// An optional "+", then decimal digits, at most 65535.
std::optional<std::uint16_t> face_index_of(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  // from_chars accepts no plus sign, which is why one is stripped first. This test then refuses
  // "+", "++7" and "-7", while "+7" gives 7; the range is left to from_chars, which fails on
  // 65536.
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::uint16_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

bool contains(const std::vector<std::uint16_t>& values, std::uint16_t value) {
  return std::find(values.begin(), values.end(), value) != values.end();
}

}  // namespace

// Reads two forms: "face-index-3" gives index 3 without a part, and "face-eyes-index-2" gives the
// part eyes with index 2. The form without a part is tested first because its remainder,
// "index-3", does not contain "-index-" and would end in the legacy error.
std::expected<FaceMaskIdentity, std::string> parse_face_mask_identity(std::string_view identity) {
  if (!identity.starts_with("face-")) return std::unexpected("face-part mask identity is invalid");
  const std::string_view rest = identity.substr(5);
  if (rest.starts_with("index-")) {
    const auto index = face_index_of(rest.substr(6));
    if (!index) return std::unexpected("face mask index is invalid");
    return FaceMaskIdentity{std::nullopt, *index};
  }
  // Splits at the last marker, so "eyes-index-1-index-2" leaves "eyes-index-1" as the part, which
  // is then refused.
  const std::size_t split = rest.rfind("-index-");
  if (split == std::string_view::npos) {
    return std::unexpected("legacy face-part mask has no face index; copy cannot recompute it safely");
  }
  const std::string_view part = rest.substr(0, split);
  if (part != "eyes" && part != "mouth") return std::unexpected("face-part mask category is unsupported");
  const auto index = face_index_of(rest.substr(split + 7));
  if (!index) return std::unexpected("face-part mask index is invalid");
  return FaceMaskIdentity{std::string(part), *index};
}

// A confirmed list, once given, decides alone: it must hold exactly one index, and the target must
// have that face. An empty list is therefore an error even when both sides have a single face.
// Without a list only one face on each side is accepted, so source {0} and target {4} give 4.
std::expected<std::uint16_t, std::string> select_target_face_index(
    const std::vector<std::uint16_t>& source_faces, const std::vector<std::uint16_t>& target_faces,
    std::uint16_t source_face, const std::optional<std::vector<std::uint16_t>>& confirmed_matches) {
  if (!contains(source_faces, source_face)) return std::unexpected("source face target is no longer available");
  if (confirmed_matches) {
    if (confirmed_matches->size() == 1 && contains(target_faces, confirmed_matches->front())) {
      return confirmed_matches->front();
    }
    return std::unexpected("target zevir has no unique confirmed match for the source person");
  }
  if (source_faces.size() == 1 && target_faces.size() == 1) return target_faces.front();
  return std::unexpected("face copy across multiple people requires a confirmed person match");
}

// Works on words in the message, so rewording an error can change its code. The face tests come
// first: "Selected face is unavailable" gives anchor-not-found, not a resource code, whichever
// side failed.
std::string classify_face_anchor_failure(std::string_view error, bool source_side) {
  const std::string lower = ascii_lower(error);
  const auto has = [&](std::string_view word) { return lower.find(word) != std::string::npos; };
  if (has("no face is available") || has("selected face")) return "anchor-not-found";
  if (has("model") || has("unavailable")) {
    return source_side ? "source-resource-unavailable" : "target-resource-unavailable";
  }
  return source_side ? "source-analysis-failed" : "target-analysis-failed";
}

}  // namespace ambrisa::editing

#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ambrisa/platform/process.hpp"
#include "ambrisa/platform/uuid.hpp"

// The pieces the copy-edit-settings engine and its job commands share: the
// job registry with its progress record, the face mapping of face masks, and
// the copy report.
namespace ambrisa::editing {

enum class CopySettingsPhase : std::uint8_t { waiting, preparing, recomputing_masks, saving, cancelling };

struct CopySettingsJobProgress {
  CopySettingsPhase phase = CopySettingsPhase::waiting;
  std::uint64_t prepared_targets = 0;
  std::uint64_t total_targets = 0;
  std::uint64_t current_target = 0;  // 1-based
  std::uint64_t completed_masks = 0;
  std::uint64_t total_masks = 0;
};

// The status reply: the progress object, or null for a job not in the registry.
std::string write_copy_settings_job_progress(const std::optional<CopySettingsJobProgress>& progress);

// The jobs of one desktop process, at most 64, behind one lock that each
// operation holds only for its own lookup and update.
class CopySettingsJobs {
 public:
  static constexpr std::size_t capacity = 64;

  // A new waiting job ("too many copy settings jobs are active" at capacity).
  std::expected<platform::Uuid, std::string> begin();
  // A run takes its job: running, the target count, "preparing"; the token
  // the run holds is cancelled with the job. Without an id the run gets a
  // running job of its own.
  std::expected<std::pair<platform::Uuid, platform::CancellationToken>, std::string> take(
      const std::optional<platform::Uuid>& job, std::uint64_t total_targets);
  // The run that took the job ended, however it ended.
  void finish(const platform::Uuid& job);
  // Cancels a job that is not saving: true when it was cancelled; a job no
  // run has taken is removed at once.
  bool cancel(const platform::Uuid& job);
  std::optional<CopySettingsJobProgress> progress(const platform::Uuid& job) const;

  // Progress of the run; ignored for an unknown, saving or cancelled job.
  void report_prepared_targets(const platform::Uuid& job, std::uint64_t prepared);
  void report_target_start(const platform::Uuid& job, std::uint64_t current, std::optional<std::uint64_t> masks);
  void report_mask_progress(const platform::Uuid& job, std::uint64_t current, std::uint64_t completed,
                            std::uint64_t total);
  // From here on the job can no longer be cancelled.
  std::expected<void, std::string> enter_saving(const platform::Uuid& job);

 private:
  struct Job {
    CopySettingsJobProgress progress;
    platform::CancellationToken cancel;
    bool running = false;
    bool saving = false;
  };
  template <class Change>
  void update(const platform::Uuid& job, Change change);

  mutable std::mutex lock_;
  std::map<platform::Uuid, Job> jobs_;
};

// Fails with "copy settings was canceled before target edits were saved"
// once the run's token is cancelled.
std::expected<void, std::string> ensure_copy_settings_not_canceled(const platform::CancellationToken& token);

// The face a face mask was made from, read from its semanticPart:
// "face-index-N", "face-eyes-index-N" or "face-mouth-index-N".
struct FaceMaskIdentity {
  std::optional<std::string> part;  // "eyes" or "mouth"; none for the whole face
  std::uint16_t face_index = 0;
};
std::expected<FaceMaskIdentity, std::string> parse_face_mask_identity(std::string_view identity);

// The target face a face mask maps to: the one confirmed match, or the only
// face when both photos show exactly one.
std::expected<std::uint16_t, std::string> select_target_face_index(
    const std::vector<std::uint16_t>& source_faces, const std::vector<std::uint16_t>& target_faces,
    std::uint16_t source_face, const std::optional<std::vector<std::uint16_t>>& confirmed_matches);

// The fallback reason of a failed face-anchor analysis.
std::string classify_face_anchor_failure(std::string_view error, bool source_side);

struct MatchedTargetAdjustment {
  std::string asset_id;
  float exposure_ev = 0;
  float contrast = 0;
  float shadows = 0;
  float highlights = 0;
  float whites = 0;
  float blacks = 0;
  float temperature_kelvin = 0;
  float temperature_relative = 0;
  bool uses_relative_temperature = false;
  float tint = 0;
};

struct CopyFallbackReason {
  std::string reason;
  std::uint16_t count = 0;
  std::vector<std::string> target_asset_ids;
};

struct CopyEditSettingsReport {
  std::uint16_t updated = 0;
  std::uint16_t matched = 0;
  std::vector<MatchedTargetAdjustment> matched_targets;
  std::uint16_t fallback = 0;
  std::uint32_t skipped = 0;
  std::uint32_t skipped_manual_mask_aspect = 0;
  std::vector<CopyFallbackReason> fallback_reasons;
};

// Compact JSON, keys in declaration order; a number that is not finite is null.
std::string write_copy_edit_settings_report(const CopyEditSettingsReport& report);

}  // namespace ambrisa::editing

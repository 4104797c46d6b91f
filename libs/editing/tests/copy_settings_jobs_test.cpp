/*
 * Checks the helpers behind copying edit settings between photos, and the registry that tracks
 * each copy as a job. A job is begun, taken once by a worker, reports its progress, enters the
 * saving phase and is finished. Cancelling is possible only before saving starts, and the worker
 * sees it through the token it got when taking the job. Progress and final reports are compared as
 * exact JSON, so key order matters too.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "ambrisa/editing/copy_settings_jobs.hpp"

namespace ambrisa::editing {
namespace {

// Flattens a parse result into one string, so accepted and refused identities fit the same table.
// An identity without a part reads as "face", and an error reads as its message.
std::string outcome(std::string_view identity) {
  const auto parsed = parse_face_mask_identity(identity);
  if (!parsed) return parsed.error();
  return parsed->part.value_or("face") + " " + std::to_string(parsed->face_index);
}

TEST(CopySettings, FaceMaskIdentities) {
  // Indices must fit 16 bits, so 65535 passes and 65536 does not; a leading plus is allowed. An
  // identity ending before any index is reported as legacy, while one ending in a dash has an
  // empty, invalid index. Part names are case-sensitive.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"face-index-3", "face 3"},
      {"face-index-+3", "face 3"},
      {"face-index-65535", "face 65535"},
      {"face-index-", "face mask index is invalid"},
      {"face-index-65536", "face mask index is invalid"},
      {"face-index--1", "face mask index is invalid"},
      {"face-eyes-index-0", "eyes 0"},
      {"face-mouth-index-12", "mouth 12"},
      {"face-Eyes-index-0", "face-part mask category is unsupported"},
      {"face-nose-index-1", "face-part mask category is unsupported"},
      {"face-mouth-index-", "face-part mask index is invalid"},
      {"face-eyes", "legacy face-part mask has no face index; copy cannot recompute it safely"},
      {"face-index", "legacy face-part mask has no face index; copy cannot recompute it safely"},
      {"Face-index-1", "face-part mask identity is invalid"},
  };
  for (const auto& [identity, answer] : cases) EXPECT_EQ(outcome(identity), answer) << identity;
}

TEST(CopySettings, TargetFaceChoice) {
  using V = std::vector<std::uint16_t>;
  // One face on each side pairs up without confirmation, even though the indices 2 and 5 differ.
  // The third argument is the source face, the last one the confirmed matches.
  EXPECT_EQ(*select_target_face_index(V{2}, V{5}, 2, std::nullopt), 5);
  EXPECT_EQ(select_target_face_index(V{1, 2}, V{5}, 2, std::nullopt).error(),
            "face copy across multiple people requires a confirmed person match");
  // Face 2 is not among the source faces, so it is refused although each side has just one face.
  EXPECT_EQ(select_target_face_index(V{1}, V{5}, 2, std::nullopt).error(), "source face target is no longer available");
  // With several people, exactly one confirmed match that exists among the target faces is needed.
  EXPECT_EQ(*select_target_face_index(V{1, 2}, V{5, 6}, 2, V{6}), 6);
  EXPECT_EQ(select_target_face_index(V{1, 2}, V{5, 6}, 2, V{5, 6}).error(),
            "target zevir has no unique confirmed match for the source person");
  // A confirmed match outside the target faces is refused; it does not fall back to the
  // single-face pairing used above.
  EXPECT_EQ(select_target_face_index(V{2}, V{5}, 2, V{7}).error(),
            "target zevir has no unique confirmed match for the source person");
}

TEST(CopySettings, FaceAnchorFailureReasons) {
  // Matching ignores case. The flag only chooses between the source and target forms of a reason.
  EXPECT_EQ(classify_face_anchor_failure("The MODEL failed to load", true), "source-resource-unavailable");
  EXPECT_EQ(classify_face_anchor_failure("detector unavailable", false), "target-resource-unavailable");
  // Mentions the model as well, yet counts as a missing face, so the face wording must be tested
  // before the resource wording.
  EXPECT_EQ(classify_face_anchor_failure("No face is available in the model output", false), "anchor-not-found");
  EXPECT_EQ(classify_face_anchor_failure("the Selected Face is gone", true), "anchor-not-found");
  EXPECT_EQ(classify_face_anchor_failure("decode failed", true), "source-analysis-failed");
  EXPECT_EQ(classify_face_anchor_failure("decode failed", false), "target-analysis-failed");
}

TEST(CopySettings, JobProgressAndSaving) {
  CopySettingsJobs jobs;
  const auto id = jobs.begin();
  ASSERT_TRUE(id);
  EXPECT_EQ(
      write_copy_settings_job_progress(jobs.progress(*id)),
      R"({"phase":"waiting","preparedTargets":0,"totalTargets":0,"currentTarget":0,"completedMasks":0,"totalMasks":0})");
  // The second member of the result is the cancellation token, used further down.
  auto run = jobs.take(*id, 3);
  ASSERT_TRUE(run);
  EXPECT_EQ(jobs.take(*id, 3).error(), "copy settings job is already running");
  jobs.report_target_start(*id, 9, 4);  // beyond the targets: stored as 3
  // Completed masks are capped at the total, so 7 of 4 is stored as 4. The current target moves
  // back from 3 to 2, so it is not forced to increase.
  jobs.report_mask_progress(*id, 2, 7, 4);
  EXPECT_EQ(
      write_copy_settings_job_progress(jobs.progress(*id)),
      R"({"phase":"recomputingMasks","preparedTargets":0,"totalTargets":3,"currentTarget":2,"completedMasks":4,"totalMasks":4})");
  // Also clears the mask counts, which belonged to the target just prepared.
  jobs.report_prepared_targets(*id, 2);
  EXPECT_EQ(jobs.progress(*id)->prepared_targets, 2u);
  EXPECT_EQ(jobs.progress(*id)->total_masks, 0u);
  // From here the job can no longer be cancelled: cancel returns false and the token stays clear,
  // so edits being saved are not interrupted.
  ASSERT_TRUE(jobs.enter_saving(*id));
  jobs.report_prepared_targets(*id, 3);  // ignored while saving
  EXPECT_EQ(jobs.progress(*id)->phase, CopySettingsPhase::saving);
  EXPECT_EQ(jobs.progress(*id)->prepared_targets, 2u);
  EXPECT_FALSE(jobs.cancel(*id));
  EXPECT_TRUE(ensure_copy_settings_not_canceled(run->second));
  // Removes the job. Its progress then reads as null, and later calls with the same id fail.
  jobs.finish(*id);
  EXPECT_EQ(write_copy_settings_job_progress(jobs.progress(*id)), "null");
  EXPECT_EQ(jobs.enter_saving(*id).error(), "copy settings job is no longer active");
  EXPECT_EQ(jobs.take(*id, 1).error(), "copy settings job was canceled or expired");
}

TEST(CopySettings, CancellingAJob) {
  CopySettingsJobs jobs;
  const auto waiting = *jobs.begin();
  EXPECT_TRUE(jobs.cancel(waiting));  // never taken: removed at once
  EXPECT_FALSE(jobs.progress(waiting));
  const auto id = *jobs.begin();
  auto run = *jobs.take(id, 2);
  // A running job is only marked: the token is set and the phase becomes cancelling, but the entry
  // stays until the worker finishes it.
  EXPECT_TRUE(jobs.cancel(id));
  EXPECT_TRUE(run.second.is_cancelled());
  jobs.report_target_start(id, 1, 3);  // ignored once cancelled
  EXPECT_EQ(jobs.progress(id)->phase, CopySettingsPhase::cancelling);
  EXPECT_EQ(jobs.enter_saving(id).error(), "copy settings was canceled before saving target edits");
  EXPECT_EQ(ensure_copy_settings_not_canceled(run.second).error(),
            "copy settings was canceled before target edits were saved");
  // An unknown id is not an error; the call just reports that nothing was cancelled.
  EXPECT_FALSE(jobs.cancel(platform::Uuid::random_v4()));
  // Frees the slot, so the loop below fills an empty registry up to exactly its capacity.
  jobs.finish(id);
  for (std::size_t i = 0; i < CopySettingsJobs::capacity; ++i) ASSERT_TRUE(jobs.begin());
  EXPECT_EQ(jobs.begin().error(), "too many copy settings jobs are active");
}

TEST(CopySettings, ReportKeysAndNonFiniteNumbers) {
  CopyEditSettingsReport report;
  report.updated = 2;
  report.matched = 1;
  MatchedTargetAdjustment adjustment;
  adjustment.asset_id = "a";
  // Becomes null in the JSON, which has no infinity. The fields left alone are written as 0.0, not
  // omitted.
  adjustment.exposure_ev = std::numeric_limits<float>::infinity();
  adjustment.temperature_kelvin = 5500;
  adjustment.tint = 0.1f;
  report.matched_targets.push_back(adjustment);
  report.fallback = 1;
  report.fallback_reasons.push_back({"anchor-not-found", 1, {"b"}});
  EXPECT_EQ(write_copy_edit_settings_report(report),
            R"({"updated":2,"matched":1,"matchedTargets":[{"assetId":"a","exposureEv":null,"contrast":0.0,)"
            R"("shadows":0.0,"highlights":0.0,"whites":0.0,"blacks":0.0,"temperatureKelvin":5500.0,)"
            R"("temperatureRelative":0.0,"usesRelativeTemperature":false,"tint":0.1}],"fallback":1,"skipped":0,)"
            R"("skippedManualMaskAspect":0,"fallbackReasons":[{"reason":"anchor-not-found","count":1,)"
            R"("targetAssetIds":["b"]}]})");
}

}  // namespace
}  // namespace ambrisa::editing

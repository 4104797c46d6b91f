// The generate_thumbnail branch through a lane: a real file, the real tools
// and a real catalog.
#include "ambrisa/db/jobs.hpp"
#include "ambrisa/platform/process.hpp"
#include "ambrisa/ml/semantic_siglip2.hpp"
#include "ambrisa/tessit/analysis_backfills.hpp"
#include "ambrisa/tessit/branches/semantic_branch.hpp"
#include "ambrisa/tessit/branches/video_moment_branch.hpp"
#include "ambrisa/tessit/branches/thumbnail_branch.hpp"
#include "grid_asset_fixture.hpp"
#include "support/semantic_standins.hpp"
#include "support/standin_models.hpp"
#include "ambrisa/tessit/job_lane.hpp"
#include "ambrisa/testsupport/migrated_database.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

namespace {

namespace fs = std::filesystem;
using namespace ambrisa;
using namespace ambrisa::tessit;
using ambrisa::tessit::testing::Fixture;
using ambrisa::tessit::testing::kHash;

TEST(ThumbnailBranch, RendersRecordsAndCompletesTheGridTier) {
  Fixture fixture;
  const auto job = fixture.queue_thumbnail("grid");
  auto tally = fixture.run_lane();
  ASSERT_TRUE(tally.has_value()) << tally.error().message();
  EXPECT_EQ(tally->completed, 1u) << fixture.value("SELECT last_error AS v FROM jobs");
  EXPECT_EQ(fixture.value("SELECT state AS v FROM jobs WHERE job_id = '" + job.to_string() + "'"), "succeeded");
  const fs::path thumbnail = fixture.root / "cache" / "thumbnails" / "v3" / "ab" / kHash / "grid.webp";
  EXPECT_TRUE(fs::is_regular_file(thumbnail));
  EXPECT_EQ(fixture.value("SELECT count(*)::text AS v FROM thumbnail_artifacts WHERE tier = 'grid'"), "1");
}

TEST(ThumbnailBranch, AVanishedOriginalFailsTheAttemptWithItsMessage) {
  Fixture fixture;
  fs::remove(fixture.root / "source" / "2024" / "a.jpg");
  const auto job = fixture.queue_thumbnail("grid");
  auto tally = fixture.run_lane();
  ASSERT_TRUE(tally.has_value()) << tally.error().message();
  EXPECT_EQ(tally->requeued, 1u);
  EXPECT_NE(fixture.value("SELECT last_error AS v FROM jobs WHERE job_id = '" + job.to_string() + "'"), "NULL");
}

// Without analysis engines nothing is queued after a thumbnail; the catalog
// reads that remain fail the job: a video's details after its grid tier, and
// the escalation flag of a preview, read from the row.
TEST(ThumbnailBranch, SchedulingWithoutEnginesQueuesNothingAndFailsOnlyOnItsReads) {
  struct Case {
    std::string name;
    bool video;
    std::string tier;
    std::string before_run;  // SQL run after the job is queued
    std::string error;       // a part of last_error; empty: succeeded
  };
  const std::string break_details = "ALTER TABLE asset_metadata RENAME COLUMN focal_length_mm TO focal_length_gone";
  const std::vector<Case> cases{
      {"image grid with the details unreadable", false, "grid", break_details, ""},
      {"video grid", true, "grid", "", ""},
      {"video grid with the details unreadable", true, "grid", break_details, "focal_length_mm"},
      {"preview escalated in the row", false, "preview",
       "UPDATE jobs SET payload = payload || '{\"analysisEscalation\":true}'::jsonb", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture fixture(c.video);
    const auto job = fixture.queue_thumbnail(c.tier);
    if (!c.before_run.empty()) fixture.sql(c.before_run);
    auto tally = fixture.run_lane();
    ASSERT_TRUE(tally.has_value()) << tally.error().message();
    const std::string where = " FROM jobs WHERE job_id = '" + job.to_string() + "'";
    if (c.error.empty()) {
      EXPECT_EQ(fixture.value("SELECT state AS v" + where), "succeeded") << fixture.value("SELECT last_error AS v" + where);
    } else {
      EXPECT_EQ(tally->requeued, 1u);
      EXPECT_NE(fixture.value("SELECT last_error AS v" + where).find(c.error), std::string::npos)
          << fixture.value("SELECT last_error AS v" + where);
    }
    EXPECT_EQ(fixture.value("SELECT count(*)::text AS v FROM jobs WHERE kind <> 'generate_thumbnail'"), "0");
  }
}


// With a semantic runtime a grid thumbnail queues the asset's semantic job,
// which the analysis lane then runs: the picture is embedded and searchable.
TEST(ThumbnailBranch, GridThumbnailQueuesTheSemanticJobThatThenRuns) {
  ASSERT_TRUE(ml::testing::load_test_onnx_runtime());
  for (const bool video : {false, true}) {
    SCOPED_TRACE(video ? "video" : "image");
    Fixture fixture(video);
    AnalysisRuntimes runtimes;
    runtimes.semantic = fixture.semantic_runtime();
    ASSERT_TRUE(runtimes.semantic);

    fixture.queue_thumbnail("grid");
    auto tally = fixture.run_lane(runtimes, true);
    ASSERT_TRUE(tally.has_value()) << tally.error().message();
    EXPECT_EQ(tally->completed, 1u) << fixture.value("SELECT last_error AS v FROM jobs");
    EXPECT_EQ(fixture.value("SELECT payload->>'queueClass' || ' ' || (payload->>'previewPath' LIKE '%/grid.webp') "
                            "AS v FROM jobs WHERE kind = 'analyze_semantic_asset'"),
              std::string(video ? "backfill" : "live") + " true");
    EXPECT_EQ(fixture.value("SELECT count(*)::text AS v FROM model_profiles WHERE capability = 'semantic_embedding'"),
              "1");

    auto analysis = fixture.run_lane(runtimes, false);
    ASSERT_TRUE(analysis.has_value()) << analysis.error().message();
    EXPECT_EQ(fixture.value("SELECT state AS v FROM jobs WHERE kind = 'analyze_semantic_asset'"), "succeeded")
        << fixture.value("SELECT last_error AS v FROM jobs WHERE kind = 'analyze_semantic_asset'");
    EXPECT_EQ(fixture.value("SELECT count(*)::text AS v FROM asset_visual_embeddings"), "1");

    // A second grid thumbnail of the same original queues nothing new.
    fixture.sql("DELETE FROM jobs WHERE kind = 'generate_thumbnail'");
    fixture.queue_thumbnail("grid");
    ASSERT_TRUE(fixture.run_lane(runtimes, true).has_value());
    EXPECT_EQ(fixture.value("SELECT count(*)::text AS v FROM jobs WHERE kind = 'analyze_semantic_asset'"), "1");
  }
}


// With video moments on, a video's grid thumbnail also queues its moment job
// (windows from the stored duration, frames beside the thumbnail), which the
// analysis lane runs into stored moments.
TEST(ThumbnailBranch, VideoGridThumbnailQueuesTheMomentJobThatThenRuns) {
  ASSERT_TRUE(ml::testing::load_test_onnx_runtime());
  ::setenv("AMBRISA_VIDEO_MOMENTS_ENABLE", "1", 1);
  Fixture fixture(true);
  fixture.sql("UPDATE asset_metadata SET duration_millis = 1000 WHERE asset_id = $1", {fixture.asset});
  AnalysisRuntimes runtimes;
  runtimes.semantic = fixture.semantic_runtime();
  ASSERT_TRUE(runtimes.semantic);

  fixture.queue_thumbnail("grid");
  auto tally = fixture.run_lane(runtimes, true);
  ::unsetenv("AMBRISA_VIDEO_MOMENTS_ENABLE");
  ASSERT_TRUE(tally.has_value()) << tally.error().message();
  EXPECT_EQ(fixture.value("SELECT payload->>'queueClass' || ' ' || (payload->>'frameDirectory' LIKE '%/video-moments') "
                          "|| ' ' || jsonb_array_length(payload->'windows') || ' ' || (payload->>'samplesPerWindow') "
                          "AS v FROM jobs WHERE kind = 'analyze_video_moment_asset'"),
            "backfill true 1 4");

  auto analysis = fixture.run_lane(runtimes, false);
  ASSERT_TRUE(analysis.has_value()) << analysis.error().message();
  EXPECT_EQ(fixture.value("SELECT state AS v FROM jobs WHERE kind = 'analyze_video_moment_asset'"), "succeeded")
      << fixture.value("SELECT last_error AS v FROM jobs WHERE kind = 'analyze_video_moment_asset'");
  EXPECT_EQ(fixture.value("SELECT count(*)::text AS v FROM video_moment_embeddings"), "4");
}

// A grid thumbnail made before the semantic model was installed: the
// maintenance pass's backfill queues the asset's semantic job; a failed job
// for the same original and profile holds the asset back.
TEST(ThumbnailBranch, StaleSemanticBackfillQueuesWhatTheModelHasNotSeen) {
  ASSERT_TRUE(ml::testing::load_test_onnx_runtime());
  Fixture fixture;
  const auto semantic = fixture.semantic_runtime();
  ASSERT_TRUE(semantic);
  const SemanticRuntime& runtime = *semantic;

  fixture.queue_thumbnail("grid");
  ASSERT_TRUE(fixture.run_lane().has_value());  // no runtime: nothing scheduled
  EXPECT_EQ(fixture.value("SELECT count(*)::text AS v FROM jobs WHERE kind = 'analyze_semantic_asset'"), "0");

  auto queued = backfill_stale_semantic(fixture.database.pool(), fixture.space, runtime, 500);
  ASSERT_TRUE(queued) << queued.error();
  EXPECT_EQ(*queued, 1u);
  EXPECT_EQ(fixture.value("SELECT payload->>'queueClass' AS v FROM jobs WHERE kind = 'analyze_semantic_asset'"),
            "backfill");
  fixture.sql("UPDATE jobs SET state = 'failed' WHERE kind = 'analyze_semantic_asset'");
  EXPECT_EQ(backfill_stale_semantic(fixture.database.pool(), fixture.space, runtime, 500).value_or(9), 0u);
  EXPECT_FALSE(backfill_stale_semantic(fixture.database.pool(), fixture.space, runtime, 0));
}

// A video thumbnailed before video moments were switched on: the
// maintenance pass's backfill queues its moment job; a job that failed on an
// unreadable source is retried once, after the source reads again.
TEST(ThumbnailBranch, VideoMomentBackfillQueuesMissingJobsAndRetriesUnreadableSources) {
  ASSERT_TRUE(ml::testing::load_test_onnx_runtime());
  ::unsetenv("AMBRISA_VIDEO_MOMENTS_ENABLE");
  Fixture fixture(true);
  const auto semantic = fixture.semantic_runtime();
  ASSERT_TRUE(semantic);
  const SemanticRuntime& runtime = *semantic;
  const library::LibraryContext library(fixture.database.pool(), fixture.root / "cache");
  const auto backfill = [&] {
    return backfill_video_moments(fixture.database.pool(), library, fixture.space, runtime, 500);
  };
  const std::string moments = " FROM jobs WHERE kind = 'analyze_video_moment_asset'";

  fixture.queue_thumbnail("grid");
  ASSERT_TRUE(fixture.run_lane().has_value());
  ASSERT_EQ(fixture.value("SELECT count(*)::text AS v FROM thumbnail_artifacts WHERE tier = 'grid'"), "1");

  // Switched off, or without a usable duration: nothing is queued.
  fixture.sql("UPDATE asset_metadata SET duration_millis = 7000 WHERE asset_id = $1", {fixture.asset});
  EXPECT_EQ(backfill().value_or(9), 0u);
  ::setenv("AMBRISA_VIDEO_MOMENTS_ENABLE", "1", 1);
  for (const char* duration : {"0", "NULL"}) {
    SCOPED_TRACE(duration);
    fixture.sql(std::string("UPDATE asset_metadata SET duration_millis = ") + duration);
    EXPECT_EQ(backfill().value_or(9), 0u);
  }
  fixture.sql("UPDATE asset_metadata SET duration_millis = 7000");
  EXPECT_FALSE(backfill_video_moments(fixture.database.pool(), library, fixture.space, runtime, 0));

  // The first job: two windows of the stored 7 s, frames beside the thumbnail.
  auto queued = backfill();
  ASSERT_TRUE(queued) << queued.error();
  EXPECT_EQ(*queued, 1u);
  EXPECT_EQ(fixture.value("SELECT payload->>'queueClass' || ' ' || jsonb_array_length(payload->'windows') || ' ' || "
                          "(payload->>'frameDirectory' = (SELECT regexp_replace(cache_path, '/[^/]*$', '') || '/video-moments' FROM "
                          "thumbnail_artifacts WHERE tier = 'grid')) || ' ' || (payload->>'frameExtractionRevision') || "
                          "' ' || coalesce(payload->>'sourceRecovery', 'none') AS v" + moments),
            "backfill 2 true ffprobe-frame-time-v2 none");
  EXPECT_EQ(fixture.value("SELECT (payload->>'modelProfileId' = '" + runtime.profile_id().to_string() +
                          "')::text AS v" + moments),
            "true");
  EXPECT_EQ(backfill().value_or(9), 0u);  // the queued job holds the asset

  // Failed for another reason: held back for good.
  fixture.sql("UPDATE jobs SET state = 'failed', last_error = 'video moment job is stale for the current video Blob' "
              "WHERE kind = 'analyze_video_moment_asset'");
  EXPECT_EQ(backfill().value_or(9), 0u);

  // Failed on an unreadable source: skipped while the file is away.
  fixture.sql("UPDATE jobs SET last_error = 'video moment source is unavailable' WHERE kind = "
              "'analyze_video_moment_asset'");
  const fs::path video = fixture.root / "source" / "2024" / "a.mp4";
  const fs::path away = fixture.root / "a.mp4.away";
  fs::rename(video, away);
  EXPECT_EQ(backfill().value_or(9), 0u);
  EXPECT_EQ(fixture.value("SELECT count(*)::text AS v" + moments), "1");

  // Back in place: one recovery job, queued over the failed job of its key.
  fs::rename(away, video);
  queued = backfill();
  ASSERT_TRUE(queued) << queued.error();
  EXPECT_EQ(*queued, 1u);
  EXPECT_EQ(fixture.value("SELECT count(*)::text AS v" + moments), "2");
  EXPECT_EQ(fixture.value("SELECT (payload->>'sourceRecovery') || ' ' || (payload->>'frameExtractionRevision') AS v" +
                          moments + " AND state = 'queued'"),
            "true ffprobe-frame-time-v2");
  EXPECT_EQ(backfill().value_or(9), 0u);

  // The recovery failing the same way ends the retries.
  fixture.sql("UPDATE jobs SET state = 'failed', last_error = 'media engine video-moment failed: No such file or "
              "directory (os error 2)' WHERE kind = 'analyze_video_moment_asset' AND state = 'queued'");
  EXPECT_EQ(backfill().value_or(9), 0u);
  ::unsetenv("AMBRISA_VIDEO_MOMENTS_ENABLE");
}

}  // namespace

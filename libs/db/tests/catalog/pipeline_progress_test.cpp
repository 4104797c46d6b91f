// The pipeline progress figures on a real catalog: stage counts with the
// stale-failure rule and per-asset counting, per-kind throughput and drain
// estimates, the bottleneck choice, readiness of visible assets and the
// latest scans' items.
#include "ambrisa/db/catalog/pipeline_progress.hpp"

#include "catalog_fixture.hpp"

namespace ambrisa::db::catalog::testing {
namespace {

// Test bodies seed rows straight into the catalog's tables through the helpers, then read the
// figures back with fetch(). SetUp gives a test its own space and one source at /photos, and both
// are in place before its body runs.
class PipelineProgress : public CatalogTest {
 protected:
  void SetUp() override {
    space_ = make_space();
    source_ = make_source(space_, "/photos");
  }

  // Inserts n rows in one statement by selecting over generate_series. The random deduplication
  // key lets rows share kind, state and payload. A running job gets a lease that ends in an hour,
  // a succeeded one a completion time equal to its update time, and other states leave those
  // columns NULL. The updated argument is pasted into the SQL rather than bound, so that an
  // expression such as now() - interval '2 minutes' is evaluated by the server; pass it fixed
  // text.
  void jobs(int n, const std::string& kind, const std::string& state, const std::string& payload = "{}",
            const std::string& updated = "now()") {
    sql("INSERT INTO jobs (job_id, space_id, kind, state, deduplication_key, payload, lease_owner, lease_expires_at, "
        "updated_at, completed_at) SELECT gen_random_uuid(), $1, $2, $3, gen_random_uuid()::text, $4, "
        "CASE WHEN $3 = 'running' THEN gen_random_uuid() END, CASE WHEN $3 = 'running' THEN now() + interval "
        "'1 hour' END, " + updated + ", CASE WHEN $3 = 'succeeded' THEN " + updated +
            " END FROM generate_series(1, $5::int)",
        {space_, kind, state, Json{payload}, static_cast<std::int32_t>(n)});
  }

  std::string asset_payload(const Uuid& asset) { return "{\"assetId\": \"" + asset.to_string() + "\"}"; }

  // The source hash is copied from the asset's current original, so the thumbnail belongs to the
  // bytes the asset has now. An unknown asset id selects no row and inserts nothing.
  void grid_thumbnail(const Uuid& asset) {
    sql("INSERT INTO thumbnail_artifacts (asset_id, tier, cache_path, byte_length, source_blob_hash) "
        "SELECT asset_id, 'grid', 'g.webp', 10, original_blob_hash FROM assets WHERE asset_id = $1",
        {asset});
  }

  // A function that returns a value cannot use the ASSERT macros, so an error is recorded as a
  // failure and an empty result lets the test run on.
  LibraryPipelineProgress fetch() {
    auto progress = fetch_pipeline_progress(pool(), space_);
    EXPECT_TRUE(progress) << (progress ? "" : progress.error().message());
    return progress ? *progress : LibraryPipelineProgress{};
  }

  // The reference points into p, so p must outlive it; do not pass a temporary. For an unknown
  // name the test is marked failed and a static empty stage is returned, which keeps the reference
  // valid.
  const PipelineStageProgress& stage(const LibraryPipelineProgress& p, std::string_view name) {
    for (const auto& s : p.stages)
      if (s.stage == name) return s;
    static const PipelineStageProgress none;
    ADD_FAILURE() << "no stage " << name;
    return none;
  }

  // Null means that the kind has no timing row, which callers assert before they read through the
  // pointer. The pointer leads into p.job_timings and dangles once p is assigned again.
  const PipelineJobTiming* timing(const LibraryPipelineProgress& p, std::string_view kind) {
    for (const auto& t : p.job_timings)
      if (t.kind == kind) return &t;
    return nullptr;
  }

  Uuid space_;
  Uuid source_;
};

TEST_F(PipelineProgress, EmptySpaceHasSixZeroStagesAndNothingElse) {
  const LibraryPipelineProgress p = fetch();
  ASSERT_EQ(p.stages.size(), 6U);
  // Stages are reported even without jobs, in the order of kPipelineStages, so callers may rely on
  // the position.
  for (std::size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(p.stages[i].stage, kPipelineStages[i]);
    EXPECT_EQ(p.stages[i].completed + p.stages[i].queued + p.stages[i].failed, 0);
  }
  EXPECT_TRUE(nonempty_pipeline_stages(p.stages).empty());
  EXPECT_TRUE(p.job_timings.empty());
  EXPECT_FALSE(p.bottleneck);
  EXPECT_EQ(p.remaining + p.failed + p.browse_total + p.pipeline_total + p.scan_total, 0);
  EXPECT_FALSE(p.scan_counting);
}

TEST_F(PipelineProgress, ThroughputEstimateAndBottleneck) {
  // Of the nine hash completions, six fall within the last five minutes and three, at 30 minutes,
  // lie outside. The older ones count towards completed but not towards throughput.
  jobs(24, "hash_asset", "queued");
  jobs(6, "hash_asset", "succeeded", "{}", "now() - interval '2 minutes'");
  jobs(3, "hash_asset", "succeeded", "{}", "now() - interval '30 minutes'");
  jobs(2, "extract_metadata", "queued");
  const LibraryPipelineProgress p = fetch();
  const PipelineJobTiming* hash = timing(p, "hash_asset");
  ASSERT_NE(hash, nullptr);
  EXPECT_EQ(hash->label, "Hash / NAS read");
  EXPECT_EQ(hash->stage, "ingest");
  EXPECT_EQ(hash->completed, 9);
  EXPECT_EQ(hash->completed_last_five_minutes, 6);
  // Six completions in five minutes, times 12, give 72. The 24 queued jobs then need 24 * 60 / 72
  // = 20 minutes.
  EXPECT_EQ(hash->throughput_per_minute, 72);
  EXPECT_EQ(hash->estimated_remaining_minutes, 20);
  const PipelineJobTiming* metadata = timing(p, "extract_metadata");
  ASSERT_NE(metadata, nullptr);
  // Without a recent completion there is no rate to divide by, so the estimate stays empty rather
  // than zero.
  EXPECT_FALSE(metadata->estimated_remaining_minutes);
  // No completion scores 1,000,000 and wins over a 20-minute drain.
  ASSERT_TRUE(p.bottleneck);
  EXPECT_EQ(p.bottleneck->kind, "extract_metadata");
  EXPECT_EQ(p.bottleneck->reason, "No completion recorded in the last 5 minutes");
  EXPECT_EQ(p.bottleneck->queue_depth, 2);
  EXPECT_EQ(p.job_timings.front().kind, "hash_asset");  // rank order
  // Both kinds belong to the ingest stage: 24 + 2 = 26.
  EXPECT_EQ(stage(p, "ingest").queued, 26);
  EXPECT_EQ(p.remaining, 26);
}

TEST_F(PipelineProgress, DerivedFiguresAndTies) {
  // Estimates round up: 1 queued with 7 completions is 60 / 84 of a minute and gives 1. An empty
  // queue or a zero rate gives none. In the last case queued * 60 would overflow; the expected
  // value is what remains when the product is held at the largest int64, then divided by 12 and
  // rounded up.
  const struct {
    std::int64_t queued, five, throughput;
    std::optional<std::int64_t> estimate;
  } cases[] = {{10, 2, 24, 25}, {1, 7, 84, 1}, {0, 5, 60, std::nullopt}, {3, 0, 0, std::nullopt},
               {std::numeric_limits<std::int64_t>::max(), 1, 12, std::numeric_limits<std::int64_t>::max() / 12 + 1}};
  for (const auto& c : cases) {
    PipelineJobTiming t;
    t.queued = c.queued;
    t.completed_last_five_minutes = c.five;
    derive_pipeline_timing(t);
    EXPECT_EQ(t.throughput_per_minute, c.throughput) << c.queued;
    EXPECT_EQ(t.estimated_remaining_minutes, c.estimate) << c.queued;
  }
  PipelineJobTiming a;
  a.kind = "hash_asset";
  a.queued = 1;
  a.throughput_per_minute = 12;
  a.estimated_remaining_minutes = 5;
  PipelineJobTiming b = a;
  b.kind = "extract_metadata";
  b.oldest_queued_seconds = 300;  // 300 / 60 = 5: the same score
  // Both timings score 5, and b is chosen although it stands second, so the first of equal scores
  // does not simply win.
  auto chosen = choose_pipeline_bottleneck({a, b});
  ASSERT_TRUE(chosen);
  EXPECT_EQ(chosen->kind, "extract_metadata");
  EXPECT_EQ(chosen->reason, "Longest estimated drain time");
  // An empty queue rules a kind out, even though the copied estimate of 5 is still set.
  PipelineJobTiming idle = a;
  idle.queued = 0;
  EXPECT_FALSE(choose_pipeline_bottleneck({idle}));
}

TEST_F(PipelineProgress, StaleFailuresLeaveTheStageButNotTheTiming) {
  const Uuid asset = make_asset(space_, source_, {.file_state = "missing", .relative_path = "a.jpg"});
  // The hash job names its file by library and path, the other two name the asset, so the rule is
  // tried through both kinds of payload. The OCR failure still counts although the file is
  // missing.
  jobs(1, "hash_asset", "failed",
       "{\"libraryId\": \"" + source_.to_string() + "\", \"relativePath\": \"a.jpg\"}");
  jobs(1, "generate_thumbnail", "failed", asset_payload(asset));
  jobs(1, "analyze_ocr_asset", "failed", asset_payload(asset));
  const LibraryPipelineProgress p = fetch();
  EXPECT_EQ(stage(p, "ingest").failed, 0);
  EXPECT_EQ(stage(p, "analysis").failed, 1);
  ASSERT_NE(timing(p, "hash_asset"), nullptr);
  EXPECT_EQ(timing(p, "hash_asset")->failed, 1);
  // The total follows the stages, where one failure is left, and not the timings, where the hash
  // failure still shows.
  EXPECT_EQ(p.failed, 1);
  EXPECT_EQ(p.browse_total, 0);  // the only file is missing: not visible
}

TEST_F(PipelineProgress, AnalysisStagesCountAssetsOnce) {
  const Uuid asset = make_asset(space_, source_);
  // Five analysis jobs for one asset make one completion, while the two hash jobs below are
  // counted as jobs.
  jobs(3, "analyze_curation_asset", "succeeded", asset_payload(asset));
  jobs(2, "analyze_semantic_asset", "succeeded", asset_payload(asset));
  jobs(2, "hash_asset", "succeeded", asset_payload(asset));
  const LibraryPipelineProgress p = fetch();
  EXPECT_EQ(stage(p, "analysis").completed, 1);
  EXPECT_EQ(stage(p, "ingest").completed, 2);
}

TEST_F(PipelineProgress, ReadinessOfVisibleAssets) {
  // Four visible assets take different paths: ready has everything, failing has a thumbnail but a
  // failed analysis, unthumbed has a failed thumbnail, and video has its analysis but no thumbnail
  // yet. The archived and trashed ones must not add to any total.
  const Uuid ready = make_asset(space_, source_);
  grid_thumbnail(ready);
  jobs(1, "analyze_curation_asset", "succeeded", asset_payload(ready));
  jobs(1, "analyze_semantic_asset", "succeeded", asset_payload(ready));
  const Uuid failing = make_asset(space_, source_);
  grid_thumbnail(failing);
  jobs(1, "analyze_curation_asset", "succeeded", asset_payload(failing));
  jobs(1, "analyze_semantic_asset", "failed", asset_payload(failing));
  const Uuid unthumbed = make_asset(space_, source_);
  jobs(1, "generate_thumbnail", "failed", asset_payload(unthumbed));
  const Uuid video = make_asset(space_, source_, {.media_kind = "video"});
  jobs(1, "analyze_video_moment_asset", "succeeded", asset_payload(video));
  make_asset(space_, source_, {.archived = true});
  make_asset(space_, source_, {.trashed = true});

  LibraryPipelineProgress p = fetch();
  EXPECT_EQ(p.browse_total, 4);
  // ready and failing can be browsed, unthumbed has failed and video is pending.
  EXPECT_EQ(p.browse_ready, 2);
  EXPECT_EQ(p.browse_failed, 1);
  EXPECT_EQ(p.browse_pending, 1);
  EXPECT_EQ(p.analysis_total, 3);
  // The three images are counted here, the video apart: ready is completed, failing has failed,
  // and unthumbed is pending as it has no analysis job.
  EXPECT_EQ(p.analysis_completed, 1);
  EXPECT_EQ(p.analysis_failed, 1);
  EXPECT_EQ(p.analysis_pending, 1);
  EXPECT_EQ(p.video_total, 1);
  EXPECT_EQ(p.video_completed, 1);
  EXPECT_EQ(p.pipeline_total, 4);
  // An asset must pass both browsing and analysis: ready is completed, failing and unthumbed have
  // failed at one step each, and video still waits for its thumbnail.
  EXPECT_EQ(p.pipeline_completed, 1);
  EXPECT_EQ(p.pipeline_failed, 2);
  EXPECT_EQ(p.pipeline_pending, 1);

  // A queued semantic retry makes the failing image pending again.
  jobs(1, "analyze_semantic_asset", "queued", asset_payload(failing));
  p = fetch();
  // The failed row is still in the table, so the queued job takes precedence over it. The two
  // pending images are failing and unthumbed.
  EXPECT_EQ(p.analysis_failed, 0);
  EXPECT_EQ(p.analysis_pending, 2);
}

TEST_F(PipelineProgress, LatestScanItemsAndCounting) {
  const Uuid old_scan = Uuid::random_v4();
  const Uuid new_scan = Uuid::random_v4();
  sql("INSERT INTO library_scans (scan_id, library_id, state, started_at, completed_at) VALUES "
      "($1, $3, 'succeeded', now() - interval '1 day', now()), ($2, $3, 'running', now(), NULL)",
      {old_scan, new_scan, source_});
  // The old scan's x.jpg must not be counted, which leaves the four items of the new scan. Indexed
  // and merged both count as completed: 2 + 1 pending + 1 failed = 4.
  sql("INSERT INTO library_scan_items (scan_id, relative_path, outcome, error) VALUES "
      "($1, 'x.jpg', 'indexed', NULL), ($2, 'a.jpg', 'indexed', NULL), ($2, 'b.jpg', 'merged', NULL), "
      "($2, 'c.jpg', 'pending', NULL), ($2, 'd.jpg', 'failed', 'unreadable')",
      {old_scan, new_scan});
  jobs(1, "import_scan", "running");
  const LibraryPipelineProgress p = fetch();
  EXPECT_EQ(p.scan_total, 4);
  EXPECT_EQ(p.scan_completed, 2);
  EXPECT_EQ(p.scan_pending, 1);
  EXPECT_EQ(p.scan_failed, 1);
  EXPECT_TRUE(p.scan_counting);
}

}  // namespace
}  // namespace ambrisa::db::catalog::testing

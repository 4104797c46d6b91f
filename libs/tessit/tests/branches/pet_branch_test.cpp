// The pet analysis job end to end: stand-in pet models, a real catalog,
// previews made by ffmpeg in a thumbnail cache, jobs queued the way the
// thumbnail step queues them and run through the executor frame.
#include "ambrisa/db/jobs.hpp"
#include "ambrisa/platform/process.hpp"
#include "ambrisa/tessit/analysis_backfills.hpp"
#include "ambrisa/tessit/branches/pet_branch.hpp"
#include "ambrisa/testsupport/migrated_database.hpp"
#include "ambrisa/testsupport/sql.hpp"
#include "support/pet_standins.hpp"
#include "support/standin_models.hpp"

#include <gtest/gtest.h>

namespace {

using namespace ambrisa;
using namespace ambrisa::tessit;
namespace fs = std::filesystem;

// Sets the four edges only; the other fields keep their defaults, as the size check is tested on
// edges alone.
ml::PetDetection box(float left, float top, float right, float bottom) {
  ml::PetDetection d;
  d.left = left;
  d.top = top;
  d.right = right;
  d.bottom = bottom;
  return d;
}

// The cases use the 500-pixel scale of the note below: a box about 30 wide asks for a closer look,
// while one of 0.144 x 500 = 72 does not. In the fourth case a box of zero width asks for it even
// beside a large one, so one small pet is enough. No detections, or NaN edges, ask for nothing.
TEST(PetEscalation, SmallPetsAskForACloserLook) {
  EXPECT_FALSE(pet_detection_needs_closer_look({}));
  EXPECT_TRUE(pet_detection_needs_closer_look({box(0.1F, 0.1F, 0.16F, 0.5F)}));  // 30 of 500 wide
  EXPECT_FALSE(pet_detection_needs_closer_look({box(0.0F, 0.0F, 0.144F, 0.144F), box(0.5F, 0.5F, 1.0F, 1.0F)}));
  EXPECT_TRUE(pet_detection_needs_closer_look({box(0.5F, 0.5F, 1.0F, 1.0F), box(0.2F, 0.2F, 0.2F, 0.9F)}));
  EXPECT_FALSE(pet_detection_needs_closer_look({box(0.0F, 0.0F, NAN, NAN)}));
}

// Shared setup for the pet job tests. A test calls use_detector first, since run_job dereferences
// the runtime it stores, then make_asset for the rows and preview, then run_job to queue, claim
// and execute one job.
class PetJob : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so no test goes on without the
    // ONNX runtime.
    ASSERT_TRUE(ml::testing::load_test_onnx_runtime());
    sql("INSERT INTO spaces (space_id) VALUES ($1)", {space_});
    source_ = platform::Uuid::random_v4();
    sql("INSERT INTO managed_libraries (library_id, space_id, root_path) VALUES ($1, $2, '/photos')",
        {source_, space_});
    // Pet jobs belong to the analysis side, so the lane set is not catalog class; run_job's claim
    // options say the same with catalog_lane.
    lanes_.catalog_class = false;
    branches_[db::JobKind::AnalyzePetAsset] = pet_branch();
  }

  // A pet runtime whose detector always reports these queries.
  void use_detector(const std::vector<ml::testing::PetStandinQuery>& queries) {
    // The counter gives a second call in the same test its own folder, runtime1 after runtime0, so
    // the model files do not mix.
    auto made = ml::testing::make_pet_standin_root(dir_ / ("runtime" + std::to_string(roots_++)), queries);
    ASSERT_TRUE(made) << made.error();
    auto runtime = start_pet_job_runtime(made->root, made->pins);
    // Two things can go wrong: starting may fail with an error, or succeed with a null runtime.
    // The message prints "nothing" for the second, where there is no error to read.
    ASSERT_TRUE(runtime && *runtime) << (runtime ? "nothing" : runtime.error());
    runtime_ = *runtime;
    // The same runtime serves both sides: runtime_ when a job is queued, the lane set when it is
    // executed.
    lanes_.runtimes.pet = runtime_;
  }

  const db::Pool& pool() { return database_.pool(); }

  void sql(const std::string& text, const db::Params& params = {}) { testsupport::run_sql(pool(), text, params); }

  // The text goes through unchanged; callers pass a full SELECT or, as make_asset does, a bare
  // expression.
  std::string text_of(const std::string& query, const db::Params& params = {}) {
    return testsupport::sql_text(pool(), query, params);
  }

  struct Asset {
    platform::Uuid id;
    std::string blob;
    fs::path preview;
  };

  Asset make_asset() {
    Asset asset{platform::Uuid::random_v4(), {}, {}};
    // Hashing the asset's random id gives a well-formed 64-digit hash that differs between assets
    // without reading any file.
    asset.blob = text_of("encode(sha256($1::bytea), 'hex')", {asset.id.to_string()});
    sql("INSERT INTO blobs (blob_hash) VALUES ($1)", {asset.blob});
    sql("INSERT INTO assets (asset_id, space_id, original_blob_hash, media_kind, timeline_at) VALUES ($1, $2, $3, "
        "'image', now())",
        {asset.id, space_, asset.blob});
    // Follows the cache layout: a hash starting with 3f goes to thumbnails/v3/3f/<hash>/grid.webp.
    // The job refuses previews outside the thumbnail cache, so this place matters.
    asset.preview = cache_ / "thumbnails/v3" / asset.blob.substr(0, 2) / asset.blob / "grid.webp";
    fs::create_directories(asset.preview.parent_path());
    platform::ProcessRequest ffmpeg;
    ffmpeg.program = "ffmpeg";
    ffmpeg.args = {"-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=s=96x64", "-frames:v", "1",
                   asset.preview.string()};
    ffmpeg.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    auto made = platform::run_process(ffmpeg);
    // EXPECT rather than ASSERT, because ASSERT can only be used in a function returning void.
    EXPECT_TRUE(made && made->end == platform::ProcessEnd::exited && made->exit_code == 0)
        << (made ? made->stderr_bytes : made.error().message);
    return asset;
  }

  // Queues the asset's pet job as the thumbnail step does, claims it and runs it through the executor.
  std::pair<platform::Uuid, std::expected<void, std::string>> run_job(const Asset& asset,
                                                                      const std::optional<fs::path>& preview = {}) {
    // The optional path replaces only the preview written into the job; asset id and blob still
    // come from `asset`, even when the catalog row has changed since.
    auto queued = enqueue_pet_analysis(pool(), space_, *runtime_, asset.id, asset.blob,
                                       preview.value_or(asset.preview), "live");
    EXPECT_TRUE(queued) << queued.error();
    auto conn = pool().acquire();
    db::ClaimOptions options;
    options.lease_owner = platform::Uuid::random_v4();
    options.space_id = space_;
    // Pet jobs must be allowed explicitly and the claim kept off the catalog lane, in line with
    // how the job was queued.
    options.allow_pet = true;
    options.catalog_lane = false;
    auto job = db::claim_next_job(**conn, options);
    // Covers both a failed claim and an empty queue; the caller gets a default id and an error
    // instead of a dereferenced empty job.
    if (!job || !*job) return {platform::Uuid{}, std::unexpected(std::string("the queued job could not be claimed"))};
    const ExecutorContext context{pool(), std::make_shared<library::LibraryContext>(pool(), cache_),
                                  tool_paths("/rt")};
    auto outcome = execute_job(context, branches_, lanes_, **job);
    // Each run its own job: the key's earlier job is settled.
    sql("UPDATE jobs SET deduplication_key = deduplication_key || ':done' || job_id::text WHERE job_id = $1",
        {(**job).job_id});
    // The row keeps its id when its key is renamed, so tests can still look up the finished job by
    // this value.
    return {(**job).job_id, outcome};
  }

  // Declared first because cache_ is built from it, and so destroyed last, after the database and
  // the runtime.
  ml::testing::TempFolder dir_{"pet-job"};
  fs::path cache_ = dir_ / "cache";
  testsupport::MigratedDatabase database_;
  platform::Uuid space_ = platform::Uuid::random_v4();
  platform::Uuid source_;
  std::shared_ptr<PetRuntime> runtime_;
  LaneSet lanes_;
  JobBranches branches_;
  int roots_ = 0;
};

TEST_F(PetJob, DetectionsAreStoredWithEmbeddingsAndReplacedByTheNextRun) {
  // The first four numbers are centre x, centre y, width and height; then come the class and the
  // score. Class 17 is stored as cat and 18 as dog. The third query is dropped, which leaves a
  // count of 2.
  use_detector({{0.3F, 0.5F, 0.4F, 0.8F, 17, 3.0F}, {0.75F, 0.5F, 0.3F, 0.6F, 18, 2.0F},
                {0.5F, 0.5F, 0.9F, 0.9F, 18, -3.0F}});  // below the 0.3 confidence
  const Asset asset = make_asset();
  auto [job, outcome] = run_job(asset);
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(text_of("SELECT state FROM jobs WHERE job_id = $1", {job}), "succeeded");
  EXPECT_EQ(text_of("SELECT detected_count FROM asset_pet_analysis_runs WHERE asset_id = $1", {asset.id}), "2");
  EXPECT_EQ(text_of("SELECT string_agg(species, ',' ORDER BY detection_index) FROM asset_pet_detections WHERE "
                    "asset_id = $1",
                    {asset.id}),
            "cat,dog");
  EXPECT_EQ(text_of("SELECT count(*) FROM asset_pet_detections WHERE asset_id = $1 AND embedding IS NOT NULL AND "
                    "identity_profile_id = $2",
                    {asset.id, runtime_->identity_profile().model_profile_id}),
            "2");
  // The left edge is centre minus half the width: 0.3 - 0.4 / 2 = 0.1. Rounding hides the float
  // error.
  EXPECT_EQ(text_of("SELECT round(bounds_left::numeric, 3) FROM asset_pet_detections WHERE asset_id = $1 AND "
                    "detection_index = 0",
                    {asset.id}),
            "0.100");
  EXPECT_EQ(text_of("SELECT payload->>'profileRevision' FROM jobs WHERE job_id = $1", {job}), "standin-1");

  // A detection the next run no longer has is deleted; the others are written again.
  sql("INSERT INTO asset_pet_detections (asset_id, space_id, detector_profile_id, detection_index, source_blob_hash, "
      "species, confidence, bounds_left, bounds_top, bounds_right, bounds_bottom) SELECT asset_id, space_id, "
      "detector_profile_id, 7, source_blob_hash, species, confidence, bounds_left, bounds_top, bounds_right, "
      "bounds_bottom FROM asset_pet_detections WHERE asset_id = $1 AND detection_index = 1",
      {asset.id});
  // Read before the second run, so the check at the end can tell that the run row was written anew
  // and not just left in place.
  const std::string before = text_of("SELECT computed_at FROM asset_pet_analysis_runs WHERE asset_id = $1", {asset.id});
  auto [again, second] = run_job(asset);
  ASSERT_TRUE(second) << second.error();
  // The extra row was a copy of detection 1 under index 7. Only 0 and 1 remain, so the second run
  // removed what it did not find itself.
  EXPECT_EQ(text_of("SELECT string_agg(detection_index::text, ',' ORDER BY detection_index) FROM asset_pet_detections "
                    "WHERE asset_id = $1",
                    {asset.id}),
            "0,1");
  EXPECT_NE(text_of("SELECT computed_at FROM asset_pet_analysis_runs WHERE asset_id = $1", {asset.id}), before);
}

TEST_F(PetJob, RefusalsLeaveNothingStored) {
  // The detector does report a cat, so empty tables at the end come from the refusals and not from
  // a lack of detections.
  use_detector({{0.5F, 0.5F, 0.5F, 0.5F, 17, 3.0F}});
  const Asset asset = make_asset();
  // A preview outside the thumbnail cache is never read.
  const fs::path outside = dir_ / "elsewhere" / "grid.webp";
  fs::create_directories(outside.parent_path());
  // A copy of a good picture: the file exists and can be read, which leaves its location as the
  // reason for the "missing" error.
  fs::copy_file(asset.preview, outside);
  auto [outside_job, outside_outcome] = run_job(asset, outside);
  ASSERT_FALSE(outside_outcome);
  EXPECT_EQ(outside_outcome.error(), "worker dispatch failed: curation preview is missing: " + outside.string());

  // The asset was re-imported after the job was queued.
  sql("INSERT INTO blobs (blob_hash) VALUES (repeat('d', 64))");
  sql("UPDATE assets SET original_blob_hash = repeat('d', 64) WHERE asset_id = $1", {asset.id});
  // The asset still carries its old hash in memory, so the job names a source blob that the
  // catalog row no longer has. The error is a general one listing several conditions; here the
  // blob is the one that fails.
  auto [stale_job, stale_outcome] = run_job(asset);
  ASSERT_FALSE(stale_outcome);
  EXPECT_EQ(stale_outcome.error(),
            "pet detection requires valid cat/dog bounds, profiles, source Blob, and optional normalized 512D identity "
            "embedding");
  EXPECT_EQ(text_of("SELECT count(*) FROM asset_pet_analysis_runs"), "0");

  // Canceled after the analysis; and a job of another kind.
  const platform::CancellationToken cancel;
  cancel.cancel();
  // Built by hand and not inserted, so the analysis function is called directly, without claim or
  // executor. The state must be Running and the kind must match to get as far as the cancellation
  // check.
  db::Job job;
  job.kind = db::JobKind::AnalyzePetAsset;
  job.state = db::JobState::Running;
  job.space_id = space_;
  job.payload = db::Json{R"({"assetId": ")" + asset.id.to_string() + R"(", "sourceBlob": "x", "previewPath": ")" +
                         asset.preview.string() + "\"}"};
  const library::LibraryContext library(pool(), cache_);
  EXPECT_EQ(analyze_pet_preview(*runtime_, job, pool(), library, cache_ / "thumbnails", cancel).error(),
            "worker dispatch failed: pet job was canceled before publishing results");
  // The token is still canceled, yet the error is now about the state: the check on the job comes
  // before the one on cancellation.
  job.kind = db::JobKind::AnalyzeSemanticAsset;
  EXPECT_EQ(analyze_pet_preview(*runtime_, job, pool(), library, cache_ / "thumbnails", cancel).error(),
            "worker dispatch failed: pet job has wrong state");
  EXPECT_EQ(text_of("SELECT count(*) FROM asset_pet_detections"), "0");
}

TEST_F(PetJob, BackfillQueuesAssetsWithAGridThumbnailAndNoRun) {
  use_detector({{0.5F, 0.5F, 0.5F, 0.5F, 18, 3.0F}});
  // Writes the preview and the asset's rows but queues no job, so the job found below can only
  // come from the backfill.
  const Asset asset = make_asset();
  sql("INSERT INTO library_files (library_id, relative_path, observed_byte_length, observed_modified_unix_nanos, "
      "state) VALUES ($1, 'a.jpg', 1000, 5, 'discovered')",
      {source_});
  sql("INSERT INTO asset_sources (library_id, relative_path, asset_id) VALUES ($1, 'a.jpg', $2)", {source_, asset.id});
  // The artifact names the asset's current blob as its source, which makes the thumbnail one of
  // the present original. The byte length of 10 is a dummy, not the size of the preview.
  sql("INSERT INTO thumbnail_artifacts (asset_id, tier, cache_path, byte_length, source_blob_hash) VALUES ($1, "
      "'grid', $2, 10, $3)",
      {asset.id, asset.preview.string(), asset.blob});
  auto queued = backfill_stale_pets(pool(), space_, *runtime_, 50);
  ASSERT_TRUE(queued) << queued.error();
  EXPECT_EQ(*queued, 1U);
  EXPECT_EQ(text_of("SELECT payload->>'queueClass' FROM jobs WHERE kind = 'analyze_pet_asset'"), "backfill");
  // The key holds the blob and the profile revision as well as the asset, so a new original or
  // another model revision yields a different key and can be queued again.
  EXPECT_EQ(text_of("SELECT deduplication_key FROM jobs WHERE kind = 'analyze_pet_asset'"),
            "asset:" + asset.id.to_string() + ":blob:" + asset.blob + ":pet-profile:standin-1");
  // The test inserts no profiles and starting the runtime is given no database, so both rows for
  // this space were registered by the backfill call.
  EXPECT_EQ(text_of("SELECT count(*) FROM model_profiles WHERE space_id = $1 AND capability LIKE 'pet_%'", {space_}),
            "2");
}

}  // namespace

// The semantic embedding job end to end: stand-in SigLIP2 towers, a real
// catalog, previews made by ffmpeg in a thumbnail cache, the executor frame,
// and a search by words over what the job stored.
#include "ambrisa/db/catalog/semantic_embeddings.hpp"
#include "ambrisa/db/enqueue.hpp"
#include "ambrisa/db/jobs.hpp"
#include "ambrisa/ml/semantic_analysis_jobs.hpp"
#include "ambrisa/tessit/analysis_enqueue.hpp"
#include "ambrisa/ml/semantic_query_service.hpp"
#include "ambrisa/platform/process.hpp"
#include "ambrisa/tessit/branches/semantic_branch.hpp"
#include "ambrisa/testsupport/migrated_database.hpp"
#include "ambrisa/testsupport/sql.hpp"
#include "support/semantic_standins.hpp"
#include "support/standin_models.hpp"

#include <gtest/gtest.h>

namespace {

using namespace ambrisa;
using namespace ambrisa::tessit;
namespace fs = std::filesystem;

// Fixture that gives each test its own database, temporary folder and AI budget. SetUp puts the
// embedder into a runtime, the runtime into lanes_ and the semantic branch into branches_.
// make_asset then writes the catalog rows and a preview file, and run_job enqueues, claims and
// executes one job with those same lanes and branches. Members are destroyed in reverse order, so
// runtime_ and embedder_ go before budget_ and the database.
class SemanticJob : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal assertion in SetUp makes gtest skip the test body, so no test runs with a null
    // embedder_ or runtime_.
    ASSERT_TRUE(ml::testing::load_test_onnx_runtime());
    auto embedder = ml::testing::open_semantic_standin(dir_ / "runtime");
    ASSERT_TRUE(embedder) << embedder.error();
    embedder_ = *embedder;
    runtime_ = std::make_shared<SemanticRuntime>(embedder_, budget_);
    lanes_.catalog_class = false;
    lanes_.runtimes.semantic = runtime_;
    branches_[db::JobKind::AnalyzeSemanticAsset] = semantic_branch();
    sql("INSERT INTO spaces (space_id) VALUES ($1)", {space_});
    source_ = platform::Uuid::random_v4();
    sql("INSERT INTO managed_libraries (library_id, space_id, root_path) VALUES ($1, $2, '/photos')",
        {source_, space_});
    // The profile is registered for space_, so this comes after the space row is inserted. The
    // search test ranks under the same profile through runtime_->profile_id().
    ASSERT_TRUE(ensure_semantic_model_profile(pool(), space_, *embedder_));
  }

  const db::Pool& pool() { return database_.pool(); }

  void sql(const std::string& text, const db::Params& params = {}) { testsupport::run_sql(pool(), text, params); }

  std::string text_of(const std::string& query, const db::Params& params) {
    return testsupport::sql_text(pool(), query, params);
  }

  struct Asset {
    platform::Uuid id;
    std::string blob;
    fs::path preview;
  };

  // An asset whose grid preview in the cache is one solid colour.
  Asset make_asset(const std::string& colour) {
    Asset asset{platform::Uuid::random_v4(), {}, {}};
    // The hash is the SHA-256 of the asset id's text, not of any image. It gives each asset a
    // distinct 64-digit hex blob hash without an original file on disk.
    asset.blob = text_of("encode(sha256($1::bytea), 'hex')", {asset.id.to_string()});
    sql("INSERT INTO blobs (blob_hash) VALUES ($1)", {asset.blob});
    sql("INSERT INTO assets (asset_id, space_id, original_blob_hash, media_kind, timeline_at) VALUES ($1, $2, $3, "
        "'image', now())",
        {asset.id, space_, asset.blob});
    // The relative path, such as "<asset id>.jpg", must be the same in library_files and
    // asset_sources, since the two rows are tied by library and path. Nothing is written under
    // /photos; the job works from the preview.
    sql("INSERT INTO library_files (library_id, relative_path, observed_byte_length, observed_modified_unix_nanos, "
        "state) VALUES ($1, $2, 1000, 5, 'discovered')",
        {source_, asset.id.to_string() + ".jpg"});
    sql("INSERT INTO asset_sources (library_id, relative_path, asset_id) VALUES ($1, $2, $3)",
        {source_, asset.id.to_string() + ".jpg", asset.id});
    // A blob hash starting with "3fa9" gives thumbnails/v3/3f/3fa9.../grid.jpg. The file has to
    // lie under cache_, because a preview elsewhere is refused.
    asset.preview = cache_ / "thumbnails/v3" / asset.blob.substr(0, 2) / asset.blob / "grid.jpg";
    fs::create_directories(asset.preview.parent_path());
    platform::ProcessRequest ffmpeg;
    ffmpeg.program = "ffmpeg";
    // The lavfi colour source has no end of its own, so "-frames:v 1" is what stops ffmpeg after
    // one 96x64 picture.
    ffmpeg.args = {"-v", "error", "-y", "-f", "lavfi", "-i", "color=c=" + colour + ":s=96x64", "-frames:v", "1",
                   asset.preview.string()};
    ffmpeg.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    auto made = platform::run_process(ffmpeg);
    // EXPECT is used because ASSERT needs a function returning void. The message shows ffmpeg's
    // stderr if it ran, or the launch error if it did not.
    EXPECT_TRUE(made && made->end == platform::ProcessEnd::exited && made->exit_code == 0)
        << (made ? made->stderr_bytes : made.error().message);
    return asset;
  }

  // Queues the asset's semantic job as the desktop does and runs it through the executor.
  std::pair<platform::Uuid, std::expected<void, std::string>> run_job(const Asset& asset,
                                                                      const std::optional<fs::path>& preview = {}) {
    // The blob comes from the Asset value as it was when made, not from the database. A test can
    // therefore change the assets row afterwards and still queue a job that carries the old hash.
    ml::AnalysisJobInput input{asset.blob, preview.value_or(asset.preview), asset.id, space_};
    auto request = ml::build_analysis_job_payload(*embedder_, input, "live");
    EXPECT_TRUE(request);
    // Each run under its own key: an attempt that failed here is still running.
    auto id = db::enqueue_job(pool(), space_, db::JobKind::AnalyzeSemanticAsset,
                              request->deduplication_key + ":run" + std::to_string(runs_++),
                              db::Json{request->payload.dump()});
    EXPECT_TRUE(id) << id.error().message();
    // This connection stays checked out until the function returns. execute_job is handed the pool
    // and not this connection, so its database work runs on others.
    auto conn = pool().acquire();
    db::ClaimOptions options;
    options.lease_owner = platform::Uuid::random_v4();
    options.space_id = space_;
    options.allow_semantic = true;
    options.catalog_lane = false;
    auto job = db::claim_next_job(**conn, options);
    // Covers both a failed claim and a successful claim that found no job. The error text reaches
    // the caller's outcome check, and the empty result is never dereferenced.
    if (!job || !*job) return {*id, std::unexpected(std::string("the queued job could not be claimed"))};
    const ExecutorContext context{pool(), std::make_shared<library::LibraryContext>(pool(), cache_),
                                  tool_paths("/rt")};
    return {(**job).job_id, execute_job(context, branches_, lanes_, **job)};
  }

  ml::testing::TempFolder dir_{"semantic-job"};
  fs::path cache_ = dir_ / "cache";
  testsupport::MigratedDatabase database_;
  platform::Uuid space_ = platform::Uuid::random_v4();
  platform::Uuid source_;
  ml::AiResourceBudget budget_{ml::kDefaultAiCpuBudget, 0};
  std::shared_ptr<ml::Siglip2Embedder> embedder_;
  std::shared_ptr<SemanticRuntime> runtime_;
  LaneSet lanes_;
  JobBranches branches_;
  int runs_ = 0;
};

// Runs the whole path twice over: two single-colour previews are embedded and searched by text,
// then the red one is embedded again to show that a repeat updates its row instead of adding one.
TEST_F(SemanticJob, StoredPreviewIsFoundByTheClosestText) {
  const Asset red = make_asset("red");
  const Asset blue = make_asset("blue");
  for (const Asset* asset : {&red, &blue}) {
    auto [job, outcome] = run_job(*asset);
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(text_of("SELECT state FROM jobs WHERE job_id = $1", {job}), "succeeded");
  }
  EXPECT_EQ(text_of("SELECT count(*) FROM asset_visual_embeddings WHERE space_id = $1", {space_}), "2");
  EXPECT_EQ(budget_.in_use().cpu_bytes, 0U) << "the permit is given back";

  // Uses the same embedder as the job, so text and image vectors come from one model and can be
  // compared. It also draws on the same budget, which must be free again by now.
  ml::SemanticQueryService service(embedder_, budget_);
  for (const auto& [query, expected] : std::vector<std::pair<std::string, platform::Uuid>>{
           {"a photo of a red car", red.id}, {"blue", blue.id}}) {
    auto text = ml::normalize_semantic_query(query);
    ASSERT_TRUE(text);
    auto embedding = service.lookup_embedding_cache(*text);
    ASSERT_TRUE(embedding) << embedding.error().message();
    auto conn = pool().acquire();
    auto hits = db::catalog::rank_semantic_assets(
        **conn, {space_, runtime_->profile_id(), embedding->vector, 50, 0.0, 10, std::nullopt});
    ASSERT_TRUE(hits) << hits.error().message();
    // Both assets are returned for each query, so the match is proved by order: the expected asset
    // must come first, not merely be present.
    ASSERT_EQ(hits->size(), 2U) << query;
    EXPECT_EQ(hits->front().asset_id, expected) << query;
    EXPECT_GT(hits->front().similarity, 0.8) << query;
  }

  // A second run replaces the vector and refreshes its time.
  const std::string before = text_of("SELECT computed_at FROM asset_visual_embeddings WHERE asset_id = $1", {red.id});
  auto [again, outcome] = run_job(red);
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(text_of("SELECT count(*) FROM asset_visual_embeddings WHERE asset_id = $1", {red.id}), "1");
  // The time was read before the second run, so a changed value together with a count of 1 shows
  // that the existing row was rewritten.
  EXPECT_NE(text_of("SELECT computed_at FROM asset_visual_embeddings WHERE asset_id = $1", {red.id}), before);
}

// Goes through the refusals on one asset, and the order matters: the outside preview is tried
// while the asset still has its first blob, so that the stale blob cannot be the cause of that
// error.
TEST_F(SemanticJob, RefusalsLeaveNothingStored) {
  const Asset asset = make_asset("green");
  // A preview outside the thumbnail cache is never read.
  const fs::path outside = dir_ / "elsewhere" / "grid.jpg";
  fs::create_directories(outside.parent_path());
  // The copy is a readable image with the same bytes as the cached preview, which leaves its
  // location as the only reason for the refusal.
  fs::copy_file(asset.preview, outside);
  auto [outside_job, outside_outcome] = run_job(asset, outside);
  ASSERT_FALSE(outside_outcome);
  EXPECT_EQ(outside_outcome.error(), "curation preview is missing: " + outside.string());

  // The asset was re-imported after the job was queued.
  sql("INSERT INTO blobs (blob_hash) VALUES (repeat('d', 64))");
  // The new blob row is inserted first so that the asset can point to it. run_job still sends the
  // old hash from `asset`, and the mismatch is what makes the job stale.
  sql("UPDATE assets SET original_blob_hash = repeat('d', 64) WHERE asset_id = $1", {asset.id});
  auto [stale_job, stale_outcome] = run_job(asset);
  ASSERT_FALSE(stale_outcome);
  EXPECT_EQ(stale_outcome.error(), "semantic embedding requires a normalized text-image aligned Profile in the same Space");
  EXPECT_EQ(text_of("SELECT count(*) FROM asset_visual_embeddings", {}), "0");

  // A job canceled while it waits for the budget.
  auto taken = budget_.try_acquire_shared_quota(ml::kDefaultAiCpuBudget, 0);
  // `taken` holds the full CPU amount budget_ was created with and lives to the end of the test,
  // so the job below cannot get a share and has to wait.
  ASSERT_TRUE(taken);
  const platform::CancellationToken cancel;
  // Cancelled before the call, so the wait for the budget ends with an error instead of blocking
  // the test.
  cancel.cancel();
  // This job is built by hand and passed straight to index_semantic_asset, without a row in jobs.
  // Kind and state must be set, because the function accepts only a running job of the semantic
  // kind.
  db::Job job;
  job.kind = db::JobKind::AnalyzeSemanticAsset;
  job.state = db::JobState::Running;
  job.space_id = space_;
  // The "x" does not match the asset's blob, yet the expected error is the cancellation: the
  // budget is waited for before the blob mismatch can be reported.
  job.payload = db::Json{R"({"assetId": ")" + asset.id.to_string() + R"(", "sourceBlob": "x", "previewPath": ")" +
                         asset.preview.string() + "\"}"};
  auto canceled = index_semantic_asset(*runtime_, job, pool(), cache_ / "thumbnails", cancel);
  ASSERT_FALSE(canceled);
  EXPECT_EQ(canceled.error().message(), "AI resource acquisition was cancelled");
  job.kind = db::JobKind::AnalyzePetAsset;
  // The token is still cancelled and the budget still taken, so getting this message shows that
  // kind and state are checked before any wait for resources.
  EXPECT_EQ(index_semantic_asset(*runtime_, job, pool(), cache_ / "thumbnails", cancel).error().message(),
            "semantic indexing requires a running analyze-semantic job");
}

}  // namespace

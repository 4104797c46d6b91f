// The video moment job end to end: a real clip in a library folder, stand-in
// SigLIP2 towers, a real catalog and the executor frame.
#include "ambrisa/db/enqueue.hpp"
#include "ambrisa/db/jobs.hpp"
#include "ambrisa/ml/semantic_analysis_jobs.hpp"
#include "ambrisa/tessit/analysis_enqueue.hpp"
#include "ambrisa/platform/process.hpp"
#include "ambrisa/tessit/branches/semantic_branch.hpp"
#include "ambrisa/tessit/branches/video_moment_branch.hpp"
#include "ambrisa/testsupport/migrated_database.hpp"
#include "ambrisa/testsupport/sql.hpp"
#include "support/semantic_standins.hpp"
#include "support/standin_models.hpp"

#include <gtest/gtest.h>

namespace {

using namespace ambrisa;
using namespace ambrisa::tessit;
namespace fs = std::filesystem;

// Used both as the clip's blob in the catalog and as sourceBlob in the payload. The two must be
// equal, or the job is refused as stale.
constexpr const char* kHash = "abababababababababababababababababababababababababababababababab";

// Fixture with one three-second clip registered in a filesystem library. SetUp builds the runtime
// and branch, makes the clip, then writes the rows that lead from asset to source file. payload()
// describes a job for that clip and run_job passes it through enqueue, claim and executor. Unlike
// a job that reads a cached preview, this one needs the original file on disk.
class VideoMomentJob : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(ml::testing::load_test_onnx_runtime());
    auto embedder = ml::testing::open_semantic_standin(dir_ / "runtime");
    ASSERT_TRUE(embedder) << embedder.error();
    embedder_ = *embedder;
    runtime_ = std::make_shared<SemanticRuntime>(embedder_, budget_);
    lanes_.catalog_class = false;
    lanes_.runtimes.semantic = runtime_;
    branches_[db::JobKind::AnalyzeVideoMomentAsset] = video_moment_branch();

    // ffmpeg does not create folders, so the library folder must exist before the clip is written.
    fs::create_directories(dir_ / "source");
    platform::ProcessRequest make;
    make.program = "ffmpeg";
    // 10 frames a second for 3 seconds gives 30 frames, enough to cover the windows up to 3.0 used
    // in the success test.
    make.args = {"-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=160x120:rate=10",
                 "-t", "3", "-pix_fmt", "yuv420p", (dir_ / "source" / "clip.mp4").string()};
    make.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    auto made = platform::run_process(make);
    ASSERT_TRUE(made && made->end == platform::ProcessEnd::exited && made->exit_code == 0);

    const platform::Uuid library = platform::Uuid::random_v4();
    sql("INSERT INTO spaces (space_id) VALUES ($1)", {space_});
    // The root is stored in canonical form, and the expected error that names the clip is built
    // from the canonical path as well.
    sql("INSERT INTO managed_libraries (library_id, space_id, root_path, provider_kind, provider_config) "
        "VALUES ($1, $2, $3, 'filesystem', '{\"type\":\"filesystem\"}'::jsonb)",
        {library, space_, fs::canonical(dir_ / "source").string()});
    sql("INSERT INTO blobs (blob_hash) VALUES ($1)", {std::string(kHash)});
    sql("INSERT INTO assets (asset_id, space_id, original_blob_hash, media_kind) VALUES ($1, $2, $3, 'video')",
        {asset_, space_, std::string(kHash)});
    sql("INSERT INTO asset_metadata (asset_id, mime_type) VALUES ($1, 'video/mp4')", {asset_});
    const fs::path file = dir_ / "source" / "clip.mp4";
    // file_clock may count from another epoch, so the time is converted to system time first. The
    // result is nanoseconds since the Unix epoch, as the column name asks.
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
                           std::chrono::file_clock::to_sys(fs::last_write_time(file)).time_since_epoch())
                           .count();
    // Size and time are taken from the finished clip, so the row describes the file as it is on
    // disk. Writing to the clip after this point would make the row out of date.
    sql("INSERT INTO library_files (library_id, relative_path, observed_byte_length, observed_modified_unix_nanos, "
        "state) VALUES ($1, 'clip.mp4', $2, $3, 'discovered')",
        {library, static_cast<std::int64_t>(fs::file_size(file)), static_cast<std::int64_t>(nanos)});
    sql("INSERT INTO asset_sources (library_id, relative_path, asset_id) VALUES ($1, 'clip.mp4', $2)",
        {library, asset_});
    ASSERT_TRUE(ensure_semantic_model_profile(pool(), space_, *embedder_));
  }

  const db::Pool& pool() { return database_.pool(); }

  void sql(const std::string& text, const db::Params& params = {}) { testsupport::run_sql(pool(), text, params); }

  std::string text_of(const std::string& query, const db::Params& params = {}) {
    return testsupport::sql_text(pool(), query, params);
  }

  // A complete, valid job body; tests change or erase single fields to provoke one refusal at a
  // time. The profile id is the loaded runtime's, and the frames go to a folder of the asset's own
  // under the cache.
  nlohmann::json payload(const nlohmann::json& windows) {
    return {{"assetId", asset_.to_string()},
            {"sourceBlob", kHash},
            {"frameDirectory", (dir_ / "cache" / "frames" / asset_.to_string()).string()},
            {"windows", windows},
            {"samplesPerWindow", 2},
            {"maxDimension", 128},
            {"modelProfileId", runtime_->profile_id().to_string()}};
  }

  std::pair<platform::Uuid, std::expected<void, std::string>> run_job(const nlohmann::json& body) {
    // The counter makes each key new, such as "video-moment:<asset>:run0" and then ":run1", so one
    // asset can be queued repeatedly within a test.
    auto id = db::enqueue_job(pool(), space_, db::JobKind::AnalyzeVideoMomentAsset,
                              "video-moment:" + asset_.to_string() + ":run" + std::to_string(runs_++),
                              db::Json{body.dump()});
    EXPECT_TRUE(id) << id.error().message();
    auto conn = pool().acquire();
    db::ClaimOptions options;
    options.lease_owner = platform::Uuid::random_v4();
    options.space_id = space_;
    options.allow_semantic = true;
    options.catalog_lane = false;
    auto job = db::claim_next_job(**conn, options);
    // With nothing claimed, the enqueued id is returned with an error, so the calling test fails
    // on its outcome check.
    if (!job || !*job) return {*id, std::unexpected(std::string("the queued job could not be claimed"))};
    const ExecutorContext context{pool(), std::make_shared<library::LibraryContext>(pool(), dir_ / "cache"),
                                  tool_paths("/rt")};
    return {(**job).job_id, execute_job(context, branches_, lanes_, **job)};
  }

  ml::testing::TempFolder dir_{"video-moment-job"};
  testsupport::MigratedDatabase database_;
  platform::Uuid space_ = platform::Uuid::random_v4();
  platform::Uuid asset_ = platform::Uuid::random_v4();
  ml::AiResourceBudget budget_{ml::kDefaultAiCpuBudget, 0};
  std::shared_ptr<ml::Siglip2Embedder> embedder_;
  std::shared_ptr<SemanticRuntime> runtime_;
  LaneSet lanes_;
  JobBranches branches_;
  int runs_ = 0;
};

TEST_F(VideoMomentJob, EveryWindowAndSampleIsStoredOnceAndTheJobSucceeds) {
  // The windows meet at 1.5 and cover the whole clip. The start of -0.0 must be accepted: it
  // compares equal to zero, so a check for negative values does not catch it.
  const auto windows = nlohmann::json::array(
      {{{"startSeconds", -0.0}, {"endSeconds", 1.5}}, {{"startSeconds", 1.5}, {"endSeconds", 3.0}}});
  auto [job, outcome] = run_job(payload(windows));
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(text_of("SELECT state FROM jobs WHERE job_id = $1", {job}), "succeeded");
  // Two windows with two samples each make four rows.
  EXPECT_EQ(text_of("SELECT count(*) FROM video_moment_embeddings WHERE asset_id = $1 AND source_blob_hash = $2",
                    {asset_, std::string(kHash)}),
            "4");
  // Each sample lies in the middle of its share of the window. A 1.5-second window with two
  // samples has shares of 0.75, so the first window gives 0.375 and 1.125; adding 1.5 gives 1.875
  // and 2.625 for the second.
  EXPECT_EQ(text_of("SELECT string_agg(chunk_ordinal || '/' || sample_ordinal || '@' || representative_seconds, ' ' "
                    "ORDER BY chunk_ordinal, sample_ordinal) FROM video_moment_embeddings"),
            "0/0@0.375 0/1@1.125 1/0@1.875 1/1@2.625");
  EXPECT_EQ(budget_.in_use().cpu_bytes, 0U) << "the permit is given back";
  // The extracted frames remain in the payload's frame folder after the job has succeeded.
  EXPECT_TRUE(fs::exists(dir_ / "cache" / "frames" / asset_.to_string() / "window-000001-frame-001.jpg"));

  // A second run upserts the same keys.
  auto [again, second] = run_job(payload(windows));
  ASSERT_TRUE(second) << second.error();
  // Still four after the repeat: a row is identified by its window and sample, not by the job that
  // wrote it.
  EXPECT_EQ(text_of("SELECT count(*) FROM video_moment_embeddings"), "4");
}

// Each body differs from a valid one in a single respect, so the exact error text shows which
// check refused it.
TEST_F(VideoMomentJob, RefusalsStoreNothing) {
  struct Case {
    const char* name;
    nlohmann::json body;
    std::string error;
  };
  auto wrong_profile = payload(nlohmann::json::array({{{"startSeconds", 0}, {"endSeconds", 1}}}));
  wrong_profile["modelProfileId"] = platform::Uuid::random_v4().to_string();
  auto stale = payload(nlohmann::json::array({{{"startSeconds", 0}, {"endSeconds", 1}}}));
  stale["sourceBlob"] = std::string(64, 'c');
  auto missing = payload(nlohmann::json::array({{{"startSeconds", 0}, {"endSeconds", 1}}}));
  // Kept out of the table below because only the start of its message is compared; the rest is the
  // parser's own detail.
  missing.erase("frameDirectory");
  // No file name stands between "for" and the colon in this message, while the error for an empty
  // window list names the clip.
  const std::string window_error =
      "media engine video-moment failed for : video moment window must be finite, non-negative, and non-empty";
  // The 6.0 to 6.0 window has no length and also lies past the clip's end, but the error concerns
  // its shape. A start of -0.5 is refused where -0.0 passes in the test above.
  const std::vector<Case> cases = {
      {"empty window", payload(nlohmann::json::array({{{"startSeconds", 6.0}, {"endSeconds", 6.0}}})), window_error},
      {"negative start", payload(nlohmann::json::array({{{"startSeconds", -0.5}, {"endSeconds", 6.0}}})), window_error},
      {"no windows", payload(nlohmann::json::array()),
       "media engine video-moment failed for " + fs::canonical(dir_ / "source" / "clip.mp4").string() +
           ": invalid frame extraction request"},
      {"another profile", wrong_profile, "video moment job profile does not match the loaded engine"},
      {"stale original", stale, "video moment job is stale for the current video Blob"},
  };
  for (const auto& c : cases) {
    auto [job, outcome] = run_job(c.body);
    ASSERT_FALSE(outcome) << c.name;
    EXPECT_EQ(outcome.error(), c.error) << c.name;
  }
  auto [job, outcome] = run_job(missing);
  ASSERT_FALSE(outcome);
  EXPECT_TRUE(outcome.error().starts_with("invalid video moment job payload: ")) << outcome.error();
  // Counted once after all six refused jobs, so a row left by any of them would fail here.
  EXPECT_EQ(text_of("SELECT count(*) FROM video_moment_embeddings"), "0");
}

}  // namespace

// The OCR job runner end to end: the stand-in OCR pack, a real catalog,
// previews made by ffmpeg, jobs queued by the OCR backfill, and the text
// found stored and searchable.
#include "ambrisa/db/catalog/ocr_search.hpp"
#include "ambrisa/db/enqueue.hpp"
#include "ambrisa/db/jobs.hpp"
#include "ambrisa/ml/semantic_analysis_jobs.hpp"
#include "ambrisa/tessit/analysis_enqueue.hpp"
#include "ambrisa/platform/process.hpp"
#include "ambrisa/tessit/analysis_backfills.hpp"
#include "ambrisa/tessit/ocr_jobs.hpp"
#include "ambrisa/testsupport/migrated_database.hpp"
#include "ambrisa/testsupport/sql.hpp"
#include "support/ocr_standins.hpp"
#include "support/standin_models.hpp"

#include <gtest/gtest.h>

namespace {

using namespace ambrisa;
using namespace ambrisa::tessit;
namespace fs = std::filesystem;

// Gives each test its own folder, migrated database, space, library and running OCR runtime. The
// tests add assets with make_asset(), queue jobs for them and let run_ocr_jobs() claim the jobs
// from the database, then read the outcome back with SQL.
class OcrJobs : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so the tests can use runtime_
    // without checking it.
    ASSERT_TRUE(ml::testing::load_test_onnx_runtime());
    auto made = ml::testing::make_ocr_standin_root(dir_ / "runtime");
    ASSERT_TRUE(made) << made.error();
    auto runtime = start_ocr_runtime(pool(), dir_ / "runtime");
    // Two things can go wrong: the start can return an error, or succeed with a null runtime. Both
    // must be ruled out before the pointer is stored.
    ASSERT_TRUE(runtime && *runtime) << (runtime ? "nothing" : runtime.error());
    runtime_ = *runtime;
    sql("INSERT INTO spaces (space_id) VALUES ($1)", {space_});
    source_ = platform::Uuid::random_v4();
    // Nothing is written below this root; the only image made for an asset is its preview.
    sql("INSERT INTO managed_libraries (library_id, space_id, root_path) VALUES ($1, $2, '/photos')",
        {source_, space_});
  }

  const db::Pool& pool() { return database_.pool(); }

  void sql(const std::string& text, const db::Params& params = {}) { testsupport::run_sql(pool(), text, params); }

  std::string text_of(const std::string& query, const db::Params& params = {}) {
    return testsupport::sql_text(pool(), query, params);
  }

  struct Asset {
    platform::Uuid id;
    std::string blob;
    fs::path preview;
  };

  // An asset with a grid thumbnail drawn by ffmpeg: white, with black boxes
  // (text to the stand-in) when `text` is set.
  Asset make_asset(bool text) {
    Asset asset{platform::Uuid::random_v4(), {}, {}};
    // The hash is taken from the asset's id, not from a file. It has the form of a real blob hash
    // and differs for each asset.
    asset.blob = text_of("encode(sha256($1::bytea), 'hex')", {asset.id.to_string()});
    sql("INSERT INTO blobs (blob_hash) VALUES ($1)", {asset.blob});
    sql("INSERT INTO assets (asset_id, space_id, original_blob_hash, media_kind, timeline_at) VALUES ($1, $2, $3, "
        "'image', now())",
        {asset.id, space_, asset.blob});
    const std::string name = asset.id.to_string() + ".jpg";
    sql("INSERT INTO library_files (library_id, relative_path, observed_byte_length, observed_modified_unix_nanos, "
        "state) VALUES ($1, $2, 1000, 5, 'discovered')",
        {source_, name});
    sql("INSERT INTO asset_sources (library_id, relative_path, asset_id) VALUES ($1, $2, $3)", {source_, name, asset.id});
    asset.preview = dir_ / "cache" / (asset.id.to_string() + ".png");
    fs::create_directories(asset.preview.parent_path());
    platform::ProcessRequest ffmpeg;
    ffmpeg.program = "ffmpeg";
    // Draws a single white frame of 160 by 96 pixels without any input file.
    ffmpeg.args = {"-v", "error", "-y", "-f", "lavfi", "-i", "color=c=white:s=160x96", "-frames:v", "1"};
    if (text) {
      // The boxes cover x from 10 to 50 and from 70 to 110 at the same height, so they stand side
      // by side on one line. The filter has to come before the output path, which ffmpeg expects
      // after its options.
      ffmpeg.args.insert(ffmpeg.args.end(), {"-vf", "drawbox=x=10:y=10:w=40:h=20:c=black:t=fill,drawbox=x=70:y=10:w="
                                                    "40:h=20:c=black:t=fill"});
    }
    ffmpeg.args.push_back(asset.preview.string());
    // A hanging ffmpeg then fails the test after a minute and does not block it.
    ffmpeg.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    auto made = platform::run_process(ffmpeg);
    // EXPECT and not ASSERT, because a fatal check can only be used in a function that returns
    // void.
    EXPECT_TRUE(made && made->end == platform::ProcessEnd::exited && made->exit_code == 0)
        << (made ? made->stderr_bytes : made.error().message);
    // Names the asset's current blob as the source, which ties the preview to the original it
    // stands for.
    sql("INSERT INTO thumbnail_artifacts (asset_id, tier, cache_path, byte_length, source_blob_hash) VALUES ($1, "
        "'grid', $2, 10, $3)",
        {asset.id, asset.preview.string(), asset.blob});
    return asset;
  }

  // Members are destroyed in reverse order: the fixture gives up the runtime first, then the
  // database whose pool it was started with, and the folder last.
  ml::testing::TempFolder dir_{"ocr-jobs"};
  testsupport::MigratedDatabase database_;
  platform::Uuid space_ = platform::Uuid::random_v4();
  platform::Uuid source_;
  std::shared_ptr<OcrRuntime> runtime_;
};

TEST_F(OcrJobs, BackfilledJobsStoreTheTextOrMarkNoText) {
  // An error becomes 99 and fails the comparison, so it cannot pass for an empty queue.
  EXPECT_EQ(run_ocr_jobs(*runtime_, space_).value_or(99), 0U) << "nothing to claim";
  const Asset words = make_asset(true);
  const Asset blank = make_asset(false);
  auto queued = backfill_ocr(pool(), space_, *runtime_, 500);
  ASSERT_TRUE(queued) << queued.error();
  EXPECT_EQ(*queued, 2U);
  // min() gives a single value to compare. The key joins asset, blob, provider and profile, and is
  // checked to the last character, spaces included.
  EXPECT_EQ(text_of("SELECT min(deduplication_key) FROM jobs WHERE kind = 'analyze_ocr_asset' AND payload->>'assetId' "
                    "= $1",
                    {words.id.to_string()}),
            "asset:" + words.id.to_string() + ":blob:" + words.blob + ":provider:ocr-cjk:profile: paddle-v4 ");

  auto handled = run_ocr_jobs(*runtime_, space_);
  ASSERT_TRUE(handled) << handled.error().message();
  // The blank asset counts as handled too, since finding no text is a finished job and not a
  // failure.
  EXPECT_EQ(*handled, 2U);
  // The two boxes come back as two letters, and the check on the blocks below shows that they form
  // one block.
  EXPECT_EQ(text_of("SELECT text_content FROM asset_ocr_observations WHERE asset_id = $1", {words.id}), "aa");
  EXPECT_EQ(text_of("SELECT language FROM asset_ocr_observations WHERE asset_id = $1", {words.id}), "en");
  EXPECT_EQ(text_of("SELECT jsonb_array_length(blocks) FROM asset_ocr_observations WHERE asset_id = $1", {words.id}),
            "1");
  // No row is stored for an empty result. The mark on the job is what records that the asset was
  // looked at.
  EXPECT_EQ(text_of("SELECT count(*) FROM asset_ocr_observations WHERE asset_id = $1", {blank.id}), "0");
  EXPECT_EQ(text_of("SELECT progress_detail FROM jobs WHERE payload->>'assetId' = $1", {blank.id.to_string()}),
            "ocr:no_text");
  EXPECT_EQ(text_of("SELECT count(*) FROM jobs WHERE kind = 'analyze_ocr_asset' AND state = 'succeeded'"), "2");

  // Both assets are now out of the backfill: one has its text, the other its no-text mark.
  auto again = backfill_ocr(pool(), space_, *runtime_, 500);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, 0U);

  // The stored text is found by OCR search.
  sql("UPDATE assets SET imported_at = now() WHERE asset_id = $1", {words.id});
  auto hits = db::catalog::ocr_search(pool(), space_, runtime_->provider().profile().model_profile_id, "aa",
                                      std::nullopt, 10);
  ASSERT_TRUE(hits) << hits.error().message();
  ASSERT_EQ(hits->size(), 1U);
  EXPECT_EQ(hits->front().asset_id, words.id);
}

TEST_F(OcrJobs, FailedAttemptsAreRecordedForARetry) {
  const Asset words = make_asset(true);
  // No backfill runs in this test, so the profile that the payloads refer to is registered here.
  ASSERT_TRUE(ensure_analysis_model_profiles(pool(), space_, runtime_->provider().profile()));
  const auto profile = runtime_->provider().profile().model_profile_id.to_string();
  struct Case {
    std::string payload;
    std::string error;
  };
  // Each payload gets one check further than the one before: a missing field, a foreign profile, a
  // preview path that is a folder and not a file, and last a real preview with an outdated blob.
  // The "/p" in the second row does not matter, because the profile is refused first.
  const std::vector<Case> cases = {
      {R"({"assetId":")" + words.id.to_string() + R"(","sourceBlob":"x","modelProfileId":")" + profile + R"("})",
       "invalid OCR job payload: missing field `previewPath`"},
      {R"({"assetId":")" + words.id.to_string() + R"(","sourceBlob":"x","previewPath":"/p","modelProfileId":")" +
           platform::Uuid::random_v4().to_string() + R"("})",
       "OCR job profile does not match the loaded engine"},
      {R"({"assetId":")" + words.id.to_string() + R"(","sourceBlob":"x","previewPath":")" + dir_.path().string() +
           R"(","modelProfileId":")" + profile + R"("})",
       "OCR preview is missing: " + dir_.path().string()},
      // The asset's original is no longer this blob.
      {R"({"assetId":")" + words.id.to_string() + R"(","sourceBlob":"x","previewPath":")" + words.preview.string() +
           R"(","modelProfileId":")" + profile + R"("})",
       "OCR evidence requires an OCR profile, current source Blob, language, rotation, text, and array blocks"},
  };
  int n = 0;
  for (const Case& c : cases) {
    // The counter gives every job its own deduplication key, from ocr:0 to ocr:3.
    auto id = db::enqueue_job(pool(), space_, db::JobKind::AnalyzeOcrAsset, "ocr:" + std::to_string(n++),
                              db::Json{c.payload});
    ASSERT_TRUE(id);
    auto handled = run_ocr_jobs(*runtime_, space_);
    ASSERT_TRUE(handled) << handled.error().message();
    // A failed job does not make the run itself fail; it is only left out of the count.
    EXPECT_EQ(*handled, 0U);
    const std::string row =
        text_of("SELECT state || ' ' || attempt_count || ' ' || last_error FROM jobs WHERE job_id = $1", {*id});
    // The job is back in the queue with one attempt used and its error kept.
    EXPECT_TRUE(row.starts_with("queued 1 " + c.error)) << row;  // the reader's message adds its position
    // The job is still queued for a retry. Cancelling it keeps the next round from claiming it
    // along with its own job.
    sql("UPDATE jobs SET state = 'canceled' WHERE job_id = $1", {*id});
  }
  // None of the four failures left a partial result behind.
  EXPECT_EQ(text_of("SELECT count(*) FROM asset_ocr_observations"), "0");
}

}  // namespace

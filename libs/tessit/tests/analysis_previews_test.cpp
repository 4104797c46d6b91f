// The analysis-preview budget and its pruning over a real catalog and cache.
#include "ambrisa/tessit/analysis_previews.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "ambrisa/library/thumbnails.hpp"
#include "ambrisa/ml/composite_curation.hpp"
#include "ambrisa/platform/sha256.hpp"
#include "ambrisa/testsupport/migrated_database.hpp"
#include "ambrisa/testsupport/sql.hpp"
#include "library_file_fixture.hpp"
#include "test_servers.hpp"

namespace ambrisa::tessit {
namespace {

namespace fs = std::filesystem;
using platform::Uuid;

// Holds a real catalog and a cache folder, plus helpers that insert assets, thumbnail rows and
// cache files. The files matter as much as the rows, since pruning and repair look at both.
class AnalysisPreviewsTest : public ::testing::Test {
 protected:
  testsupport::MigratedDatabase database;
  library::testing::TempDir dir;
  Uuid space = Uuid::random_v4();
  // Declared after the database and the folder because its initializer uses both; members are
  // built in declaration order.
  library::LibraryContext library{database.pool(), dir.path() / "cache"};

  // Clears the limit variable first, since a value left in the environment would replace the
  // budget computed from the grid pictures.
  void SetUp() override {
    ::unsetenv("AMBRISA_FACE_HIGH_RES_PREVIEW_LIMIT");
    sql("INSERT INTO spaces (space_id) VALUES ($1)", {space});
  }
  void sql(const std::string& statement, const db::Params& params = {}) {
    testsupport::run_sql(database.pool(), statement, params);
  }
  // The one value a query returns, as text.
  std::string value(const std::string& query, const db::Params& params = {}) {
    return testsupport::sql_text(database.pool(), query, params);
  }
  // `count` pictures of the space, each with a grid thumbnail row of its original.
  void add_grid_pictures(int count) {
    // The hash is derived from the text 'grid' and the row number, so the statement for the assets
    // can compute the same values again without reading them back.
    sql("INSERT INTO blobs (blob_hash) SELECT encode(sha256(('grid' || i)::bytea), 'hex') FROM generate_series(1, $1) i",
        {static_cast<std::int64_t>(count)});
    sql("INSERT INTO assets (asset_id, space_id, original_blob_hash, media_kind) SELECT gen_random_uuid(), $1, "
        "encode(sha256(('grid' || i)::bytea), 'hex'), 'image' FROM generate_series(1, $2) i",
        {space, static_cast<std::int64_t>(count)});
    // Source hash and original hash are the same here, so these rows describe thumbnails of the
    // current original.
    sql("INSERT INTO thumbnail_artifacts (asset_id, tier, cache_path, source_blob_hash, byte_length) SELECT asset_id, "
        "'grid', 'x', original_blob_hash, 1 FROM assets WHERE space_id = $1",
        {space});
  }
  // An error is reported with its text and then becomes 0, a value that none of the budget checks
  // expects.
  std::uint64_t budget() {
    auto computed = analysis_preview_budget(database.pool(), space);
    EXPECT_TRUE(computed) << computed.error();
    return computed.value_or(0);
  }
  // An asset with an escalated preview used `minutes_ago`, and its file.
  Uuid add_preview(int n, int minutes_ago, const std::string& kind = "image") {
    // Inserts blob, asset, cache file and artifact row in that order. A different n gives a
    // different hash and with it a different file, so a test must not use a number twice.
    const Uuid asset = Uuid::random_v4();
    const std::string hash = value("SELECT encode(sha256($1::bytea), 'hex') AS v", {"preview" + std::to_string(n)});
    sql("INSERT INTO blobs (blob_hash) VALUES ($1)", {hash});
    sql("INSERT INTO assets (asset_id, space_id, original_blob_hash, media_kind) VALUES ($1, $2, $3, $4)",
        {asset, space, hash, kind});
    // The file of a video is written at the grid path although its row says preview, which is the
    // layout that pruning has to handle.
    const auto tier = kind == "video" ? library::ThumbnailTier::Grid : library::ThumbnailTier::Preview;
    const fs::path file = library::thumbnail_cache_path(dir.path() / "cache", hash, tier);
    fs::create_directories(file.parent_path());
    std::ofstream(file) << "webp";
    // The stored cache_path is deliberately no real path: the files that pruning removes are found
    // through the blob hash and tier. A larger minutes_ago means an older last use.
    sql("INSERT INTO thumbnail_artifacts (asset_id, tier, cache_path, source_blob_hash, byte_length, "
        "analysis_escalation, last_accessed_at) VALUES ($1, 'preview', 'not used', $2, 4, true, now() - $3::bigint * interval '1 minute')",
        {asset, hash, static_cast<std::int64_t>(minutes_ago)});
    return asset;
  }
  // Computes the path from the asset's blob hash, so it works whether or not the file or the
  // thumbnail row still exists.
  fs::path file_of(const Uuid& asset, library::ThumbnailTier tier = library::ThumbnailTier::Preview) {
    return library::thumbnail_cache_path(
        dir.path() / "cache", value("SELECT original_blob_hash AS v FROM assets WHERE asset_id = $1", {asset}), tier);
  }
  bool has_row(const Uuid& asset) {
    return value("SELECT count(*)::text AS v FROM thumbnail_artifacts WHERE asset_id = $1 AND tier = 'preview'",
                 {asset}) == "1";
  }
};

// One in twenty is rounded up and never falls below one: 41 pictures give 2.05 and so 3, and an
// empty space gives 1.
TEST_F(AnalysisPreviewsTest, BudgetIsTheVariableOrOneInTwentyGridPictures) {
  EXPECT_EQ(budget(), 1u);  // no pictures at all
  add_grid_pictures(41);
  EXPECT_EQ(budget(), 3u);
  // Zero, 5001, a negative number, a word and an empty text are each passed over, and the budget
  // from the 41 pictures stays in force.
  for (const char* ignored : {"0", "5001", "-3", "ten", ""}) {
    ::setenv("AMBRISA_FACE_HIGH_RES_PREVIEW_LIMIT", ignored, 1);
    EXPECT_EQ(budget(), 3u) << ignored;
  }
  // Both ends of the range 1 to 5000 are accepted, and so is a leading plus sign.
  for (auto [text, limit] : {std::pair{"50", 50u}, std::pair{"+5000", 5000u}, std::pair{"1", 1u}}) {
    ::setenv("AMBRISA_FACE_HIGH_RES_PREVIEW_LIMIT", text, 1);
    EXPECT_EQ(budget(), limit) << text;
  }
}

// With a limit of 2 the two newest previews stay. Of the five behind them, one is needed by a
// queued job, one cannot be removed, and three go.
TEST_F(AnalysisPreviewsTest, PruningKeepsTheMostRecentlyUsedAndWhatQueuedJobsNeed) {
  const Uuid newest = add_preview(1, 1);
  const Uuid second = add_preview(2, 2);
  const Uuid needed = add_preview(3, 3);   // a queued preview-input curation job needs it
  const Uuid video = add_preview(4, 4, "video");
  const Uuid no_file = add_preview(5, 5);
  const Uuid locked = add_preview(6, 6);
  const Uuid oldest = add_preview(7, 7);
  // The job is tied to the asset by assetId and by the preview input tier in its payload; without
  // it this preview would be pruned as third in line.
  sql("INSERT INTO jobs (job_id, space_id, kind, deduplication_key, payload) VALUES ($1, $2, "
      "'analyze_curation_asset', 'k', jsonb_build_object('assetId', $3::text, 'analysisInputTier', 'preview'))",
      {Uuid::random_v4(), space, needed.to_string()});
  fs::remove(file_of(no_file));
  // A file that cannot be removed: a folder with something in it under its name.
  fs::remove(file_of(locked));
  // A folder that is not empty makes a plain remove fail, whatever rights the test runs with.
  fs::create_directories(file_of(locked) / "inside");

  std::vector<std::string> lines;
  auto pruned = prune_analysis_previews(database.pool(), library, space, 2,
                                        [&](const std::string& line) { lines.push_back(line); });
  ASSERT_TRUE(pruned) << pruned.error();
  // Counts the previews that went: the video, the oldest, and the one whose file was already gone.
  // A missing file does not keep its row alive.
  EXPECT_EQ(*pruned, 3u);
  // The locked preview keeps its row because its file is still there, so a later pass can try it
  // again.
  for (const Uuid& kept : {newest, second, needed, locked}) EXPECT_TRUE(has_row(kept));
  for (const Uuid& gone : {video, no_file, oldest}) EXPECT_FALSE(has_row(gone));
  EXPECT_TRUE(fs::exists(file_of(newest)));
  EXPECT_TRUE(fs::exists(file_of(needed)));
  EXPECT_FALSE(fs::exists(file_of(oldest)));
  EXPECT_FALSE(fs::exists(file_of(video, library::ThumbnailTier::Grid)));  // a video's preview is its grid file
  // The one line belongs to the locked preview; the absent file causes no message.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("tessit could not remove analysis preview: ")) << lines[0];

  // At most 128 per pass.
  for (int n = 10; n < 150; ++n) add_preview(n, 100 + n);
  // The 140 new previews and the locked one make 141 candidates. The locked one was used last
  // among them and still falls within the 128, so the pass starts with the most recent beyond the
  // limit. Its removal fails again, this time with an empty log callback.
  pruned = prune_analysis_previews(database.pool(), library, space, 2, {});
  ASSERT_TRUE(pruned) << pruned.error();
  EXPECT_EQ(*pruned, 127u);  // 128 ranked, one of them the locked file
}

// Pictures whose skipped faces need a closer look get their preview back
// when its file is gone; the rest are left alone.
class FacePreviewRepairTest : public AnalysisPreviewsTest {
 protected:
  Uuid library_id = Uuid::random_v4();
  // Uses the base fixture's folder, which exists by then because base members are built before
  // those of the derived class.
  fs::path root = dir.path() / "photos";
  const ml::CurationProfileIds profiles;

  // The base setup has to run first: it clears the limit variable that is set here and inserts the
  // space that the library and the profile row refer to.
  void SetUp() override {
    AnalysisPreviewsTest::SetUp();
    ::setenv("AMBRISA_FACE_HIGH_RES_PREVIEW_LIMIT", "50", 1);
    fs::create_directories(root);
    testing::add_filesystem_library(database.pool(), space, library_id, root);
    // The face signals inserted below name this profile, so its row is put in place before them.
    sql("INSERT INTO model_profiles (model_profile_id, space_id, capability, profile_version, manifest) VALUES ($1, $2, "
        "'face_curation', 'test', '{}'::jsonb)",
        {profiles.face_curation, space});
  }
  // The environment belongs to the whole process, so the limit is removed again before another
  // test reads it.
  void TearDown() override { ::unsetenv("AMBRISA_FACE_HIGH_RES_PREVIEW_LIMIT"); }

  // A picture of the library with a preview row (its file made when
  // `preview_file`) and a face signal of the built-in face profile that
  // skipped the given faces.
  Uuid add_face_picture(const std::string& name, const std::string& skipped, bool preview_file,
                        const std::string& kind = "image") {
    // Creates a real library file with its asset and returns the blob hash, from which the preview
    // path is computed.
    const auto [asset, hash] = testing::add_library_file_asset(database.pool(), space, library_id, root, name, kind);
    const fs::path preview = library::thumbnail_cache_path(dir.path() / "cache", hash, library::ThumbnailTier::Preview);
    if (preview_file) {
      fs::create_directories(preview.parent_path());
      std::ofstream(preview) << "webp";
    }
    // The row is written whether or not the file is, so preview_file = false gives a preview that
    // the catalog knows and the cache lacks.
    sql("INSERT INTO thumbnail_artifacts (asset_id, tier, cache_path, source_blob_hash, byte_length) VALUES ($1, "
        "'preview', $2, $3, 4)",
        {asset, preview.string(), hash});
    // The skipped face indexes arrive as JSON text such as "[1]" and are stored under identity in
    // the evidence.
    sql("INSERT INTO asset_face_signals (asset_id, space_id, model_profile_id, source_blob_hash, detected_face_count, "
        "evidence_status, evidence) VALUES ($1, $2, $3, $4, 2, 'incomplete', jsonb_build_object('identity', "
        "jsonb_build_object('skippedFaceIndexes', $5::jsonb)))",
        {asset, space, profiles.face_curation, hash, skipped});
    return asset;
  }
  // Lists the thumbnail jobs as "asset tier escalation", joined by commas, or as an empty text
  // when there are none; a second job for the same asset would therefore show.
  std::string preview_jobs() {
    return value("SELECT COALESCE(string_agg(payload->>'assetId' || ' ' || (payload->>'tier') || ' ' || "
                 "(payload->>'analysisEscalation'), ',' ORDER BY payload->>'assetId'), '') AS v FROM jobs WHERE "
                 "kind = 'generate_thumbnail'");
  }
};

// Each picture but the first lacks one condition: a preview file that is gone, skipped faces,
// being an image, or having no earlier repair attempt.
TEST_F(FacePreviewRepairTest, RequestsTheMissingPreviewsOfSkippedFacesOnly) {
  const Uuid missing = add_face_picture("missing.jpg", "[1]", false);
  add_face_picture("present.jpg", "[0, 1]", true);
  add_face_picture("nothing-skipped.jpg", "[]", false);
  add_face_picture("clip.mp4", "[0]", false, "video");
  // One whose preview-input repair was already tried is not asked again.
  const Uuid attempted = add_face_picture("attempted.jpg", "[0]", false);
  // The earlier attempt is recognised although it failed. It matches the picture's current blob,
  // the preview tier, the repair revision and both face profiles.
  sql("INSERT INTO jobs (job_id, space_id, kind, deduplication_key, state, payload) VALUES ($1, $2, "
      "'analyze_curation_asset', 'repair', 'failed', jsonb_build_object('assetId', $3::text, 'sourceBlob', "
      "(SELECT original_blob_hash FROM assets WHERE asset_id = $4), 'analysisInputTier', 'preview', "
      "'repairMissingResults', 'true', 'profileRevision', 'faces:missing-result-repair-v1', 'analysisProfiles', "
      "jsonb_build_array($5::text, $6::text)))",
      {Uuid::random_v4(), space, attempted.to_string(), attempted, profiles.face_curation.to_string(),
       profiles.face_identity_embedding.to_string()});

  auto repaired = repair_missing_face_previews(database.pool(), library, space);
  ASSERT_TRUE(repaired) << repaired.error();
  EXPECT_EQ(*repaired, 1u);
  // The request asks for the preview tier with the escalation mark set, and it names the first
  // picture alone.
  EXPECT_EQ(preview_jobs(), missing.to_string() + " preview true");

  // Asked again while the job waits: still one job for it.
  repaired = repair_missing_face_previews(database.pool(), library, space);
  ASSERT_TRUE(repaired) << repaired.error();
  // Compares the list of jobs and not the returned count, since the point is that no second row
  // appears.
  EXPECT_EQ(preview_jobs(), missing.to_string() + " preview true");
  // Once its preview file is back, nothing is asked.
  const fs::path preview = library::thumbnail_cache_path(
      dir.path() / "cache", value("SELECT original_blob_hash AS v FROM assets WHERE asset_id = $1", {missing}),
      library::ThumbnailTier::Preview);
  // The file is put back by hand while the thumbnail job is still queued, so the zero below comes
  // from the file and not from a finished job.
  fs::create_directories(preview.parent_path());
  std::ofstream(preview) << "webp";
  repaired = repair_missing_face_previews(database.pool(), library, space);
  ASSERT_TRUE(repaired) << repaired.error();
  EXPECT_EQ(*repaired, 0u);
}

}  // namespace
}  // namespace ambrisa::tessit

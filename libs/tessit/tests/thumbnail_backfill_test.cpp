// The maintenance pass's missing-thumbnail backfill over a real catalog and
// real files.
#include "ambrisa/tessit/thumbnail_backfill.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "ambrisa/library/thumbnails.hpp"
#include "ambrisa/platform/sha256.hpp"
#include "ambrisa/testsupport/migrated_database.hpp"
#include "ambrisa/testsupport/sql.hpp"
#include "library_file_fixture.hpp"
#include "test_servers.hpp"

namespace ambrisa::tessit {
namespace {

namespace fs = std::filesystem;
using platform::Uuid;

// Fixture for the backfill pass over files in a temporary library folder. Tests add assets and
// thumbnail rows, run the pass through backfill(), and read the queued rows back from jobs with
// job_field. No job is executed here, so a thumbnail never appears as a result of queueing. root
// and library are initialised from dir and database, so those two must stay declared above them.
class ThumbnailBackfillTest : public ::testing::Test {
 protected:
  testsupport::MigratedDatabase database;
  library::testing::TempDir dir;
  Uuid space = Uuid::random_v4();
  Uuid library_id = Uuid::random_v4();
  fs::path root = dir.path() / "photos";
  library::LibraryContext library{database.pool(), dir.path() / "cache"};

  void SetUp() override {
    fs::create_directories(root);
    sql("INSERT INTO spaces (space_id) VALUES ($1)", {space});
    testing::add_filesystem_library(database.pool(), space, library_id, root);
  }

  void sql(const std::string& statement, const db::Params& params = {}) {
    testsupport::run_sql(database.pool(), statement, params);
  }
  // The one value a query returns, as text.
  std::string value(const std::string& query, const db::Params& params = {}) {
    return testsupport::sql_text(database.pool(), query, params);
  }

  // A file of the library and its asset; the blob is the file's SHA-256.
  Uuid add(const std::string& name, const std::string& kind, const std::string& taken = "2024-05-01T10:00:00") {
    // The "Z" makes the time UTC, so callers pass `taken` without a zone.
    return testing::add_library_file_asset(database.pool(), space, library_id, root, name, kind, taken + "Z").asset;
  }
  // Reads the hash from the catalog at each call, so grid_path and add_grid follow the asset's
  // current original.
  std::string hash_of(const Uuid& asset) {
    return value("SELECT original_blob_hash AS v FROM assets WHERE asset_id = $1", {asset});
  }
  fs::path grid_path(const Uuid& asset) {
    return library::thumbnail_cache_path(dir.path() / "cache", hash_of(asset), library::ThumbnailTier::Grid);
  }
  // A grid thumbnail row (and, with `file`, its file) of the asset's current original.
  void add_grid(const Uuid& asset, bool file) {
    const fs::path path = grid_path(asset);
    // Without `file` the row names a path that was never written, which is how a lost thumbnail
    // looks to the pass.
    if (file) {
      fs::create_directories(path.parent_path());
      // Four bytes, to agree with the byte_length of 4 in the row below. The content is not a real
      // image.
      std::ofstream(path) << "webp";
    }
    sql("INSERT INTO thumbnail_artifacts (asset_id, tier, cache_path, source_blob_hash, byte_length) VALUES ($1, "
        "'grid', $2, $3, 4)",
        {asset, path.string(), hash_of(asset)});
  }
  // The default batch is far above the number of assets in these tests, so it does not limit the
  // result unless a test passes a smaller one. An error fails the test and is returned as 0.
  std::uint64_t backfill(std::uint16_t batch = 500) {
    auto queued = backfill_missing_thumbnails(database.pool(), library, space, batch);
    EXPECT_TRUE(queued) << queued.error();
    return queued.value_or(0);
  }
  // `field` is joined into the SQL text, so pass only literal key names. The filter takes queued
  // jobs only, which means that a value read here also proves the job is waiting.
  std::string job_field(const Uuid& asset, const std::string& field) {
    return value("SELECT payload->>'" + field +
                     "' AS v FROM jobs WHERE kind = 'generate_thumbnail' AND state = 'queued' AND "
                     "payload->>'assetId' = $1",
                 {asset.to_string()});
  }
};

TEST_F(ThumbnailBackfillTest, QueuesGridJobsForAssetsWithoutOneAndOnlyThem) {
  const Uuid photo = add("a.jpg", "image");
  const Uuid clip = add("b.mp4", "video");
  const Uuid done = add("c.jpg", "image");
  add_grid(done, true);
  const Uuid lost = add("d.jpg", "image");
  add_grid(lost, false);  // its file is gone: the row goes, the asset is queued
  const Uuid trashed = add("e.jpg", "image");
  sql("UPDATE assets SET trashed_at = now() WHERE asset_id = $1", {trashed});
  const Uuid archived = add("f.jpg", "image");
  sql("UPDATE assets SET is_archived = true WHERE asset_id = $1", {archived});
  const Uuid missing = add("g.jpg", "image");
  sql("UPDATE library_files SET state = 'missing' WHERE relative_path = 'g.jpg'");

  // The three are photo, clip and lost. The other four are left out for one reason each: a present
  // thumbnail, trashed, archived, and a source file marked missing.
  EXPECT_EQ(backfill(), 3u);
  EXPECT_EQ(value("SELECT count(*)::text AS v FROM thumbnail_artifacts WHERE asset_id = $1", {lost}), "0");
  EXPECT_EQ(value("SELECT count(*)::text AS v FROM thumbnail_artifacts WHERE asset_id = $1", {done}), "1");
  EXPECT_EQ(job_field(photo, "queueClass"), "live");
  // The same pass puts an image in the "live" class and a video in "backfill".
  EXPECT_EQ(job_field(clip, "queueClass"), "backfill");
  // The source is stored as a canonical path, so the expected value is resolved too; a symlink in
  // the temporary folder's path would otherwise break the comparison.
  EXPECT_EQ(job_field(photo, "source"), (fs::canonical(root) / "a.jpg").string());
  EXPECT_EQ(job_field(photo, "destination"), grid_path(photo).string());
  EXPECT_EQ(job_field(photo, "sourceRevision"), hash_of(photo));
  EXPECT_EQ(job_field(photo, "forceRegenerate"), "true");
  EXPECT_EQ(job_field(photo, "tier"), "grid");
  // The key holds the asset and the tier but not the blob hash, so it stays the same when the
  // asset's original changes.
  EXPECT_EQ(value("SELECT deduplication_key AS v FROM jobs WHERE payload->>'assetId' = $1", {photo.to_string()}),
            "asset:" + photo.to_string() + ":thumbnail:grid");
  for (const Uuid& left_out : {done, trashed, archived, missing}) {
    EXPECT_EQ(value("SELECT count(*)::text AS v FROM jobs WHERE payload->>'assetId' = $1", {left_out.to_string()}),
              "0");
  }

  // Queued jobs stand for their assets; an offline library has no candidates.
  EXPECT_EQ(backfill(), 0u);
  // The jobs must go first. Left in place, they would already give 0 and hide whether the offline
  // state has any effect.
  sql("DELETE FROM jobs");
  sql("UPDATE managed_libraries SET availability = 'offline'");
  EXPECT_EQ(backfill(), 0u);
  // A batch of 0 is an error, not an empty pass. The function is called directly because
  // backfill() would fail the test on an error.
  EXPECT_FALSE(backfill_missing_thumbnails(database.pool(), library, space, 0));
}

// Puts one earlier job in a chosen final or paused state and checks whether the pass queues the
// asset again.
TEST_F(ThumbnailBackfillTest, StoppedJobsBlockUnlessTheSourceWasUnavailable) {
  const Uuid asset = add("a.jpg", "image");
  const std::string key = "asset:" + asset.to_string() + ":thumbnail:grid";
  auto stop_job = [&](const std::string& state, const std::string& error) {
    // Also removes the job queued by the previous case's backfill, which would otherwise stand for
    // the asset and turn the next result into 0.
    sql("DELETE FROM jobs");
    // The job's sourceRevision is the asset's current hash, so the block applies to this very
    // original. NULLIF turns an empty error into a NULL last_error.
    sql("INSERT INTO jobs (job_id, space_id, kind, deduplication_key, payload, state, last_error) VALUES ($1, $2, "
        "'generate_thumbnail', $3, jsonb_build_object('assetId', $4::text, 'sourceRevision', $5::text), $6, "
        "NULLIF($7, ''))",
        {Uuid::random_v4(), space, key, asset.to_string(), hash_of(asset), state, error});
  };
  struct Case {
    std::string state, error;
    std::uint64_t queued;
  };
  // A failure blocks with or without an error text, and so do paused and canceled. Two cases queue
  // again: a failure whose text says the source was unavailable, and a succeeded job, since the
  // asset still has no grid thumbnail.
  for (const Case& c : {Case{"failed", "thumbnail decode failed: broken", 0}, Case{"failed", "", 0},
                        Case{"paused", "", 0}, Case{"canceled", "", 0},
                        Case{"failed", "thumbnail source is unavailable: offline", 1},
                        Case{"succeeded", "", 1}}) {
    SCOPED_TRACE(c.state + " " + c.error);
    stop_job(c.state, c.error);
    EXPECT_EQ(backfill(), c.queued);
  }
  // A source that is still unreadable is not retried; the blob changing lifts any block.
  stop_job("failed", "thumbnail source is unavailable: offline");
  // The library_files row is untouched, so the catalog still lists the file. The same failure
  // queued 1 in the table above and now gives 0, which shows that the pass looks at the disk
  // before retrying.
  fs::remove(root / "a.jpg");
  EXPECT_EQ(backfill(), 0u);
  stop_job("failed", "thumbnail decode failed: broken");
  // Changing the job's revision has the same effect as a new blob on the asset: the two no longer
  // agree. The file is still deleted here, so the disk check does not apply to this case.
  sql("UPDATE jobs SET payload = jsonb_set(payload, '{sourceRevision}', to_jsonb(repeat('0', 64)))");
  EXPECT_EQ(backfill(), 1u);
}

// The expected order is captured (2024 by its evidence), new (2020), old (2001). A batch of 2
// takes the first two and leaves the old photo for the next pass.
TEST_F(ThumbnailBackfillTest, NewestDisplayTimeFirstWithinTheBatch) {
  const Uuid old_photo = add("old.jpg", "image", "2001-01-01T00:00:00");
  const Uuid new_photo = add("new.jpg", "image", "2020-01-01T00:00:00");
  const Uuid captured = add("captured.jpg", "image", "1990-01-01T00:00:00");
  // The asset's own time is 1990, which would put it last. The capture evidence, tied to the
  // current original by its hash, has to win for it to be in the first batch.
  sql("INSERT INTO asset_capture_time_evidence (asset_id, source_blob_hash, local_time, source_tag, parser_version) "
      "VALUES ($1, $2, '2024-06-01T08:00:00', 'DateTimeOriginal', '1')",
      {captured, hash_of(captured)});
  EXPECT_EQ(backfill(2), 2u);
  EXPECT_EQ(job_field(captured, "assetId"), captured.to_string());
  EXPECT_EQ(job_field(new_photo, "assetId"), new_photo.to_string());
  // The first two assets are held back by their queued jobs, so the second pass reaches the
  // remaining one instead of picking the newest again.
  EXPECT_EQ(backfill(2), 1u);
  EXPECT_EQ(job_field(old_photo, "assetId"), old_photo.to_string());
}

}  // namespace
}  // namespace ambrisa::tessit

/*
 * Runs thumbnail jobs through CatalogThumbnailServices against a migrated database and a real
 * picture on disk. The fixture writes the picture, catalogues it from the space down to its source
 * row, and adds a running job. The tests hand the services and a job to run_thumbnail_job, then
 * compare the stored file, the thumbnail_artifacts row or the error text. They change rows between
 * runs, so the steps inside one test build on each other and cannot be reordered freely.
 */
#include "ambrisa/tessit/catalog_thumbnail_services.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "ambrisa/db/connection.hpp"
#include "ambrisa/testsupport/migrated_database.hpp"
#include "fixtures.hpp"

namespace {

namespace fs = std::filesystem;
using namespace ambrisa;
using namespace ambrisa::media;
using namespace ambrisa::media::testing;
using ambrisa::tessit::CatalogThumbnailServices;
using platform::Uuid;

// A fixed pattern, not a digest of the picture. Its first two characters, 01, name the folder in
// the expected cache path.
const std::string kHash = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// Gives the unit that observed_modified_unix_nanos is filled with: whole seconds times
// 1'000'000'000 plus the rest, so 2 s and 5 ns become 2'000'000'005.
std::int64_t mtime_nanos(const fs::path& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

// The ids are random and are members so that the tests can use them in queries. Since job() reads
// asset when it is called, reassigning that member points later jobs at another asset.
struct CatalogThumbnailTest : ::testing::Test {
  testsupport::MigratedDatabase database;
  TempDir dir;
  Uuid space = Uuid::random_v4();
  Uuid asset = Uuid::random_v4();
  Uuid job_id = Uuid::random_v4();

  // A failed ASSERT returns from this helper only. The calling test is marked as failed but
  // carries on with its next line.
  void sql(const std::string& text, const db::Params& params = {}) {
    auto conn = database.pool().acquire();
    ASSERT_TRUE(conn) << conn.error().message();
    auto done = (*conn)->execute(text, params);
    ASSERT_TRUE(done) << done.error().message();
  }
  // ASSERT macros return without a value, so a function with a result has to use EXPECT. A failed
  // query is reported and then looks like an absent row to the caller.
  std::optional<db::Row> row(const std::string& text, const db::Params& params) {
    auto conn = database.pool().acquire();
    EXPECT_TRUE(conn);
    auto found = (*conn)->query_optional(text, params);
    EXPECT_TRUE(found) << found.error().message();
    return found ? *found : std::nullopt;
  }

  void SetUp() override {
    auto root = dir / "library";
    fs::create_directories(root / "2024");
    make_image(root / "2024/a.jpg", 120, 90);
    // The canonical form resolves symlinks in the temporary path; root_path below is stored in the
    // same form.
    auto file = fs::canonical(root / "2024/a.jpg");
    sql("INSERT INTO spaces (space_id) VALUES ($1)", {space});
    Uuid library = Uuid::random_v4();
    sql("INSERT INTO managed_libraries (library_id, space_id, root_path, provider_kind, provider_config) "
        "VALUES ($1, $2, $3, 'filesystem', '{\"type\":\"filesystem\"}'::jsonb)",
        {library, space, fs::canonical(root).string()});
    sql("INSERT INTO blobs (blob_hash) VALUES ($1)", {kHash});
    sql("INSERT INTO assets (asset_id, space_id, original_blob_hash, media_kind) VALUES ($1, $2, $3, 'image')",
        {asset, space, kHash});
    sql("INSERT INTO asset_metadata (asset_id, mime_type) VALUES ($1, 'image/jpeg')", {asset});
    // Size and time are read from the file just written, so the catalogue row agrees with the disk
    // and the original counts as unchanged. Writing to the picture after this point would break
    // that agreement.
    sql("INSERT INTO library_files (library_id, relative_path, observed_byte_length, observed_modified_unix_nanos, state) "
        "VALUES ($1, '2024/a.jpg', $2, $3, 'discovered')",
        {library, static_cast<std::int64_t>(fs::file_size(file)), mtime_nanos(file)});
    sql("INSERT INTO asset_sources (library_id, relative_path, asset_id) VALUES ($1, '2024/a.jpg', $2)", {library, asset});
    // The job is already running and leased for one more minute, which matches the state that
    // job() reports.
    sql("INSERT INTO jobs (job_id, space_id, kind, state, deduplication_key, payload, lease_owner, lease_expires_at) "
        "VALUES ($1, $2, 'generate_thumbnail', 'running', $3, '{}'::jsonb, gen_random_uuid(), now() + interval '1 minute')",
        {job_id, space, "asset:" + asset.to_string() + ":thumbnail:grid"});
  }

  // The payload names x as source and y as destination, yet the first test finds its result below
  // the cache root. The output path therefore does not come from the payload.
  ThumbnailJob job(bool escalation) {
    return ThumbnailJob{job_id, "generate_thumbnail", "running",
                        R"({"assetId":")" + asset.to_string() + R"(","source":"x","destination":"y","tier":"grid","analysisEscalation":)" +
                            (escalation ? "true" : "false") + "}"};
  }
};

TEST_F(CatalogThumbnailTest, RendersAndRecordsTheArtifactWhileTheOriginalIsUnchanged) {
  CatalogThumbnailServices services(library::LibraryContext(database.pool(), dir / "cache"));
  CancellationToken token;
  auto output = run_thumbnail_job(services, job(true), test_engine(), token);
  ASSERT_TRUE(output) << output.error().message;
  // The path is made of the cache root, the layout version, the first two hash characters, the
  // whole hash, and the tier as file name.
  EXPECT_EQ(output->thumbnail_path, dir / "cache/thumbnails/v3/01" / kHash / "grid.webp");
  auto stored = row("SELECT cache_path, byte_length, analysis_escalation, source_blob_hash FROM thumbnail_artifacts "
                    "WHERE asset_id = $1 AND tier = 'grid'",
                    {asset});
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->get<std::string>("cache_path").value(), output->thumbnail_path.string());
  EXPECT_EQ(stored->get<std::int64_t>("byte_length").value(), static_cast<std::int64_t>(fs::file_size(output->thumbnail_path)));
  EXPECT_TRUE(stored->get<bool>("analysis_escalation").value());
  EXPECT_EQ(stored->get<std::string>("source_blob_hash").value(), kHash);

  // The row is not written for an original with another hash.
  sql("DELETE FROM thumbnail_artifacts");
  // Replacing 01 by ff keeps the length and the form but makes it the hash of another original.
  // The call still reports success; the mismatch shows only in the row that is not there.
  auto recorded = services.record_thumbnail_artifact(
      ThumbnailArtifact{asset, ThumbnailTier::Grid, "/x/grid.webp", 10, false, "ff" + kHash.substr(2)});
  ASSERT_TRUE(recorded) << recorded.error().message;
  EXPECT_FALSE(row("SELECT 1 FROM thumbnail_artifacts WHERE asset_id = $1", {asset}).has_value());

  // The next run reuses the stored file and records it again.
  auto reused = run_thumbnail_job(services, job(false), MediaEngine{"/nonexistent/exiftool", "/nonexistent/vips", std::nullopt}, token);
  // Neither tool path exists, so a run that had to render would fail here. The escalation flag is
  // now false, and the query below asks for exactly that, so the row it finds carries the values
  // of this second run.
  ASSERT_TRUE(reused) << reused.error().message;
  EXPECT_TRUE(row("SELECT 1 FROM thumbnail_artifacts WHERE asset_id = $1 AND NOT analysis_escalation", {asset}).has_value());
}

TEST_F(CatalogThumbnailTest, JobRowStopsTheJobAndMissingAssetsAreNamed) {
  CatalogThumbnailServices services(library::LibraryContext(database.pool(), dir / "cache"));
  CancellationToken token;
  // The job value passed in still says running, so the pause can only be noticed by reading the
  // row in the database.
  sql("UPDATE jobs SET pause_requested = true WHERE job_id = $1", {job_id});
  auto paused = run_thumbnail_job(services, job(false), test_engine(), token);
  ASSERT_FALSE(paused);
  EXPECT_EQ(paused.error().message, "library job was paused");
  // The pause flag is cleared in the same statement, so the next error can come only from the
  // canceled state.
  sql("UPDATE jobs SET pause_requested = false, state = 'canceled', lease_owner = NULL, lease_expires_at = NULL, "
      "completed_at = now() WHERE job_id = $1",
      {job_id});
  auto canceled = services.ensure_job_active(job_id);
  ASSERT_FALSE(canceled);
  EXPECT_EQ(canceled.error().message, "library job was canceled");
  // An id without a row counts as active. That is why the run below, after all jobs are deleted,
  // gets as far as looking for its asset.
  EXPECT_TRUE(services.ensure_job_active(Uuid::random_v4()));

  sql("DELETE FROM jobs");
  // The new id has no assets row, and the error must name this id, not the one seeded in SetUp.
  asset = Uuid::random_v4();
  auto missing = run_thumbnail_job(services, job(false), test_engine(), token);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "thumbnail asset is unavailable: " + asset.to_string());
}

}  // namespace

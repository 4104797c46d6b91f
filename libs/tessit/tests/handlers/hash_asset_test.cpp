/*
 * Runs the hash job on real files, from a scan that discovers them to the finished asset. Each
 * test scans, claims the single hash job, changes the file, the job row or the settings, and then
 * runs the handler. Successful runs are compared with a digest computed separately from the file.
 * Failed runs must leave no asset behind, and an error returned by the handler leaves the job row
 * as it was, for the caller to settle.
 */
#include "handler_fixture.hpp"

#include "ambrisa/platform/sha256.hpp"
#include "ambrisa/tessit/handlers/hash_asset.hpp"

#include <iterator>

namespace ambrisa::tessit::handlers::testing {
namespace {

class HashAssetTest : public HandlerTest {
 protected:
  // Scans the folder and claims the one hash job it queued.
  db::Job scanned_hash_job(const Uuid& scan_id) {
    EXPECT_TRUE(scan(scan_id).has_value());
    // Looks at hash jobs in any state, so a test that scans more than once has to delete the older
    // rows first.
    auto rows = sql("SELECT job_id FROM jobs WHERE kind = 'hash_asset'");
    EXPECT_EQ(rows.size(), 1u);
    // The expectation above does not stop the function, so this avoids reading a row that may not
    // exist.
    if (rows.size() != 1) return db::Job{};
    return claim_id(rows[0].get<Uuid>("job_id").value());
  }
};

TEST_F(HashAssetTest, OneRunTakesTheFileFromDiscoveredToAsset) {
  make_jpeg("2024/a.jpg");
  const auto scan_id = Uuid::random_v4();
  auto job = scanned_hash_job(scan_id);
  auto hash = run_hash_asset_job(context(), job, platform::CancellationToken());
  ASSERT_TRUE(hash.has_value()) << hash.error().message();
  EXPECT_EQ(hash->size(), 64u);
  EXPECT_EQ(text_of("SELECT state AS v FROM jobs WHERE job_id = $1", {job.job_id}), "succeeded");
  // No separate metadata job is queued, yet the metadata row, the scan outcome and the thumbnail
  // job are all there: the hash job carries out the metadata step itself.
  EXPECT_EQ(count("SELECT count(*) AS n FROM jobs WHERE kind = 'extract_metadata'"), 0);
  EXPECT_EQ(text_of("SELECT original_blob_hash AS v FROM assets"), *hash);
  EXPECT_EQ(text_of("SELECT mime_type || ' ' || pixel_width || 'x' || pixel_height AS v FROM asset_metadata"),
            "image/jpeg 16x16");
  EXPECT_EQ(text_of("SELECT outcome AS v FROM library_scan_items WHERE scan_id = $1", {scan_id}), "indexed");
  EXPECT_EQ(count("SELECT count(*) AS n FROM jobs WHERE kind = 'generate_thumbnail' AND state = 'queued'"), 1);
  // A local file is read where it is.
  EXPECT_FALSE(fs::exists(dir_ / "cache" / "processing-staging"));
}

// Computes the expected digest apart from the handler, reading the whole file into memory, which
// is fine for these tiny pictures.
std::string sha256_of(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  platform::Sha256 digest;
  digest.update(bytes);
  return digest.hex();
}

TEST_F(HashAssetTest, AFileOnANetworkShareIsReadFromItsStagedCopy) {
  const auto source = make_jpeg("share/a.jpg");
  auto job = scanned_hash_job(Uuid::random_v4());
  const std::string share = (root_ / "share").string();
  // Declares everything under share/ to be on a network, so the staging path runs without a real
  // mount. The string is captured by value, so the predicate does not depend on the local
  // variable.
  const HashJobSettings settings{.is_network = [share](const fs::path& p) { return p.string().starts_with(share); }};
  auto hash = run_hash_asset_job(context(), job, platform::CancellationToken(), settings);
  ASSERT_TRUE(hash.has_value()) << hash.error().message();
  EXPECT_EQ(*hash, sha256_of(source));

  // One copy with a random name and no marker; the metadata step was given its path.
  std::vector<fs::path> staged;
  // Throws if the folder is missing, so the test also fails when nothing was staged.
  for (const auto& entry : fs::directory_iterator(dir_ / "cache" / "processing-staging" / "images")) {
    staged.push_back(entry.path());
  }
  ASSERT_EQ(staged.size(), 1u);
  EXPECT_TRUE(staged[0].filename().string().starts_with("stage-")) << staged[0];
  EXPECT_EQ(staged[0].extension(), ".jpg");
  EXPECT_EQ(sha256_of(staged[0]), *hash);
  // The queued thumbnail job will read the staged copy, which is why the copy must still exist
  // after the hash job has succeeded.
  EXPECT_EQ(text_of("SELECT payload->>'source' AS v FROM jobs WHERE kind = 'generate_thumbnail'"), staged[0].string());
  EXPECT_EQ(text_of("SELECT state AS v FROM jobs WHERE job_id = $1", {job.job_id}), "succeeded");
  EXPECT_EQ(text_of("SELECT original_blob_hash AS v FROM assets"), *hash);
}

TEST_F(HashAssetTest, AFileRewrittenWithTheSameSizeIsHashedWithItsNewContent) {
  const auto path = make_jpeg("a.jpg", "red");
  auto job = scanned_hash_job(Uuid::random_v4());
  const auto size = fs::file_size(path);
  const auto blue = make_jpeg("b.jpg", "blue");
  // The test means something only if both pictures have the same length, so it stops here if the
  // encoder gives different sizes.
  ASSERT_EQ(fs::file_size(blue), size);
  // Puts the blue picture in place after the scan saw the red one. The length still fits the
  // scanned record, and the returned hash must describe the bytes now on disk.
  fs::rename(blue, path);
  auto hash = run_hash_asset_job(context(), job, platform::CancellationToken());
  ASSERT_TRUE(hash.has_value()) << hash.error().message();
  EXPECT_EQ(*hash, sha256_of(path));
}

TEST_F(HashAssetTest, AHashReadPastItsLimitFailsAndTheFileIsNotMarkedHashed) {
  const auto path = make_jpeg("a.jpg");
  auto job = scanned_hash_job(Uuid::random_v4());
  // A long sparse tail after the picture: the probe reads the head and ends,
  // hashing the 4 GiB takes seconds.
  const auto picture_size = fs::file_size(path);
  // 4 << 30 is 4294967296, too large for a 32-bit int, hence the wider type. The length no longer
  // fits the scan either, but the error expected below is the time limit.
  fs::resize_file(path, picture_size + (std::uintmax_t{4} << 30));
  const HashJobSettings settings{.hash_read_limit = std::chrono::seconds(1)};
  auto hash = run_hash_asset_job(context(), job, platform::CancellationToken(), settings);
  ASSERT_FALSE(hash.has_value());
  EXPECT_EQ(hash.error().message(),
            "import-scan discovery task failed: hash read timed out after 1 seconds: " + path.string());
  EXPECT_EQ(text_of("SELECT state AS v FROM library_files"), "discovered");
  EXPECT_EQ(text_of("SELECT coalesce(blob_hash, 'none') AS v FROM library_files"), "none");
  EXPECT_EQ(count("SELECT count(*) AS n FROM assets"), 0);
  // The handler returns the error and leaves the row alone; failing or retrying the job is up to
  // its caller, as drain() does.
  EXPECT_EQ(text_of("SELECT state AS v FROM jobs WHERE job_id = $1", {job.job_id}), "running");
  // The abandoned read meets the end of the file and stops.
  fs::resize_file(path, picture_size);
}

TEST_F(HashAssetTest, FailuresLeaveNoAssetAndTheJobRunning) {
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> after_scan;
    bool canceled;
    std::string message_start;
  };
  const std::vector<Case> cases{
      {"signal already set", [](const fs::path&) {}, true, "library job was canceled"},
      {"file grew after the scan",
       [](const fs::path& path) { std::ofstream(path, std::ios::binary | std::ios::app) << "more"; }, false,
       "file changed after discovery and must be scanned again: "},
      {"file is not an image", [](const fs::path& path) {
         // Length and write time are saved and put back, so the file looks unchanged since the
         // scan and the failure has to come from its content.
         const auto time = fs::last_write_time(path);
         const auto size = fs::file_size(path);
         std::ofstream(path, std::ios::binary | std::ios::trunc) << std::string(size, 'x');
         fs::last_write_time(path, time);
       }, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The job of the previous case is still "running". Left in place, it would be a second hash
    // job and scanned_hash_job would refuse to choose.
    sql("DELETE FROM jobs RETURNING job_id");
    const auto path = make_jpeg(c.name + "/a.jpg");
    auto job = scanned_hash_job(Uuid::random_v4());
    c.after_scan(path);
    platform::CancellationToken signal;
    if (c.canceled) signal.cancel();
    auto hash = run_hash_asset_job(context(), job, signal);
    ASSERT_FALSE(hash.has_value());
    EXPECT_TRUE(hash.error().message().starts_with(c.message_start)) << hash.error().message();
    EXPECT_FALSE(hash.error().message().empty());
    EXPECT_EQ(count("SELECT count(*) AS n FROM assets"), 0);
    EXPECT_EQ(text_of("SELECT state AS v FROM jobs WHERE job_id = $1", {job.job_id}), "running");
    // Removes this case's picture so that the next scan finds only its own file and queues one
    // hash job.
    fs::remove_all(root_ / c.name);
  }
}

TEST_F(HashAssetTest, ACanceledRowStopsTheJobBeforeItReadsTheFile) {
  make_jpeg("a.jpg");
  auto job = scanned_hash_job(Uuid::random_v4());
  // Only the row changes: the claimed job in memory and the token know nothing of the
  // cancellation, so the handler has to look at the database to notice it.
  sql("UPDATE jobs SET state = 'canceled' WHERE job_id = $1 RETURNING job_id", {job.job_id});
  auto hash = run_hash_asset_job(context(), job, platform::CancellationToken());
  ASSERT_FALSE(hash.has_value());
  EXPECT_EQ(hash.error().message(), "library job was canceled");
  EXPECT_EQ(count("SELECT count(*) AS n FROM assets"), 0);
}

}  // namespace
}  // namespace ambrisa::tessit::handlers::testing

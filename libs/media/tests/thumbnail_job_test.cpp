/*
 * Runs thumbnail jobs against services held in memory, with real tools and real files in a
 * temporary folder. FolderServices answers the job from plain fields and keeps what the job
 * reports, so a test steers a run by setting fields first and judges it by reading recorded,
 * released and acquired afterwards. SetUp makes a 120 by 90 original, job() composes the payload,
 * and expected_path() tells where the result has to appear. The tests cover rendering, reuse,
 * refusal and cancellation.
 */
#include "ambrisa/media/thumbnail_job.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "fixtures.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace ambrisa::media;
using namespace ambrisa::media::testing;
using ambrisa::platform::Uuid;

// 64 hex digits. The first two, "ab", name the folder level above the hash in expected_path().
const std::string kHash = "ab12cd34ef56ab12cd34ef56ab12cd34ef56ab12cd34ef56ab12cd34ef56ab12";

// The job's services over a cache folder and one original file.
struct FolderServices : ThumbnailJobServices {
  fs::path cache;
  ThumbnailAsset asset{kHash, MediaKind::Image};
  // Empty stands for an original that cannot be found.
  std::optional<ThumbnailSource> source;
  // While set, each activity check fails with this error, which is how a test pauses the job.
  std::optional<ThumbnailJobError> job_state_error;
  std::vector<ThumbnailArtifact> recorded;
  std::vector<fs::path> released;
  int acquired = 0;

  std::expected<void, ThumbnailJobError> ensure_job_active(const Uuid&) override {
    if (job_state_error) return std::unexpected(*job_state_error);
    return {};
  }
  std::expected<std::optional<ThumbnailAsset>, ThumbnailJobError> fetch_asset_original(const Uuid&) override { return asset; }
  std::expected<fs::path, ThumbnailJobError> thumbnail_cache_root() override { return cache; }
  std::expected<std::optional<ThumbnailSource>, ThumbnailJobError> resolve_original_source(const Uuid&) override {
    return source;
  }
  std::expected<fs::path, ThumbnailJobError> acquire_processing_source(const fs::path& path, const std::string&,
                                                                       bool) override {
    // The original itself is handed back, without a copy, so a later release must name that same
    // path. The counter shows whether a run touched the source at all.
    ++acquired;
    return path;
  }
  void release_processing_source(const fs::path& path) override { released.push_back(path); }
  std::expected<void, ThumbnailJobError> record_thumbnail_artifact(const ThumbnailArtifact& artifact) override {
    recorded.push_back(artifact);
    return {};
  }
};

struct ThumbnailJobTest : ::testing::Test {
  TempDir dir;
  FolderServices services;
  MediaEngine engine = test_engine();
  Uuid asset_id = Uuid::random_v4();
  CancellationToken token;

  void SetUp() override {
    services.cache = dir / "cache";
    fs::create_directories(services.cache);
    make_image(dir / "original.jpg", 120, 90);
    // The source's hash equals the asset's. A difference between the two is what the job reports
    // as a changed source.
    services.source = ThumbnailSource{dir / "original.jpg", kHash};
  }
  // Both arguments go into the JSON as they are: tier brings its own quotes and extra starts with
  // a comma, as in ,"forceRegenerate":true. The source and destination in the payload name places
  // that do not exist, so a run succeeds only by using the resolved source and a path of its own.
  ThumbnailJob job(const std::string& extra = "", const std::string& tier = "\"grid\"") {
    return ThumbnailJob{Uuid::random_v4(), "generate_thumbnail", "running",
                        R"({"assetId":")" + asset_id.to_string() + R"(","source":"/elsewhere/x.jpg","destination":"/elsewhere/grid.webp","tier":)" +
                            tier + extra + "}"};
  }
  fs::path expected_path() const { return services.cache / "thumbnails/v3/ab" / kHash / "grid.webp"; }
};

TEST_F(ThumbnailJobTest, RendersToTheComputedPathAndRecordsIt) {
  auto output = run_thumbnail_job(services, job(R"(,"analysisEscalation":true)"), engine, token);
  ASSERT_TRUE(output) << output.error().message;
  EXPECT_EQ(output->thumbnail_path, expected_path());
  // The original already fits into the grid edge and is not enlarged.
  EXPECT_EQ(image_size(expected_path()), (std::pair{120, 90}));
  ASSERT_EQ(services.recorded.size(), 1u);
  EXPECT_EQ(services.recorded[0].byte_length, static_cast<std::int64_t>(fs::file_size(expected_path())));
  EXPECT_TRUE(services.recorded[0].analysis_escalation);
  EXPECT_EQ(services.recorded[0].expected_source_blob_hash, kHash);
  // Comparing the whole list also proves that the source was released exactly once.
  EXPECT_EQ(services.released, std::vector<fs::path>{dir / "original.jpg"});
}

TEST_F(ThumbnailJobTest, ReusesOnlyAValidStoredThumbnailInsideTheCache) {
  ASSERT_TRUE(run_thumbnail_job(services, job(), engine, token));
  auto valid_size = fs::file_size(expected_path());
  // With the tools gone, only a reuse can succeed.
  MediaEngine no_tools{"/nonexistent/exiftool", "/nonexistent/vips", std::nullopt};
  auto reused = run_thumbnail_job(services, job(), no_tools, token);
  ASSERT_TRUE(reused) << reused.error().message;
  // A reuse still records the artifact, with the size of the file already there.
  EXPECT_EQ(services.recorded.back().byte_length, static_cast<std::int64_t>(valid_size));
  // The count stays at the one from the first run: a reuse does not acquire the source.
  EXPECT_EQ(services.acquired, 1);

  // The same missing tools now make the run fail, which proves that forceRegenerate passes over
  // the valid file.
  auto forced = run_thumbnail_job(services, job(R"(,"forceRegenerate":true)"), no_tools, token);
  ASSERT_FALSE(forced);
  EXPECT_EQ(forced.error().kind, ThumbnailJobError::Kind::media);

  // Bad contents are not reused: the job renders again.
  for (const std::string& bad : {std::string(), std::string("RIF"), std::string(5000, 'x')}) {
    std::ofstream(expected_path(), std::ios::binary | std::ios::trunc) << bad;
    auto existing = existing_thumbnail_is_valid(services.cache, expected_path());
    ASSERT_TRUE(existing);
    EXPECT_FALSE(existing->valid) << bad.size();
    auto rerendered = run_thumbnail_job(services, job(), engine, token);
    ASSERT_TRUE(rerendered) << rerendered.error().message;
    EXPECT_EQ(image_size(expected_path()), (std::pair{120, 90}));
  }

  // A stored thumbnail that is a link out of the cache is refused.
  auto outside = dir / "outside.webp";
  // The link's target is a valid thumbnail, so only its place outside the cache can be the reason
  // for the refusal.
  fs::copy_file(expected_path(), outside);
  fs::remove(expected_path());
  fs::create_symlink(outside, expected_path());
  auto escaped = run_thumbnail_job(services, job(), engine, token);
  ASSERT_FALSE(escaped);
  EXPECT_EQ(escaped.error().message, "thumbnail catalog path escaped the managed cache: " + outside.string());
  // A file that does not exist is a plain "not valid", not an error.
  EXPECT_TRUE(existing_thumbnail_is_valid(services.cache, dir / "cache/none.webp").value().valid == false);
}

TEST_F(ThumbnailJobTest, RefusesWrongJobsPayloadsAndChangedSources) {
  auto not_running = job();
  not_running.state = "queued";
  auto refused = run_thumbnail_job(services, not_running, engine, token);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "expected a running import-scan job");

  auto huge = run_thumbnail_job(services, job("", "\"huge\""), engine, token);
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().kind, ThumbnailJobError::Kind::payload);
  // The tier may also come as an object with the tier as its key. The three optional fields are
  // left out here to show their defaults.
  auto payload = read_thumbnail_payload(R"({"assetId":")" + asset_id.to_string() +
                                        R"(","source":"a","destination":"b","tier":{"preview":null}})");
  ASSERT_TRUE(payload) << payload.error();
  EXPECT_EQ(payload->tier, ThumbnailTier::Preview);
  EXPECT_FALSE(payload->analysis_escalation);
  EXPECT_FALSE(payload->force_regenerate);
  EXPECT_EQ(payload->priority_epoch, 0);

  services.job_state_error = ThumbnailJobError{ThumbnailJobError::Kind::paused, "library job was paused"};
  auto paused = run_thumbnail_job(services, job(), engine, token);
  ASSERT_FALSE(paused);
  EXPECT_EQ(paused.error().message, "library job was paused");
  // Cleared so that the next runs get past the activity check and reach the source checks.
  services.job_state_error.reset();

  // Only the first two digits change, so the value keeps the length of a proper hash.
  services.source->original_blob_hash = "ff" + kHash.substr(2);
  auto changed = run_thumbnail_job(services, job(), engine, token);
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().message, "thumbnail source changed before generation: " + asset_id.to_string());
  services.source.reset();
  auto missing = run_thumbnail_job(services, job(), engine, token);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "thumbnail source is unavailable: " + asset_id.to_string());
  // Checked once at the end for the refused runs together: none of them left a thumbnail or a
  // record.
  EXPECT_FALSE(fs::exists(expected_path()));
  EXPECT_TRUE(services.recorded.empty());
}

TEST_F(ThumbnailJobTest, CancellationDuringTheRenderingKillsItAndKeepsTheOldThumbnail) {
  fs::create_directories(expected_path().parent_path());
  // These contents are no valid thumbnail, so the job cannot reuse them and has to start
  // rendering.
  std::ofstream(expected_path()) << "old";
  auto slow = dir / "slow-exiftool";
  std::ofstream(slow) << "#!/bin/sh\nsleep 30\n";
  fs::permissions(slow, fs::perms::owner_all);
  engine.exiftool = slow;
  // The token is cancelled from a second thread because run_thumbnail_job blocks this one while
  // the script sleeps.
  std::thread canceller([this] {
    std::this_thread::sleep_for(200ms);
    token.cancel();
  });
  auto started = std::chrono::steady_clock::now();
  auto output = run_thumbnail_job(services, job(), engine, token);
  // Joined before the first ASSERT, since returning with a joinable thread would terminate the
  // program.
  canceller.join();
  ASSERT_FALSE(output);
  EXPECT_EQ(output.error().message, "library job was canceled");
  // The script sleeps for 30 seconds, so ending within 10 shows that it was stopped and not waited
  // for.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  // A cancelled run must give its source back too.
  EXPECT_EQ(services.released.size(), 1u);
  std::ifstream in(expected_path());
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), "old");
  EXPECT_TRUE(services.recorded.empty());
}

}  // namespace

// Remote workers end to end: a real server over a real catalog on 127.0.0.1,
// and four remote worker runs with a stand-in image embedder, each run on its
// own thread as `tessit --remote-watch` runs it.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "ambrisa/library/context.hpp"
#include "ambrisa/tessit/remote/remote_worker.hpp"
#include "ambrisa/testsupport/migrated_database.hpp"
#include "remote_worker_setup.hpp"
#include "test_client.hpp"
#include "worker_test_images.hpp"

namespace corbrin {
namespace {

namespace remote = ambrisa::tessit::remote;
using ambrisa::platform::Uuid;
using nlohmann::json;

// With 200 jobs the largest angle is 199 * 0.01 = 1.99 radians, below pi, so no two jobs share an
// expected vector.
constexpr int kJobs = 200;
constexpr int kWorkers = 4;

// The stand-in: the preview's bytes name the asset's number i, and the vector
// points at angle i, so a stored vector shows which preview it came from.
// Its raw output is not of unit length: the worker must normalise it.
class StandInEmbedder : public remote::SemanticImageRuntime {
 public:
  // The number is taken from the preview's own bytes, so a worker that mixed up two previews would
  // store a vector at the wrong angle. For "preview of asset 100" the result is 3 * (cos 1, sin
  // 1), about (1.621, 2.524, 0, 0), of length 3. A file without the marker gives an error and not
  // a default vector, so the mistake can't pass as asset 0.
  std::expected<std::vector<float>, std::string> embed_image_file(const std::filesystem::path& image) override {
    std::ifstream in(image, std::ios::binary);
    // The extra parentheses around the first iterator keep this line from being parsed as a
    // function declaration.
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto at = bytes.find("asset ");
    if (at == std::string::npos) return std::unexpected(std::string("stand-in model: not a test preview"));
    // Steps over the six characters of the marker. std::stoi stops at the first character that is
    // not a digit, so whatever follows the number need not be cut off.
    const int i = std::stoi(bytes.substr(at + 6));
    return std::vector<float>{3.0f * std::cos(i * 0.01f), 3.0f * std::sin(i * 0.01f), 0.0f, 0.0f};
  }
  // Must equal both the length of the vector returned above and the "dimensions" in the manifests
  // these tests insert.
  std::size_t dimensions() const override { return 4; }
};

// Gives 64 hex digits that differ for each i: blob_of(7) is 63 zeros and an 8. Adding 1 keeps i =
// 0 from giving all zeros, and the 65th char of the buffer holds the terminator.
std::string blob_of(int i) {
  char text[65];
  std::snprintf(text, sizeof text, "%064x", i + 1);
  return text;
}

// The phases must keep their order: rows and previews are complete before the first worker starts,
// this thread then polls the jobs table, and the workers are joined before their results are read.
// Between the first thread's start and the joins there is no ASSERT, because returning with a
// joinable std::thread would terminate the whole test program.
TEST(RemoteWorkers, FourWorkersFinishEverySemanticJobOnce) {
  ambrisa::testsupport::MigratedDatabase database;
  auto catalog = Catalog::open(database.url());
  ASSERT_TRUE(catalog) << catalog.error().message;
  ServerState state = testing::test_state();
  ASSERT_TRUE((*catalog)->ensure_space(state.space));
  state.catalog = *catalog;
  const auto temp = std::filesystem::temp_directory_path() / ("corbrin-remote-" + Uuid::random_v4().to_string());
  std::filesystem::create_directories(temp / "cache");
  state.library_context = std::make_shared<ambrisa::library::LibraryContext>((*catalog)->pool(), temp / "cache");
  testing::TestServer server(state);

  // The model files whose presence announces the semantic capability; the stand-in stands for what they hold.
  testing::write_stand_in_files(temp / "runtime", testing::kSemanticWorkerFiles);
  const std::string space = state.space.to_string();
  const auto& pool = (*catalog)->pool();
  // This connection serves the test's own thread throughout; the worker threads don't use it.
  auto conn = pool.acquire();
  ASSERT_TRUE(conn);
  const json manifest = {{"dimensions", 4}, {"elementType", "float32"}, {"normalization", "l2"},
                         {"distance", "cosine"}, {"textImageAligned", true}};
  ASSERT_TRUE((*conn)->execute("INSERT INTO model_profiles (model_profile_id, space_id, capability, profile_version, "
                               "manifest) VALUES ($1, $2, 'semantic_embedding', 'v1', $3)",
                               {std::string(remote::kSemanticProfileId), space, ambrisa::db::Json{manifest.dump()}}));
  // Asset ids are random and the final query sets no order, so this map is the way back from a
  // stored row to its number i.
  std::map<std::string, int> asset_number;
  for (int i = 0; i < kJobs; ++i) {
    const std::string asset = Uuid::random_v4().to_string();
    asset_number[asset] = i;
    const json payload = {{"assetId", asset}, {"sourceBlob", blob_of(i)},
                          {"analysisProfiles", {remote::kSemanticProfileId}}};
    const ambrisa::db::Json job_payload{payload.dump()};
    // The order follows the references: the asset row names the blob's hash, and the job's payload
    // names both. The asset id doubles as the deduplication key, so the 200 jobs have 200
    // different keys.
    const std::vector<std::pair<const char*, ambrisa::db::Params>> statements = {
        {"INSERT INTO blobs (blob_hash) VALUES ($1)", {blob_of(i)}},
        {"INSERT INTO assets (asset_id, space_id, original_blob_hash, media_kind) VALUES ($1, $2, $3, 'image')",
         {asset, space, blob_of(i)}},
        {"INSERT INTO jobs (job_id, space_id, kind, deduplication_key, payload) "
         "VALUES (gen_random_uuid(), $1, 'analyze_semantic_asset', $2, $3)",
         {space, asset, job_payload}},
    };
    for (const auto& [sql, params] : statements) {
      auto done = (*conn)->execute(sql, params);
      ASSERT_TRUE(done) << sql << ": " << done.error().message();
    }
    ASSERT_TRUE(testing::store_preview(pool, temp / "cache", asset, blob_of(i),
                                       testing::test_jpeg("preview of asset " + std::to_string(i))));
  }

  // Counts every job that has not succeeded, failed ones included. A query error gives -1, so it
  // is never mistaken for 0: the polling goes on and the later check against 0 can still fail.
  const auto remaining = [&] {
    auto row = (*conn)->query_one("SELECT count(*) AS n FROM jobs WHERE state <> 'succeeded'");
    return row ? *row->get<std::int64_t>("n") : -1;
  };
  // Atomic because this thread sets it while the worker threads read it.
  std::atomic<bool> stop{false};
  // Sized before the threads start, so each worker assigns its own element and needs no lock;
  // growing the vector later could move elements under a running thread.
  std::vector<std::expected<void, ambrisa::tessit::WorkerError>> ends(kWorkers);
  std::vector<std::thread> workers;
  for (int w = 0; w < kWorkers; ++w) {
    // The loop variable is copied, since it changes while the thread starts. The rest is captured
    // by reference and stays alive because the threads are joined within this scope.
    workers.emplace_back([&, w] {
      // The workers share one token and one runtime folder, but each has a fresh id, on which the
      // later count of distinct workers depends.
      const std::map<std::string, std::string> env = {
          {"AMBRISA_REMOTE_API_URL", server.url("/")},
          {"TESSIT_TOKEN", testing::kWorkerToken},
          {"TESSIT_ID", Uuid::random_v4().to_string()},
          {"TESSIT_NAME", "worker " + std::to_string(w)},
          {"AMBRISA_RUNTIME_ROOT", (temp / "runtime").string()},
      };
      remote::RemoteWorkerHooks hooks;
      hooks.env = testing::env_of(env);
      hooks.load_runtimes = [](const remote::RemoteWorkerConfig&, const remote::RemoteCapabilities&) {
        return std::expected<remote::RemoteRuntimes, ambrisa::tessit::WorkerError>(
            remote::RemoteRuntimes{.semantic = std::make_shared<StandInEmbedder>()});
      };
      // The cycle's pause is shortened; the run ends once every job is done.
      hooks.wait_or_interrupt = [&stop](std::chrono::nanoseconds) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // Returning true ends the run, so a worker sees the flag only when it reaches its next
        // pause.
        return stop.load();
      };
      // A folder for each worker keeps the runs from touching one another's temporary files.
      hooks.temp_root = temp / ("tmp" + std::to_string(w));
      ends[w] = remote::run_remote_worker(hooks);
    });
  }
  // The limit turns a stuck job into a failed check instead of a hanging test. The steady clock is
  // unaffected by changes to the system time.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (remaining() != 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Must come before the joins: a worker with no work left keeps cycling until this is set.
  stop = true;
  for (auto& worker : workers) worker.join();
  // The streamed message is evaluated only when the expectation fails, so error() is not called on
  // a run that succeeded.
  for (const auto& end : ends) EXPECT_TRUE(end) << end.error().message();

  EXPECT_EQ(remaining(), 0);
  // The join has no condition, so each job appears once for each worker: 200 jobs and 4 workers
  // give 800 rows. A single job with a second attempt would take 4 off the first count, leaving
  // 796.
  auto attempts = (*conn)->query_one("SELECT count(*) FILTER (WHERE attempt_count = 1) AS once, "
                                     "count(DISTINCT w.worker_id) AS workers FROM jobs, compute_workers w");
  ASSERT_TRUE(attempts);
  EXPECT_EQ(*attempts->get<std::int64_t>("once"), kJobs * kWorkers) << "each job was claimed exactly once";
  EXPECT_EQ(*attempts->get<std::int64_t>("workers"), kWorkers);
  // Joining on the hash as well as the id drops an embedding made from another blob, so the row
  // count falls short of 200. A second matching row for an asset would push it above.
  auto rows = (*conn)->query("SELECT e.asset_id::text AS asset, e.embedding::text AS vector FROM asset_visual_embeddings e "
                             "JOIN assets a ON a.asset_id = e.asset_id AND a.original_blob_hash = e.source_blob_hash");
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->size(), static_cast<std::size_t>(kJobs)) << "one embedding per asset, for its current original";
  for (const auto& row : *rows) {
    // at() throws for an asset the test did not create, where operator[] would quietly give 0.
    const int i = asset_number.at(*row.get<std::string>("asset"));
    std::string text = *row.get<std::string>("vector");
    // The vector arrives as text such as "[0.5,0.8,0,0]"; with brackets and commas turned into
    // spaces, the stream can read the numbers directly.
    for (char& c : text) {
      if (c == '[' || c == ']' || c == ',') c = ' ';
    }
    std::istringstream in(text);
    float x = 0, y = 0;
    in >> x >> y;
    // The expected values lack the factor 3, so an unnormalised vector fails. For i = 100 they are
    // about 0.5403 and 0.8415. Neighbouring angles lie 0.01 apart, far more than the tolerance, so
    // a neighbour's vector fails too.
    EXPECT_NEAR(x, std::cos(i * 0.01f), 1e-5) << "asset " << i;
    EXPECT_NEAR(y, std::sin(i * 0.01f), 1e-5) << "asset " << i;
  }
  std::error_code ignored;
  // The overload with an error code reports a failed removal there instead of throwing, so cleanup
  // can't fail the test.
  std::filesystem::remove_all(temp, ignored);
}

// The preview's size is bounded while it arrives: 1 byte to 32 MiB.
TEST(RemoteWorkers, PreviewSizeBound) {
  // The failure text is compared only for cases that are not accepted.
  struct Case {
    const char* name;
    std::size_t size;
    bool accepted;
    std::string failure;
  };
  // The server keeps the same bound on what it serves: a larger thumbnail, or
  // none, is no current preview and the worker is told 404.
  const std::string not_found = "remote worker connection failed: worker preview failed with HTTP 404 Not Found";
  // 32 * 1024 * 1024 is 33'554'432, so the first two cases lie on either side of the limit.
  const std::vector<Case> cases = {{"exactly 32 MiB", 33'554'432, true, ""},
                                   {"one byte more", 33'554'433, false, not_found},
                                   {"none", 0, false, not_found}};
  for (const Case& c : cases) {
    // Each case gets its own database, folder and server, so the count of one embedding can't
    // include a row from an earlier case.
    ambrisa::testsupport::MigratedDatabase database;
    auto catalog = Catalog::open(database.url());
    ASSERT_TRUE(catalog) << catalog.error().message;
    ServerState state = testing::test_state();
    ASSERT_TRUE((*catalog)->ensure_space(state.space));
    state.catalog = *catalog;
    const auto temp = std::filesystem::temp_directory_path() / ("corbrin-remote-" + Uuid::random_v4().to_string());
    std::filesystem::create_directories(temp / "cache");
    state.library_context = std::make_shared<ambrisa::library::LibraryContext>((*catalog)->pool(), temp / "cache");
    testing::TestServer server(state);
    const std::string space = state.space.to_string();
    const std::string asset = Uuid::random_v4().to_string();
    const json manifest = {{"dimensions", 4}, {"elementType", "float32"}, {"normalization", "l2"},
                           {"distance", "cosine"}, {"textImageAligned", true}};
    const json payload = {{"assetId", asset}, {"sourceBlob", blob_of(7)}, {"analysisProfiles", {remote::kSemanticProfileId}}};
    auto conn = (*catalog)->pool().acquire();
    ASSERT_TRUE(conn);
    const std::vector<std::pair<const char*, ambrisa::db::Params>> statements = {
        {"INSERT INTO model_profiles (model_profile_id, space_id, capability, profile_version, manifest) "
         "VALUES ($1, $2, 'semantic_embedding', 'v1', $3)",
         {std::string(remote::kSemanticProfileId), space, ambrisa::db::Json{manifest.dump()}}},
        {"INSERT INTO blobs (blob_hash) VALUES ($1)", {blob_of(7)}},
        {"INSERT INTO assets (asset_id, space_id, original_blob_hash, media_kind) VALUES ($1, $2, $3, 'image')",
         {asset, space, blob_of(7)}},
        {"INSERT INTO jobs (job_id, space_id, kind, deduplication_key, payload) "
         "VALUES (gen_random_uuid(), $1, 'analyze_semantic_asset', $2, $3)",
         {space, asset, ambrisa::db::Json{payload.dump()}}},
    };
    for (const auto& [sql, params] : statements) ASSERT_TRUE((*conn)->execute(sql, params)) << sql;
    // Size 0 means that no preview is stored at all, not that an empty one is.
    if (c.size > 0) {
      ASSERT_TRUE(testing::store_preview((*catalog)->pool(), temp / "cache", asset, blob_of(7),
                                         testing::test_jpeg("asset 7 ", c.size)));
    }
    testing::write_stand_in_files(temp / "runtime", testing::kSemanticWorkerFiles);
    const std::map<std::string, std::string> env = {{"AMBRISA_REMOTE_API_URL", server.url("")},
                                                    {"TESSIT_TOKEN", testing::kWorkerToken},
                                                    {"TESSIT_ID", Uuid::random_v4().to_string()},
                                                    {"TESSIT_NAME", "bounded"},
                                                    {"AMBRISA_RUNTIME_ROOT", (temp / "runtime").string()}};
    remote::RemoteWorkerHooks hooks;
    hooks.env = testing::env_of(env);
    hooks.load_runtimes = [](const remote::RemoteWorkerConfig&, const remote::RemoteCapabilities&) {
      return std::expected<remote::RemoteRuntimes, ambrisa::tessit::WorkerError>(
          remote::RemoteRuntimes{.semantic = std::make_shared<StandInEmbedder>()});
    };
    int cycles = 0;
    // The first two pauses return false and the third returns true, so a run that finds no more
    // work ends by itself.
    hooks.wait_or_interrupt = [&cycles](std::chrono::nanoseconds) { return ++cycles > 2; };
    hooks.temp_root = temp / "tmp";
    // Runs on this thread and returns when the worker is done, so the checks need no polling.
    const auto end = remote::run_remote_worker(hooks);
    if (c.accepted) {
      EXPECT_TRUE(end) << c.name << ": " << end.error().message();
      auto row = (*conn)->query_one("SELECT count(*) AS n FROM asset_visual_embeddings");
      EXPECT_EQ(*row->get<std::int64_t>("n"), 1) << c.name;
    } else {
      // Must stop here on an unexpected success, because the next line reads error(), which is
      // valid only for a failed run.
      ASSERT_FALSE(end) << c.name;
      EXPECT_EQ(end.error().message(), c.failure) << c.name;
    }
    // is_empty throws when the folder does not exist, so this also requires that the run created
    // it.
    EXPECT_TRUE(std::filesystem::is_empty(temp / "tmp" / "ambrisa-worker")) << c.name << ": no preview is left behind";
    std::error_code ignored;
    std::filesystem::remove_all(temp, ignored);
  }
}

}  // namespace
}  // namespace corbrin

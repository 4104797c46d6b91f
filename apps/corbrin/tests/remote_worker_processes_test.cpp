// Remote workers as processes: a real `corbrin` and worker processes
// running `--remote-watch` on 127.0.0.1, each with the stand-in semantic pack
// in its own runtime root, share a queue of semantic jobs whose previews are
// in the server's thumbnail cache.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "ambrisa/library/thumbnails.hpp"
#include "ambrisa/ml/semantic_contract.hpp"
#include "ambrisa/tessit/analysis_enqueue.hpp"
#include "ambrisa/ml/semantic_siglip2.hpp"
#include "ambrisa/tessit/remote/remote_config.hpp"
#include "ambrisa/testsupport/migrated_database.hpp"
#include "support/face_standins.hpp"
#include "support/semantic_standins.hpp"
#include "test_client.hpp"
#include "worker_test_images.hpp"

namespace corbrin {
namespace {

namespace fs = std::filesystem;
using ambrisa::platform::Uuid;
using nlohmann::json;
using namespace std::chrono_literals;

// Starts a real server and worker programs against a freshly migrated database, then judges them
// by the rows, exit statuses and error output they leave. WorkerProcess owns one spawned worker
// and makes sure it is gone when the object is destroyed. The first test lets several workers
// drain a queue and compares the stored vectors with embeddings computed in the test process; the
// second follows one worker that must stop by itself. In both, the server has to be healthy before
// a worker starts, and it is shut down only after the workers have ended.
constexpr int kJobs = 40;
constexpr int kWorkers = 3;
const std::string kSpace = "0f4d2c9e-6a1b-4c3d-9e8f-7a6b5c4d3e2f";  // the space of server_environment

// Writes i + 1 as 64 hexadecimal digits padded with zeros, so each job has its own hash and the
// number can be turned into the same hash again later: blob_of(9) ends in 0a. The buffer has 65
// bytes to leave room for the terminator.
std::string blob_of(int i) {
  char text[65];
  std::snprintf(text, sizeof text, "%064x", i + 1);
  return text;
}

// A worker process with its standard error in a file; ended by a signal.
class WorkerProcess {
 public:
  // Takes `program` by value because argv needs pointers to writable characters. A failed spawn
  // does not throw; it shows through started().
  WorkerProcess(std::string program, const std::map<std::string, std::string>& env, fs::path err_file)
      : err_file_(std::move(err_file)) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    // Opened in the child under descriptor 2. Truncating means err() never returns text left by an
    // earlier process that used the same path.
    posix_spawn_file_actions_addopen(&actions, 2, err_file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::string mode = "--remote-watch";
    char* argv[] = {program.data(), mode.data(), nullptr};
    // The child receives exactly the entries of `env`; nothing is inherited from the test process,
    // so PATH and TMPDIR have to be passed explicitly.
    std::vector<std::string> env_text;
    for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
    std::vector<char*> envp;
    // The pointers are taken only after env_text is complete. Collecting them while it still grows
    // would leave them dangling after a reallocation.
    for (auto& e : env_text) envp.push_back(e.data());
    // The environment array, like argv, must end with a null pointer.
    envp.push_back(nullptr);
    // posix_spawn reports failure through its return value, and pid_ cannot be relied on then.
    // Setting it to -1 keeps the destructor from signalling anything.
    if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  // Covers tests that return early from a failed ASSERT. The guard matters: pid -1 would address
  // every process the user may signal, and the number of a child already waited for may belong to
  // another process.
  ~WorkerProcess() {
    if (pid_ > 0 && !ended_) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }
  bool started() const { return pid_ > 0; }
  // Waits for the process to end on its own; the wait status, or none after the timeout.
  std::optional<int> wait(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // Polls the child before looking at the clock, so even a timeout of zero checks once.
    for (;;) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        // The child has been reaped by this waitpid, so the destructor must no longer use its pid.
        ended_ = true;
        return status;
      }
      if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      std::this_thread::sleep_for(20ms);
    }
  }
  // With WNOHANG, waitpid returns 0 only while the child exists and has not ended.
  bool running() {
    int status = 0;
    return pid_ > 0 && !ended_ && ::waitpid(pid_, &status, WNOHANG) == 0;
  }
  // Sends SIGTERM and returns the wait status.
  int terminate() {
    int status = 0;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, &status, 0);
    // The waitpid above blocks until the child is gone, so its pid is released from here on.
    ended_ = true;
    return status;
  }
  // Reads the file afresh on each call, so it also works as a failure message while the worker is
  // still writing.
  std::string err() const {
    std::ifstream in(err_file_);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

 private:
  fs::path err_file_;
  pid_t pid_ = -1;
  bool ended_ = false;
};

// Turns a vector's text form into floats by blanking the brackets and commas: "[0.5,-1,2]" becomes
// three numbers separated by spaces. Reading stops at the first piece that is not a number, and
// "[]" gives an empty vector.
std::vector<float> parse_vector(std::string text) {
  for (char& c : text) {
    if (c == '[' || c == ']' || c == ',') c = ' ';
  }
  std::istringstream in(text);
  std::vector<float> out;
  for (float v = 0; in >> v;) out.push_back(v);
  return out;
}

TEST(RemoteWorkerProcesses, ThreeWorkersFinishEverySemanticJobOnce) {
  ambrisa::testsupport::MigratedDatabase database;
  // The random part keeps runs that share the temporary directory apart.
  const fs::path temp = fs::temp_directory_path() / ("corbrin-remote-processes-" + Uuid::random_v4().to_string());
  const fs::path cache = temp / "cache";
  fs::create_directories(cache);

  // One stand-in pack, copied into each worker's runtime root with the other
  // files whose presence announces the semantic capability, and the face
  // weights and libvips program the curation runtime of that file set needs.
  auto pack = ambrisa::ml::testing::make_semantic_standin_root(temp / "pack");
  ASSERT_TRUE(pack) << pack.error();
  for (int w = 0; w < kWorkers; ++w) {
    const fs::path root = temp / ("runtime" + std::to_string(w));
    // Links are copied as links, so the runtime roots go on pointing at the real library instead
    // of each holding a copy.
    fs::copy(pack->root, root, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    for (const char* file : {"mediapipe/libmediapipe.so", "models/face_landmarker.task",
                             "models/face-identity/buffalo-l/w600k_r50.onnx", "onnxruntime/libonnxruntime.so.1"}) {
      // The stand-in pack already links the real ONNX Runtime here: never
      // write through it.
      if (fs::exists(fs::symlink_status(root / file))) continue;
      fs::create_directories((root / file).parent_path());
      std::ofstream(root / file) << "present";
    }
    auto faces = ambrisa::ml::testing::add_face_standins(root);
    ASSERT_TRUE(faces) << faces.error();
    fs::create_directories(root / "libvips/bin");
    std::ofstream(root / "libvips/bin/vips.exe") << "program";
    fs::create_directories(temp / ("tmp" + std::to_string(w)));
  }
  // This embedder lives in the test process and serves twice: it supplies the semantic profile for
  // the catalog and, at the end, the vectors the workers should have produced.
  auto embedder = ambrisa::ml::start_semantic_embedder(pack->root, ambrisa::ml::builtin_visual_embedding_profile_id(),
                                                      pack->pins);
  ASSERT_TRUE(embedder) << embedder.error();
  ASSERT_TRUE(*embedder);

  // The catalog: the space, its semantic profile and the queued jobs with their previews.
  const auto& pool = database.pool();
  auto conn = pool.acquire();
  ASSERT_TRUE(conn);
  ASSERT_TRUE((*conn)->execute("INSERT INTO spaces (space_id) VALUES ($1) ON CONFLICT DO NOTHING", {kSpace}));
  ASSERT_TRUE(ambrisa::tessit::ensure_semantic_model_profile(pool, Uuid::parse(kSpace).value(), **embedder));
  // Leads from the random asset id back to its job number, from which the blob hash and so the
  // preview path can be derived.
  std::map<std::string, int> asset_number;
  for (int i = 0; i < kJobs; ++i) {
    const std::string asset = Uuid::random_v4().to_string();
    asset_number[asset] = i;
    const json payload = {{"assetId", asset}, {"sourceBlob", blob_of(i)},
                          {"analysisProfiles", {ambrisa::tessit::remote::kSemanticProfileId}}};
    // Runs from the blob to the asset that names its hash, and then to the job whose payload names
    // the asset.
    const std::vector<std::pair<const char*, ambrisa::db::Params>> statements = {
        {"INSERT INTO blobs (blob_hash) VALUES ($1)", {blob_of(i)}},
        {"INSERT INTO assets (asset_id, space_id, original_blob_hash, media_kind) VALUES ($1, $2, $3, 'image')",
         {asset, kSpace, blob_of(i)}},
        {"INSERT INTO jobs (job_id, space_id, kind, deduplication_key, payload) "
         "VALUES (gen_random_uuid(), $1, 'analyze_semantic_asset', $2, $3)",
         {kSpace, asset, ambrisa::db::Json{payload.dump()}}},
    };
    for (const auto& [sql, params] : statements) {
      auto done = (*conn)->execute(sql, params);
      ASSERT_TRUE(done) << sql << ": " << done.error().message();
    }
    ASSERT_TRUE(testing::store_preview(pool, cache, asset, blob_of(i),
                                       testing::test_jpeg("preview of asset " + std::to_string(i))));
  }

  auto env = testing::server_environment(database.url(), cache.string());
  // Ties the server's life to its standard input: closing it at the end of the test is the request
  // to shut down.
  env["AMBRISA_HOST_LIFETIME_STDIN"] = "1";
  const std::string api = "http://" + env["AMBRISA_API_BIND"];
  testing::Child server({CORBRIN_BINARY}, env, true);
  const bool up = testing::wait_until_healthy(api);
  ASSERT_TRUE(up) << server.err();

  // Declared after `server`, so when a failed ASSERT leaves the test the workers are destroyed
  // first.
  std::vector<std::unique_ptr<WorkerProcess>> workers;
  for (int w = 0; w < kWorkers; ++w) {
    // Each worker has its own id, runtime root and temporary directory and shares only the server
    // and the token. The requested lease of 60 seconds is longer than the 40-second wait below.
    const std::map<std::string, std::string> worker_env = {
        {"AMBRISA_REMOTE_API_URL", api},
        {"TESSIT_TOKEN", testing::kWorkerToken},
        {"TESSIT_ID", Uuid::random_v4().to_string()},
        {"TESSIT_NAME", "worker " + std::to_string(w)},
        {"AMBRISA_RUNTIME_ROOT", (temp / ("runtime" + std::to_string(w))).string()},
        {"TESSIT_LEASE_SECONDS", "60"},
        {"TMPDIR", (temp / ("tmp" + std::to_string(w))).string()},
        {"PATH", "/usr/bin:/bin"},
    };
    workers.push_back(std::make_unique<WorkerProcess>(REMOTE_STANDIN_WORKER_BINARY, worker_env, temp / ("worker" + std::to_string(w) + ".err")));
    ASSERT_TRUE(workers.back()->started());
  }

  // Expects the query to name its count n. A failed query gives -1, which matches neither loop's
  // end condition nor any expected count, so it ends as a failed test and not as a false success.
  const auto count = [&](const std::string& sql) {
    auto row = (*conn)->query_one(sql);
    return row ? *row->get<std::int64_t>("n") : -1;
  };
  // Both loops share this deadline, so time spent waiting for the jobs is taken from the wait for
  // the embeddings.
  const auto deadline = std::chrono::steady_clock::now() + 40s;
  while (count("SELECT count(*) AS n FROM jobs WHERE state <> 'succeeded'") != 0 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
  }
  // The embeddings are stored by the server's projector once a result is accepted.
  while (count("SELECT count(*) AS n FROM asset_visual_embeddings") < kJobs &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
  }
  // Has to come before the signals are sent: afterwards, a worker that ended early could not be
  // told from one that was stopped here.
  for (int w = 0; w < kWorkers; ++w) {
    EXPECT_TRUE(workers[w]->running()) << "worker " << w << " ended early: " << workers[w]->err();
  }
  for (int w = 0; w < kWorkers; ++w) {
    const int status = workers[w]->terminate();
    // The worker must die from the signal itself; a normal exit, even with status 0, does not
    // pass.
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << "worker " << w << ": " << workers[w]->err();
    // The refusal test below shows that a worker's fatal error begins with this prefix, so its
    // absence means none was reported.
    EXPECT_EQ(workers[w]->err().find("tessit: "), std::string::npos) << workers[w]->err();
  }

  // Both conditions count together: if one of the 40 jobs succeeded only on its second attempt,
  // the result would be 39.
  EXPECT_EQ(count("SELECT count(*) AS n FROM jobs WHERE state = 'succeeded' AND attempt_count = 1"), kJobs)
      << "every job finished, each claimed exactly once";
  EXPECT_EQ(count("SELECT count(*) AS n FROM jobs WHERE state = 'running'"), 0);
  EXPECT_EQ(count("SELECT count(*) AS n FROM compute_workers"), kWorkers);
  // The join drops embeddings whose source hash is not the asset's present original, so a vector
  // made from another blob lowers the row count.
  auto rows = (*conn)->query(
      "SELECT e.asset_id::text AS asset, e.embedding::text AS vector FROM asset_visual_embeddings e "
      "JOIN assets a ON a.asset_id = e.asset_id AND a.original_blob_hash = e.source_blob_hash");
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->size(), static_cast<std::size_t>(kJobs)) << "one embedding per asset, for its current original";
  // Each stored vector is the stand-in model's embedding of that asset's preview.
  for (const auto& row : *rows) {
    const std::string asset = *row.get<std::string>("asset");
    const auto preview = ambrisa::library::thumbnail_cache_path(cache, blob_of(asset_number.at(asset)),
                                                                ambrisa::library::ThumbnailTier::Preview);
    std::ifstream in(preview, std::ios::binary);
    const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto expected = (*embedder)->embed_image_bytes(bytes);
    ASSERT_TRUE(expected) << expected.error().message();
    const auto stored = parse_vector(*row.get<std::string>("vector"));
    // Must stop the test on a mismatch, because the loop below indexes both vectors by the stored
    // size.
    ASSERT_EQ(stored.size(), expected->vector.size());
    // For vectors of length 1 the dot product is 1 only if they point the same way: (0.6, 0.8)
    // with itself gives 0.36 + 0.64. The tolerance leaves room for float rounding and the trip
    // through text.
    double dot = 0;
    for (std::size_t k = 0; k < stored.size(); ++k) dot += static_cast<double>(stored[k]) * expected->vector[k];
    EXPECT_NEAR(dot, 1.0, 1e-4) << "asset " << asset_number.at(asset);
  }

  // The server must take the closed input as an orderly stop and exit with status 0 within ten
  // seconds.
  server.close_stdin();
  EXPECT_EQ(server.wait(10s), std::optional<int>(0)) << server.err();
  // With an error code, remove_all reports a failed cleanup without throwing, so leftovers do not
  // fail the test.
  std::error_code ignored;
  fs::remove_all(temp, ignored);
}

// The tessit program itself accepts only the built-in semantic pack digests:
// with the stand-in pack it registers, then ends at the runtime bring-up with
// the model layer's reason on one line, and is not retried.
TEST(RemoteWorkerProcesses, TheProgramRefusesAPackWithOtherDigestsAfterRegistering) {
  ambrisa::testsupport::MigratedDatabase database;
  const fs::path temp = fs::temp_directory_path() / ("corbrin-remote-refusal-" + Uuid::random_v4().to_string());
  fs::create_directories(temp / "cache");
  fs::create_directories(temp / "tmp");
  // With a single worker the pack itself serves as the runtime root, so nothing is copied.
  auto pack = ambrisa::ml::testing::make_semantic_standin_root(temp / "runtime");
  ASSERT_TRUE(pack) << pack.error();
  for (const char* file : {"mediapipe/libmediapipe.so", "models/face_landmarker.task",
                           "models/face-identity/buffalo-l/w600k_r50.onnx", "onnxruntime/libonnxruntime.so.1"}) {
    if (fs::exists(fs::symlink_status(pack->root / file))) continue;  // the linked real library
    fs::create_directories((pack->root / file).parent_path());
    std::ofstream(pack->root / file) << "present";
  }
  auto env = testing::server_environment(database.url(), (temp / "cache").string());
  env["AMBRISA_HOST_LIFETIME_STDIN"] = "1";
  const std::string api = "http://" + env["AMBRISA_API_BIND"];
  testing::Child server({CORBRIN_BINARY}, env, true);
  const bool up = testing::wait_until_healthy(api);
  ASSERT_TRUE(up) << server.err();

  const std::string id = Uuid::random_v4().to_string();
  WorkerProcess worker(TESSIT_BINARY,
                       {{"AMBRISA_REMOTE_API_URL", api},
                        {"TESSIT_TOKEN", testing::kWorkerToken},
                        {"TESSIT_ID", id},
                        {"TESSIT_NAME", "refused"},
                        {"AMBRISA_RUNTIME_ROOT", pack->root.string()},
                        {"TMPDIR", (temp / "tmp").string()},
                        {"PATH", "/usr/bin:/bin"}},
                       temp / "worker.err");
  ASSERT_TRUE(worker.started());
  // Waits without sending a signal, since the point is that the worker ends by itself. No value
  // after 20 seconds means it is still running, for example because it keeps retrying.
  const auto status = worker.wait(20s);
  ASSERT_TRUE(status) << "the worker is still running: " << worker.err();
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << worker.err();
  const std::string err = worker.err();
  EXPECT_TRUE(err.starts_with("tessit: invalid PC ML runtime: ")) << err;
  // The first newline must also be the last character. Empty output would satisfy this too,
  // because npos equals 0 - 1 in size_t, so the prefix check above is needed with it.
  EXPECT_EQ(err.find('\n'), err.size() - 1) << "one line: " << err;
  // The token is in the worker's environment and must not reach its error output.
  EXPECT_EQ(err.find(testing::kWorkerToken), std::string::npos);
  auto conn = database.pool().acquire();
  ASSERT_TRUE(conn);
  // The row under this worker's id proves the order: registration had reached the server before
  // the model files were refused.
  auto row = (*conn)->query_one("SELECT count(*) AS n FROM compute_workers WHERE worker_id = $1", {id});
  ASSERT_TRUE(row);
  EXPECT_EQ(*row->get<std::int64_t>("n"), 1) << "registered before the runtimes were brought up";

  server.close_stdin();
  EXPECT_EQ(server.wait(10s), std::optional<int>(0)) << server.err();
  std::error_code ignored;
  fs::remove_all(temp, ignored);
}

}  // namespace
}  // namespace corbrin

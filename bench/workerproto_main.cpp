// Round trips of remote workers (claim, preview, semantic result) per second,
// and claim latency, through an in-process corbrin server on 127.0.0.1.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "ambrisa/library/context.hpp"
#include "ambrisa/tessit/remote/http_client.hpp"
#include "startup/catalog.hpp"
#include "db_support.hpp"
#include "http/http_server.hpp"
#include "startup/runtime.hpp"
#include "http/service.hpp"

namespace {

using namespace corbrin;
using ambrisa::platform::Uuid;
using ambrisa::tessit::remote::RemoteHttpClient;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

// The server state and each client get this same token; if the two differed, the workers' requests
// would not carry the token the server was given.
const std::string kToken = "bench-worker-token-0123456789abcdefghijkl";
// One id ties four places together: the model_profiles row, each job's analysisProfiles, the
// worker's registration and the posted result. Change it only here so that they keep agreeing.
const char* kProfile = "85e36577-709f-4be5-9d44-6eb3a36f86bc";

// Flushes after each figure, so a finished one reaches a pipe or log even while a later, longer
// run is still going.
void figure(const std::string& name, double value, const char* unit) {
  std::printf("BENCH workerproto.%s %.3f %s\n", name.c_str(), value, unit);
  std::fflush(stdout);
}

// Members are destroyed in reverse order, so scratch, whose database the catalog connects to, goes
// last; keep it declared first.
struct Bench {
  std::unique_ptr<ambrisa::bench::ScratchCatalog> scratch;
  std::shared_ptr<Catalog> catalog;
  std::unique_ptr<Runtime> runtime;
  std::unique_ptr<HttpServer> server;
  std::string base;
  Uuid space;
  std::filesystem::path preview;

  // Takes a pooled connection for each call, so consecutive calls may run on different connections
  // and share no transaction. False means no connection or a failed statement; only the latter
  // prints its message.
  bool sql(const std::string& text, const ambrisa::db::Params& params = {}) {
    auto conn = catalog->pool().acquire();
    if (!conn) return false;
    auto done = (*conn)->execute(text, params);
    if (!done) std::cerr << "bench_workerproto: " << done.error().message() << "\n";
    return done.has_value();
  }
};

// Builds the parts in dependency order: database, catalog and space, cache folder, runtime,
// service, then the listening server. The profile row comes last because it needs the space, and
// no worker registers before this returns.
bool start(Bench& b) {
  b.scratch = std::make_unique<ambrisa::bench::ScratchCatalog>("bench_workerproto");
  auto catalog = Catalog::open(b.scratch->url());
  if (!catalog) return false;
  b.catalog = *catalog;
  b.space = *Uuid::parse("0f4d2c9e-6a1b-4c3d-9e8f-7a6b5c4d3e2f");
  if (!b.catalog->ensure_space(b.space)) return false;
  ServerState state;
  state.database_url = b.scratch->url();
  state.api_token = "bench-api-token-0123456789abcdefghijklmnop";
  state.worker_token = kToken;
  state.runtime_root = "/nonexistent-runtime";
  state.space = b.space;
  state.catalog = b.catalog;
  // The random suffix keeps concurrent or repeated runs out of each other's folder.
  const auto cache = std::filesystem::temp_directory_path() / ("bench-workerproto-" + Uuid::random_v4().to_string());
  std::filesystem::create_directories(cache);
  b.preview = cache / "preview.jpg";
  // The length must equal the byte_length of 40000 that fill() records for each thumbnail row. The
  // temporary stream closes at the end of this statement, so the file is complete before a request
  // can read it.
  std::ofstream(b.preview, std::ios::binary) << std::string(40'000, '\x7f');
  state.library_context = std::make_shared<ambrisa::library::LibraryContext>(b.catalog->pool(), cache);
  b.runtime = std::move(*Runtime::create());
  auto service = std::make_shared<const Service>(std::vector<std::string>{}, std::move(state), b.runtime->blocking());
  b.server = std::make_unique<HttpServer>(b.runtime->io(), service);
  // Port 0 lets the system pick a free port; bind answers the one chosen, from which the base URL
  // is built.
  auto port = b.server->bind(SocketAddress{"127.0.0.1", 0, false});
  if (!port) return false;
  b.server->start(nullptr);
  b.base = "http://127.0.0.1:" + std::to_string(*port);
  // The dimensions must match the embedding that work() posts: four values of 0.5, whose length is
  // sqrt(4 * 0.25) = 1, as l2 normalization asks.
  const json manifest = {{"dimensions", 4}, {"elementType", "float32"}, {"normalization", "l2"},
                         {"distance", "cosine"}, {"textImageAligned", true}};
  return b.sql("INSERT INTO model_profiles (model_profile_id, space_id, capability, profile_version, manifest) "
               "VALUES ($1, $2, 'semantic_embedding', 'v1', $3)",
               {std::string(kProfile), b.space, ambrisa::db::Json{manifest.dump()}});
}

// `count` assets with a current preview and one queued semantic job each.
bool fill(Bench& b, int count) {
  // Rows that refer to others are deleted before the rows they name, and the first failure stops
  // the chain. Each hash is the row number in hexadecimal padded to 64 digits, so 255 becomes 62
  // zeros and "ff". With a count of 0 the series is empty, which leaves an empty queue and still
  // succeeds. Every asset shares the one preview file.
  return b.sql("DELETE FROM jobs") && b.sql("DELETE FROM asset_visual_embeddings") && b.sql("DELETE FROM thumbnail_artifacts") &&
         b.sql("DELETE FROM assets") && b.sql("DELETE FROM blobs") &&
         b.sql("INSERT INTO blobs (blob_hash) SELECT lpad(to_hex(i), 64, '0') FROM generate_series(1, $1) i", {count}) &&
         b.sql("INSERT INTO assets (asset_id, space_id, original_blob_hash, media_kind) "
               "SELECT gen_random_uuid(), $1, blob_hash, 'image' FROM blobs", {b.space}) &&
         b.sql("INSERT INTO thumbnail_artifacts (asset_id, tier, cache_path, byte_length, source_blob_hash) "
               "SELECT asset_id, 'preview', $1, 40000, original_blob_hash FROM assets", {b.preview.string()}) &&
         b.sql("INSERT INTO jobs (job_id, space_id, kind, deduplication_key, payload) "
               "SELECT gen_random_uuid(), space_id, 'analyze_semantic_asset', asset_id::text, "
               "jsonb_build_object('assetId', asset_id::text, 'sourceBlob', original_blob_hash, "
               "'analysisProfiles', jsonb_build_array($1::text)) FROM assets", {std::string(kProfile)});
}

// Draws a fresh id for each call, so parallel workers never claim under the same identity.
std::optional<Uuid> register_worker(Bench& b, RemoteHttpClient& client) {
  const Uuid id = Uuid::random_v4();
  const json body = {{"workerId", id.to_string()}, {"displayName", "bench"}, {"platform", "linux"},
                     {"architecture", "x86_64"}, {"capabilities", {"semantic_embedding"}},
                     {"modelProfileIds", {kProfile}}, {"leaseSeconds", 300}};
  auto reply = client.post_json(b.base + "/tessit/v1/register", body.dump());
  if (!reply || reply->status != 200) return std::nullopt;
  return id;
}

// One worker: claims until the queue is empty; the number of finished round trips.
int work(Bench& b) {
  auto client = RemoteHttpClient::create(kToken);
  if (!client) return 0;
  const auto id = register_worker(b, *client);
  if (!id) return 0;
  const json claim = {{"workerId", id->to_string()}, {"leaseSeconds", 300}};
  int done = 0;
  for (;;) {
    auto reply = client->post_json(b.base + "/tessit/v1/jobs/claim", claim.dump());
    if (!reply || reply->status != 200) return done;
    // Parsing without exceptions turns a malformed body into a discarded value, which the object
    // test below rejects, ending the loop.
    const json envelope = json::parse(reply->body, nullptr, false);
    if (!envelope.is_object() || envelope["job"].is_null()) return done;
    const std::string job = envelope["job"]["job_id"];
    const json& payload = envelope["job"]["payload"];
    auto preview = client->get(b.base + "/tessit/v1/jobs/" + job + "/preview/" + id->to_string(), 33'554'432);
    if (!preview || preview->status != 200) return done;
    // The asset and source hash are echoed from the claimed payload, so the result names the same
    // original the job was queued for.
    const json result = {{"workerId", id->to_string()}, {"jobId", job}, {"assetId", payload["assetId"]},
                         {"modelProfileId", kProfile}, {"sourceBlob", payload["sourceBlob"]},
                         {"embedding", {0.5, 0.5, 0.5, 0.5}}};
    auto posted = client->post_json(b.base + "/tessit/v1/jobs/semantic-result", result.dump());
    if (!posted || posted->status != 200) return done;
    // Counted only after claim, preview and result have each answered 200; a job that breaks off
    // midway adds nothing.
    ++done;
  }
}

void round_trips(Bench& b, int workers, int jobs) {
  if (!fill(b, jobs)) return;
  std::atomic<int> total{0};
  // Filling the tables is outside the measured time; thread start, client creation and
  // registration are inside it.
  const auto begin = Clock::now();
  std::vector<std::thread> threads;
  for (int i = 0; i < workers; ++i) threads.emplace_back([&] { total += work(b); });
  for (auto& t : threads) t.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
  // A shortfall is reported but the rate is still printed, computed from finished jobs: 10,000 in
  // 5 s gives 2000.
  if (total != jobs) std::cerr << "bench_workerproto: " << total << " of " << jobs << " jobs finished\n";
  figure("round_trips_per_s_" + std::to_string(workers) + "_workers", total / seconds, "1/s");
}

// Times claims alone from a single worker and never finishes the claimed jobs, so their number
// grows during the run while the unclaimed queue shrinks.
void claim_latency(Bench& b, int queued, const std::string& label) {
  if (!fill(b, queued)) return;
  auto client = RemoteHttpClient::create(kToken);
  if (!client) return;
  const auto id = register_worker(b, *client);
  if (!id) return;
  const json claim = {{"workerId", id->to_string()}, {"leaseSeconds", 300}};
  std::vector<double> ms;
  for (int i = 0; i < 500; ++i) {
    const auto begin = Clock::now();
    auto reply = client->post_json(b.base + "/tessit/v1/jobs/claim", claim.dump());
    // The sample is taken before the status check, but a failed claim returns without printing, so
    // no percentile includes one. With 500 samples, the 99th percentile rests on roughly the five
    // slowest.
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - begin).count());
    if (!reply || reply->status != 200) return;
  }
  figure("claim_p50_" + label, ambrisa::bench::percentile(ms, 0.50), "ms");
  figure("claim_p99_" + label, ambrisa::bench::percentile(ms, 0.99), "ms");
}

}  // namespace

int main() {
  Bench b;
  if (!start(b)) {
    std::cerr << "bench_workerproto: the server could not be started\n";
    return 1;
  }
  // Each call refills the tables, so no round inherits jobs from the one before.
  for (const int workers : {1, 8, 32}) round_trips(b, workers, 10'000);
  claim_latency(b, 0, "empty");
  claim_latency(b, 100'000, "100k");
  // The server runs on the runtime's io and its service on the blocking pool, so it must go before
  // the runtime. The folder is removed once they are gone, and the error code keeps a failed
  // removal from throwing.
  b.server.reset();
  b.runtime.reset();
  b.catalog.reset();
  std::error_code ignored;
  std::filesystem::remove_all(b.preview.parent_path(), ignored);
  return 0;
}

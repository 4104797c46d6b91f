// The job queue: claim latency under 14 concurrent claimers at several queue
// depths, claim+complete cycles over 16 connections, and enqueue throughput,
// each beside its bare statements run by pgbench on the same catalog.
#include "ambrisa/db/enqueue.hpp"
#include "ambrisa/db/jobs.hpp"
#include "ambrisa/db/spaces.hpp"
#include "ambrisa/platform/process.hpp"
#include "db_support.hpp"

#include <unistd.h>

#include <fstream>
#include <iterator>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace ambrisa::bench {
namespace {

using db::Uuid;

template <class T>
T must(std::expected<T, db::DbError> value) {
  if (!value) throw std::runtime_error(value.error().message());
  return std::move(*value);
}

void must(std::expected<void, db::DbError> done) {
  if (!done) throw std::runtime_error(done.error().message());
}

// The ages of a filled queue.
enum class QueueAge {
  Mixed,  // spread over ten minutes: past and inside both promotion ages
  Young,  // all live, queued in the last minute, as a fresh scan leaves them
};

void fill_queue(const db::Pool& pool, const Uuid& space, int count, QueueAge age = QueueAge::Mixed) {
  auto conn = must(pool.acquire());
  must(conn->execute("DELETE FROM jobs"));
  // A mix of kinds and queue classes so the ordering has work to do, queued
  // in the order of their creation times as producers queue them.
  const bool young = age == QueueAge::Young;
  must(conn->execute(
      "INSERT INTO jobs (job_id, space_id, kind, deduplication_key, payload, created_at, available_at) "
      "SELECT gen_random_uuid(), $1, (ARRAY['hash_asset', 'extract_metadata', 'generate_thumbnail', 'import_scan'])[1 + n % 4], "
      "'k' || n, jsonb_build_object('queueClass', CASE WHEN n % 3 = 0 AND NOT $4 THEN 'backfill' ELSE 'live' END, "
      "'priorityEpoch', n % 7, 'assetId', gen_random_uuid()::text), "
      "now() - make_interval(secs => ($2 - n) * $3 / $2::double precision), "
      "now() - make_interval(secs => ($2 - n) * $3 / $2::double precision) "
      "FROM generate_series(1, $2) n",
      {space, std::int32_t{count}, std::int32_t{young ? 60 : 600}, young}));
  // The rows of the last fill are gone from the indexes too, as a queue that
  // lives long is vacuumed: each figure reads only the rows of its own depth.
  must(conn->execute("VACUUM ANALYZE jobs"));
}

// The bare statements of the reference.
// The bare statements of the reference. The claim answers one row, its
// job_id NULL when no row could be taken.
constexpr const char* kBareClaim =
    "WITH claimed AS (UPDATE jobs SET state = 'running', lease_owner = gen_random_uuid(), lease_expires_at = now() + "
    "interval '60 seconds', attempt_count = attempt_count + 1 WHERE job_id = (SELECT job_id FROM jobs WHERE state = "
    "'queued' AND available_at <= now() ORDER BY available_at, created_at FOR UPDATE SKIP LOCKED LIMIT 1) RETURNING "
    "job_id) SELECT (SELECT job_id::text FROM claimed) AS job_id \\gset\n";
constexpr const char* kBareComplete =
    "UPDATE jobs SET state = 'succeeded', completed_at = now(), lease_owner = NULL, lease_expires_at = NULL WHERE "
    "job_id = NULLIF(:job_id, '')::uuid;\n";

struct PgbenchFigures {
  double tps = 0;
  double latency_ms = 0;
  double first_statement_ms = 0;  // the script's first statement alone, on average
};

// Runs one pgbench script (prepared statements, like ours) against the
// catalog, for `seconds`, or for `transactions` per client when given (so
// that a queue is not emptied during the run); its transactions per second,
// average latency, and the first statement's average latency.
PgbenchFigures pgbench(const std::string& url, const std::string& script, int clients, int seconds,
                       const std::vector<std::string>& defines = {}, int transactions = 0) {
  const std::string path = "/tmp/ambrisa-bench-pgbench-" + std::to_string(::getpid()) + ".sql";
  std::ofstream(path) << script;
  ambrisa::platform::ProcessRequest request;
  request.program = "/usr/lib/postgresql/15/bin/pgbench";
  request.args = {"-n", "-r", "-M", "prepared", "-c", std::to_string(clients), "-j", std::to_string(clients)};
  request.args.push_back(transactions > 0 ? "-t" : "-T");
  request.args.push_back(std::to_string(transactions > 0 ? transactions : seconds));
  request.args.push_back("-f");
  request.args.push_back(path);
  for (const auto& define : defines) {
    request.args.push_back("-D");
    request.args.push_back(define);
  }
  request.args.push_back(url);
  request.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds + 60);
  auto result = ambrisa::platform::run_process(request);
  std::remove(path.c_str());
  if (!result || result->exit_code != 0) {
    throw std::runtime_error("pgbench failed: " + (result ? result->stderr_bytes : result.error().message));
  }
  PgbenchFigures out;
  const std::string& text = result->stdout_bytes;
  if (auto at = text.find("latency average = "); at != std::string::npos) out.latency_ms = std::stod(text.substr(at + 18));
  if (auto at = text.find("tps = "); at != std::string::npos) out.tps = std::stod(text.substr(at + 6));
  // After "statement latencies in milliseconds": one line per statement, its average first.
  if (auto at = text.find("statement latencies in milliseconds"); at != std::string::npos) {
    if (auto line = text.find('\n', at); line != std::string::npos) out.first_statement_ms = std::stod(text.substr(line + 1));
  }
  return out;
}

db::ClaimOptions claimer(const Uuid& space) {
  db::ClaimOptions o;
  o.lease_owner = Uuid::random_v4();
  o.space_id = space;
  o.allow_curation = o.allow_semantic = o.allow_pet = o.allow_ocr = true;
  return o;
}

// With AMBRISA_BENCH_QUEUE_PLAN set: the plans (EXPLAIN ANALYZE with buffers,
// logged by auto_explain into the cluster's log, copied to standard error) of
// one claim and one enqueue at the queue depth just filled.
void print_plans(const db::Pool& pool, const Uuid& space, const std::string& label) {
  if (std::getenv("AMBRISA_BENCH_QUEUE_PLAN") == nullptr) return;
  auto conn = must(pool.acquire());
  auto folder = must(conn->query_one("SELECT current_setting('data_directory') AS dir"));
  const std::string log = must(folder.get<std::string>("dir")) + "/postgres.log";
  std::ifstream before(log, std::ios::ate | std::ios::binary);
  const std::streamoff start = before ? static_cast<std::streamoff>(before.tellg()) : 0;
  must(conn->execute_script("LOAD 'auto_explain'; SET auto_explain.log_min_duration = 0; "
                            "SET auto_explain.log_analyze = on; SET auto_explain.log_buffers = on; "
                            "SET auto_explain.log_nested_statements = on"));
  auto job = must(db::claim_next_job(*conn, claimer(space)));
  if (job) must(db::finish_job(*conn, *job));
  must(db::ensure_space_on(*conn, space));
  must(db::ensure_space_on(*conn, space));
  must(conn->query("INSERT INTO jobs (job_id, space_id, kind, deduplication_key, payload) VALUES ($1, $2, $3, $4, $5) "
                   "ON CONFLICT (space_id, kind, deduplication_key) WHERE state IN ('queued', 'running') DO NOTHING "
                   "RETURNING job_id",
                   {Uuid::random_v4(), space, std::string("hash_asset"), "plan-" + label, db::Json{"{}"}}));
  conn.close();  // the session's settings go with it
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  std::ifstream after(log, std::ios::binary);
  after.seekg(start);
  std::fprintf(stderr, "bench: plans of a claim, a finish, two space checks and an insert at %s queued:\n%s\n",
               label.c_str(), std::string(std::istreambuf_iterator<char>(after), {}).c_str());
}

// Claim latencies of `claimers` connections claiming and finishing at once.
std::vector<double> claim_samples(const db::Pool& pool, const Uuid& space, int claimers, int per_claimer) {
  std::vector<std::vector<double>> samples(claimers);
  std::vector<std::thread> threads;
  for (int t = 0; t < claimers; ++t) {
    threads.emplace_back([&, t] {
      auto conn = must(pool.acquire());
      const db::ClaimOptions options = claimer(space);
      for (int i = 0; i < per_claimer; ++i) {
        const auto start = std::chrono::steady_clock::now();
        auto job = must(db::claim_next_job(*conn, options));
        samples[t].push_back(millis_since(start));
        if (job) must(db::finish_job(*conn, *job));
      }
    });
  }
  for (auto& thread : threads) thread.join();
  std::vector<double> all;
  for (auto& s : samples) all.insert(all.end(), s.begin(), s.end());
  return all;
}

// The claim at one depth: one claimer beside one pgbench client (the
// reference), and 14 claimers at once (as many as a worker's lanes) beside
// 14 pgbench clients, each on a freshly filled queue.
void claim_latency(const db::Pool& pool, const std::string& url, const Uuid& space, int depth, const std::string& label,
                   QueueAge age = QueueAge::Mixed) {
  constexpr int kClaimers = 14;
  const int per_claimer = depth >= 1'000'000 ? 10 : 60;
  fill_queue(pool, space, depth, age);
  const double single = percentile(claim_samples(pool, space, 1, per_claimer * 4), 0.5);
  fill_queue(pool, space, depth, age);
  const auto all = claim_samples(pool, space, kClaimers, per_claimer);
  const double p50 = percentile(all, 0.5);
  figure("claim_p50_" + label, p50, "ms");
  figure("claim_p99_" + label, percentile(all, 0.99), "ms");
  figure("claim_p50_one_claimer_" + label, single, "ms");
  fill_queue(pool, space, depth, age);
  const auto bare = pgbench(url, kBareClaim, 1, 3);
  figure("bare_claim_" + label, bare.latency_ms, "ms");
  figure("claim_p50_one_claimer_" + label + "_ratio", single / bare.latency_ms, "x");
  fill_queue(pool, space, depth, age);
  // The same shape as ours: each client claims and finishes its job, the
  // claim statement's own latency compared; as many claims as ours.
  const auto bare_many = pgbench(url, std::string(kBareClaim) + kBareComplete, kClaimers, 0, {}, per_claimer);
  figure("bare_claim_14_clients_" + label, bare_many.first_statement_ms, "ms");
  figure("claim_p50_" + label + "_ratio", p50 / bare_many.first_statement_ms, "x");
  print_plans(pool, space, label);
}

void claim_complete_cycles(const db::Pool& pool, const std::string& url, const Uuid& space) {
  fill_queue(pool, space, 20'000);
  constexpr int kConnections = 16;
  std::atomic<long> cycles{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  const auto start = std::chrono::steady_clock::now();
  for (int t = 0; t < kConnections; ++t) {
    threads.emplace_back([&] {
      auto conn = must(pool.acquire());
      const db::ClaimOptions options = claimer(space);
      while (!stop) {
        auto job = must(db::claim_next_job(*conn, options));
        if (!job) break;
        must(db::finish_job(*conn, *job));
        ++cycles;
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::seconds(5));
  stop = true;
  for (auto& thread : threads) thread.join();
  const double rate = static_cast<double>(cycles) / (millis_since(start) / 1000.0);
  figure("claim_complete_cycles_16_connections", rate, "per_s");
  fill_queue(pool, space, 20'000);
  // A fixed count that leaves the queue half full: cycles on an emptied queue
  // would be empty claims, far cheaper than real ones.
  const auto bare = pgbench(url, std::string(kBareClaim) + kBareComplete, kConnections, 0, {}, 10'000 / kConnections);
  figure("bare_claim_complete_cycles_16_connections", bare.tps, "per_s");
  figure("claim_complete_cycles_16_connections_ratio", rate / bare.tps, "x");
}

// Jobs per second that 8 producers enqueue with distinct keys.
double enqueue_rate(const db::Pool& pool, const Uuid& space, db::JobKind kind, const std::string& prefix) {
  constexpr int kProducers = 8;
  constexpr int kPerProducer = 1000;
  std::vector<std::thread> threads;
  const auto start = std::chrono::steady_clock::now();
  for (int p = 0; p < kProducers; ++p) {
    threads.emplace_back([&, p] {
      for (int i = 0; i < kPerProducer; ++i) {
        must(db::enqueue_job(pool, space, kind, prefix + std::to_string(p) + "-" + std::to_string(i),
                             db::Json{R"({"sourceRevision":"r"})"}));
      }
    });
  }
  for (auto& thread : threads) thread.join();
  return kProducers * kPerProducer / (millis_since(start) / 1000.0);
}

// A space with a source of `count` assets, as a scan leaves it: every enqueue
// used to top up all their memberships again.
void add_assets(const db::Pool& pool, const Uuid& space, int count) {
  auto conn = must(pool.acquire());
  const Uuid source = Uuid::random_v4();
  must(conn->execute("INSERT INTO managed_libraries (library_id, space_id, root_path) VALUES ($1, $2, '/bench')",
                     {source, space}));
  must(conn->execute("INSERT INTO library_source_bindings (space_id, library_id, source_id) SELECT $1, library_id, $2 "
                     "FROM zevir_libraries WHERE space_id = $1 AND is_system",
                     {space, source}));
  must(conn->execute("INSERT INTO blobs (blob_hash) SELECT lpad(to_hex(n), 64, '0') FROM generate_series(1, $1) n",
                     {std::int32_t{count}}));
  must(conn->execute("INSERT INTO assets (asset_id, space_id, original_blob_hash, media_kind, timeline_at) "
                     "SELECT md5('a' || n)::uuid, $1, lpad(to_hex(n), 64, '0'), 'image', now() FROM generate_series(1, $2) n",
                     {space, std::int32_t{count}}));
  must(conn->execute("INSERT INTO library_files (library_id, relative_path, observed_byte_length, "
                     "observed_modified_unix_nanos) SELECT $1, 'f' || n || '.jpg', 1, 1 FROM generate_series(1, $2) n",
                     {source, std::int32_t{count}}));
  must(conn->execute("INSERT INTO asset_sources (library_id, relative_path, asset_id) "
                     "SELECT $1, 'f' || n || '.jpg', md5('a' || n)::uuid FROM generate_series(1, $2) n",
                     {source, std::int32_t{count}}));
  must(conn->execute("ANALYZE"));
}

// The pool's own cost: 8 clients each taking a pooled connection and running
// one prepared statement on it, beside pgbench clients running the same
// statement on connections of their own (no pool, no check).
void pooled_statement_rate(const db::Pool& pool, const std::string& url) {
  constexpr int kClients = 8;
  constexpr int kPerClient = 4000;
  std::vector<std::thread> threads;
  const auto start = std::chrono::steady_clock::now();
  for (int c = 0; c < kClients; ++c) {
    threads.emplace_back([&] {
      for (int i = 0; i < kPerClient; ++i) must(must(pool.acquire())->query_prepared("SELECT 1"));
    });
  }
  for (auto& thread : threads) thread.join();
  const double rate = kClients * kPerClient / (millis_since(start) / 1000.0);
  const auto bare = pgbench(url, "SELECT 1;\n", kClients, 3);
  figure("pooled_statement_8_clients", rate, "per_s");
  figure("bare_statement_8_clients", bare.tps, "per_s");
  figure("pooled_statement_8_clients_ratio", rate / bare.tps, "x");
}

void enqueue_throughput(const db::Pool& pool, const std::string& url, const Uuid& space) {
  constexpr int kProducers = 8;
  const double rate = enqueue_rate(pool, space, db::JobKind::HashAsset, "plain");
  figure("enqueue_8_producers", rate, "per_s");
  const double policy = enqueue_rate(pool, space, db::JobKind::GenerateThumbnail, "policy");
  figure("enqueue_policy_8_producers", policy, "per_s");
  add_assets(pool, space, 20'000);
  const double with_assets = enqueue_rate(pool, space, db::JobKind::HashAsset, "assets");
  figure("enqueue_8_producers_20k_assets", with_assets, "per_s");
  const auto bare = pgbench(url,
                            "INSERT INTO jobs (job_id, space_id, kind, deduplication_key, payload) VALUES "
                            "(gen_random_uuid(), :space, 'hash_asset', 'bare-' || gen_random_uuid(), '{}') ON CONFLICT "
                            "(space_id, kind, deduplication_key) WHERE state IN ('queued', 'running') DO NOTHING "
                            "RETURNING job_id;\n",
                            kProducers, 3, {"space=" + space.to_string()});
  figure("bare_enqueue_8_producers", bare.tps, "per_s");
  figure("enqueue_8_producers_ratio", rate / bare.tps, "x");
  figure("enqueue_policy_8_producers_ratio", policy / bare.tps, "x");
  figure("enqueue_8_producers_20k_assets_ratio", with_assets / bare.tps, "x");
}

}  // namespace

void bench_queue() {
  ScratchCatalog catalog("queue");
  db::PoolOptions options;
  auto pool = must(db::open_database(catalog.url(), db::OpenOptions{options, nullptr}));
  const Uuid space = Uuid::random_v4();
  must(db::ensure_space(pool, space));
  pooled_statement_rate(pool, catalog.url());
  enqueue_throughput(pool, catalog.url(), space);
  claim_complete_cycles(pool, catalog.url(), space);
  claim_latency(pool, catalog.url(), space, 10'000, "10k");
  claim_latency(pool, catalog.url(), space, 100'000, "100k");
  claim_latency(pool, catalog.url(), space, 100'000, "young_100k", QueueAge::Young);
  if (std::getenv("AMBRISA_BENCH_QUEUE_1M") != nullptr) claim_latency(pool, catalog.url(), space, 1'000'000, "1m");
}

}  // namespace ambrisa::bench

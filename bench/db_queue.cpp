// The job queue: claim latency under 14 concurrent claimers at several queue
// depths, claim+complete cycles over 16 connections, and enqueue throughput.
#include "ambrisa/db/enqueue.hpp"
#include "ambrisa/db/jobs.hpp"
#include "ambrisa/db/spaces.hpp"
#include "db_support.hpp"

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

void fill_queue(const db::Pool& pool, const Uuid& space, int count) {
  auto conn = must(pool.acquire());
  must(conn->execute("DELETE FROM jobs"));
  // A mix of kinds and queue classes so the ordering has work to do.
  must(conn->execute(
      "INSERT INTO jobs (job_id, space_id, kind, deduplication_key, payload, created_at, available_at) "
      "SELECT gen_random_uuid(), $1, (ARRAY['hash_asset', 'extract_metadata', 'generate_thumbnail', 'import_scan'])[1 + n % 4], "
      "'k' || n, jsonb_build_object('queueClass', CASE WHEN n % 3 = 0 THEN 'backfill' ELSE 'live' END, "
      "'priorityEpoch', n % 7, 'assetId', gen_random_uuid()::text), "
      "now() - make_interval(secs => n % 600), now() - make_interval(secs => n % 600) "
      "FROM generate_series(1, $2) n",
      {space, std::int32_t{count}}));
  must(conn->execute("ANALYZE jobs"));
}

db::ClaimOptions claimer(const Uuid& space) {
  db::ClaimOptions o;
  o.lease_owner = Uuid::random_v4();
  o.space_id = space;
  o.allow_curation = o.allow_semantic = o.allow_pet = o.allow_ocr = true;
  return o;
}

void claim_latency(const db::Pool& pool, const Uuid& space, int depth, const std::string& label) {
  fill_queue(pool, space, depth);
  constexpr int kClaimers = 14;
  const int per_claimer = depth >= 1'000'000 ? 10 : 60;
  std::vector<std::vector<double>> samples(kClaimers);
  std::vector<std::thread> threads;
  for (int t = 0; t < kClaimers; ++t) {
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
  figure("claim_p50_" + label, percentile(all, 0.5), "ms");
  figure("claim_p99_" + label, percentile(all, 0.99), "ms");
}

void claim_complete_cycles(const db::Pool& pool, const Uuid& space) {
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
  figure("claim_complete_cycles_16_connections", static_cast<double>(cycles) / (millis_since(start) / 1000.0), "per_s");
}

void enqueue_throughput(const db::Pool& pool, const Uuid& space) {
  constexpr int kProducers = 8;
  constexpr int kPerProducer = 500;
  std::vector<std::thread> threads;
  const auto start = std::chrono::steady_clock::now();
  for (int p = 0; p < kProducers; ++p) {
    threads.emplace_back([&, p] {
      for (int i = 0; i < kPerProducer; ++i) {
        must(db::enqueue_job(pool, space, db::JobKind::HashAsset, "producer" + std::to_string(p) + "-" + std::to_string(i),
                             db::Json{"{}"}));
      }
    });
  }
  for (auto& thread : threads) thread.join();
  figure("enqueue_8_producers", kProducers * kPerProducer / (millis_since(start) / 1000.0), "per_s");
}

}  // namespace

void bench_queue() {
  ScratchCatalog catalog("queue");
  db::PoolOptions options;
  auto pool = must(db::open_database(catalog.url(), db::OpenOptions{options, nullptr}));
  const Uuid space = Uuid::random_v4();
  must(db::ensure_space(pool, space));
  enqueue_throughput(pool, space);
  claim_complete_cycles(pool, space);
  claim_latency(pool, space, 10'000, "10k");
  claim_latency(pool, space, 100'000, "100k");
  if (std::getenv("AMBRISA_BENCH_QUEUE_1M") != nullptr) claim_latency(pool, space, 1'000'000, "1m");
}

}  // namespace ambrisa::bench

// Fresh migration of an empty catalog, open of an up-to-date catalog, and
// pool acquire/release round trips.
#include "db_support.hpp"

#include <atomic>
#include <stdexcept>
#include <thread>

namespace ambrisa::bench {

// All three measurements share one scratch catalog, and their order matters: the first open must
// find the database empty, while the later opens and the pool need the schema it leaves.
void bench_catalog() {
  ScratchCatalog catalog("open");
  {
    // The first open of an empty database applies every migration.
    const auto start = std::chrono::steady_clock::now();
    auto first = db::open_database(catalog.url());
    if (!first) throw std::runtime_error(first.error().message());
    figure("fresh_migration_all", millis_since(start), "ms");
  }
  std::vector<double> opens;
  for (int i = 0; i < 10; ++i) {
    const auto start = std::chrono::steady_clock::now();
    auto pool = db::open_database(catalog.url());
    if (!pool) throw std::runtime_error(pool.error().message());
    opens.push_back(millis_since(start));
  }
  figure("open_up_to_date_p50", percentile(opens, 0.5), "ms");

  auto pool = db::Pool::create(catalog.url());
  constexpr int kTasks = 32;
  constexpr int kRounds = 2000;
  // Warm the pool to its 16 connections.
  {
    std::vector<db::PooledConnection> warm;
    // All 16 are held at once; released one by one, the same connection could come back and the
    // pool would stay smaller.
    for (int i = 0; i < 16; ++i) warm.push_back(std::move(*pool->acquire()));
  }
  std::vector<std::vector<double>> samples(kTasks);
  std::vector<std::thread> threads;
  const auto start = std::chrono::steady_clock::now();
  for (int t = 0; t < kTasks; ++t) {
    threads.emplace_back([&, t] {
      // Each thread writes only its own vector, so no lock disturbs the timing.
      samples[t].reserve(kRounds);
      for (int i = 0; i < kRounds; ++i) {
        const auto begin = std::chrono::steady_clock::now();
        // The sample covers acquire alone, including any wait. The connection goes back when the
        // iteration ends, so release counts only in the rate.
        auto conn = pool->acquire();
        if (!conn) throw std::runtime_error(conn.error().message());
        samples[t].push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - begin).count());
      }
    });
  }
  for (auto& thread : threads) thread.join();
  const double total_ms = millis_since(start);
  std::vector<double> all;
  for (auto& s : samples) all.insert(all.end(), s.begin(), s.end());
  figure("acquire_release_32_tasks_p50", percentile(all, 0.5), "us");
  figure("acquire_release_32_tasks_p99", percentile(all, 0.99), "us");
  // 32 * 2000 is 64000 round trips; in 500 ms that gives 128000 per second.
  figure("acquire_release_32_tasks_rate", kTasks * kRounds / (total_ms / 1000.0), "per_s");
}

}  // namespace ambrisa::bench

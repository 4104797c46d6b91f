// The catalog pool: its bound, first-come-first-served waiting with the
// time-out message, checks of pooled connections, shared handles, transactions.
#include "ambrisa/db/db.hpp"
#include "ambrisa/testsupport/test_database.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using namespace ambrisa::db;
using namespace std::chrono_literals;
using ambrisa::testsupport::TestDatabase;

TEST(Pool, DefaultsAreTheCatalogSettings) {
  const PoolOptions options;
  EXPECT_EQ(options.max_connections, 16u);
  EXPECT_EQ(options.acquire_timeout, 30s);
  EXPECT_EQ(options.idle_timeout, 600s);
  EXPECT_EQ(options.max_lifetime, 1800s);
  EXPECT_TRUE(options.test_before_acquire);
}

TEST(Pool, WaitersAreServedInArrivalOrderAndTimeOut) {
  TestDatabase db;
  PoolOptions options;
  options.acquire_timeout = 3s;
  auto pool = Pool::create(db.url(), options);
  ASSERT_TRUE(pool);

  std::vector<PooledConnection> held;
  for (int i = 0; i < 16; ++i) {
    auto conn = pool->acquire();
    ASSERT_TRUE(conn) << conn.error().message();
    held.push_back(std::move(*conn));
  }
  EXPECT_EQ(pool->size(), 16u);

  // Four waiters queue up one after another; each connection given back goes
  // to the one that has waited longest.
  std::mutex mutex;
  std::vector<int> served;
  std::vector<std::thread> waiters;
  const auto wait_until = [](const std::function<bool()>& done) {
    for (int i = 0; i < 5000 && !done(); ++i) std::this_thread::sleep_for(1ms);
  };
  for (int i = 0; i < 4; ++i) {
    waiters.emplace_back([&, i] {
      auto conn = pool->acquire();
      ASSERT_TRUE(conn) << conn.error().message();
      std::lock_guard lock(mutex);
      served.push_back(i);
      // Keep it: the others must be served by the ones given back.
      held.push_back(std::move(*conn));
    });
    wait_until([&] { return pool->waiting() == static_cast<std::size_t>(i + 1); });
  }
  for (int i = 0; i < 4; ++i) {
    {
      std::lock_guard lock(mutex);
      held.erase(held.begin());
    }
    wait_until([&] {
      std::lock_guard lock(mutex);
      return served.size() == static_cast<std::size_t>(i + 1);
    });
  }
  for (auto& t : waiters) t.join();
  EXPECT_EQ(served, (std::vector<int>{0, 1, 2, 3}));
  EXPECT_EQ(pool->size(), 16u);

  // A 17th user with all 16 in use fails after the time-out.
  options.acquire_timeout = 200ms;
  auto small = Pool::create(db.url(), options);
  std::vector<PooledConnection> all;
  for (int i = 0; i < 16; ++i) all.push_back(std::move(*small->acquire()));
  const auto started = std::chrono::steady_clock::now();
  auto late = small->acquire();
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message(), "pool timed out while waiting for an open connection");
  EXPECT_GE(std::chrono::steady_clock::now() - started, 190ms);
}

TEST(Pool, ConnectionKilledByTheServerIsNotHandedOutAgain) {
  TestDatabase db;
  auto pool = Pool::create(db.url());
  int pid = 0;
  {
    auto conn = pool->acquire();
    pid = (*conn)->backend_pid();
  }
  ambrisa::testsupport::run_admin_sql("SELECT pg_terminate_backend(" + std::to_string(pid) + ")");
  auto conn = pool->acquire();
  ASSERT_TRUE(conn) << conn.error().message();
  EXPECT_NE((*conn)->backend_pid(), pid);
  EXPECT_TRUE((*conn)->query("SELECT 1").has_value());
  EXPECT_EQ(pool->size(), 1u);
}

TEST(Pool, BrokenConnectionIsClosedOnReturn) {
  TestDatabase db;
  auto pool = Pool::create(db.url());
  {
    auto conn = pool->acquire();
    auto killed = (*conn)->query("SELECT pg_terminate_backend(pg_backend_pid())");
    ASSERT_FALSE(killed);
    EXPECT_TRUE(killed.error().message().starts_with("error communicating with database: ")) << killed.error().message();
  }
  EXPECT_EQ(pool->size(), 0u);
}

TEST(Pool, IdleAndOldConnectionsAreRetired) {
  TestDatabase db;
  PoolOptions options;
  options.idle_timeout = 200ms;
  auto pool = Pool::create(db.url(), options);
  { auto conn = pool->acquire(); }
  EXPECT_EQ(pool->idle(), 1u);
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(pool->size(), 0u);

  options.idle_timeout = 600s;
  options.max_lifetime = 100ms;
  auto aging = Pool::create(db.url(), options);
  int pid = 0;
  {
    auto conn = aging->acquire();
    pid = (*conn)->backend_pid();
    std::this_thread::sleep_for(150ms);
  }
  auto fresh = aging->acquire();
  EXPECT_NE((*fresh)->backend_pid(), pid);
}

TEST(Pool, CopiesShareOnePoolThatClosesWithTheLastCopy) {
  TestDatabase db;
  std::optional<PooledConnection> outlives;
  {
    auto pool = Pool::create(db.url());
    Pool copy = *pool;
    { auto conn = copy.acquire(); }
    EXPECT_EQ(pool->idle(), 1u);
    outlives.emplace(std::move(*pool->acquire()));
    Pool other = copy;
    other.close();
    EXPECT_TRUE(pool->is_closed());
    auto refused = copy.acquire();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "attempted to acquire a connection on a closed pool");
  }
  // A connection still in use stays usable and is closed when given back.
  EXPECT_TRUE((*outlives)->query("SELECT 1").has_value());
  outlives.reset();
}

TEST(Pool, TransactionsCommitOrRollBackWhenDropped) {
  TestDatabase db;
  auto pool = Pool::create(db.url());
  ASSERT_TRUE((*pool->acquire())->execute_script("CREATE TABLE t (v int)"));
  {
    auto tx = pool->begin();
    ASSERT_TRUE(tx);
    ASSERT_TRUE((*tx)->execute("INSERT INTO t VALUES ($1)", {std::int32_t{1}}));
  }
  {
    auto tx = pool->begin();
    ASSERT_TRUE((*tx)->execute("INSERT INTO t VALUES ($1)", {std::int32_t{2}}));
    ASSERT_TRUE(tx->commit());
  }
  {
    // A failed statement makes COMMIT a rollback, reported as a failure.
    auto tx = pool->begin();
    ASSERT_TRUE((*tx)->execute("INSERT INTO t VALUES ($1)", {std::int32_t{3}}));
    EXPECT_FALSE((*tx)->execute("INSERT INTO t VALUES ('x')"));
    EXPECT_FALSE(tx->commit());
  }
  auto conn = pool->acquire();
  auto sum = (*conn)->query_one("SELECT coalesce(sum(v), 0)::bigint AS s, count(*) AS n FROM t");
  EXPECT_EQ(*sum->get<std::int64_t>("s"), 2);
  auto nested = Transaction::begin(**conn);
  ASSERT_TRUE(nested);
  auto again = Transaction::begin(**conn);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "got unexpected connection status after attempting to begin transaction");
}

TEST(Pool, ManyThreadsShareSixteenConnections) {
  TestDatabase db;
  auto pool = Pool::create(db.url());
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 32; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20; ++i) {
        auto conn = pool->acquire();
        if (!conn || !(*conn)->query("SELECT 1")) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_LE(pool->size(), 16u);
}

}  // namespace

// The catalog pool: its bound, first-come-first-served waiting with the
// time-out message, checks of pooled connections, shared handles, transactions.
#include "ambrisa/db/db.hpp"
#include "ambrisa/testsupport/test_database.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using namespace ambrisa::db;
using namespace std::chrono_literals;
using ambrisa::testsupport::TestDatabase;

// The tests that fill a pool to 16 set only the time-out and take the bound from here, so a
// changed default shows up in them too.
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

  // Holds the sixteen first connections and later the ones the waiters append, so the front
  // entries are those taken by this thread.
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
  // Both this list and `held` are touched by several threads once the waiters run, and `mutex`
  // guards them.
  std::vector<int> served;
  std::vector<std::thread> waiters;
  // Polls once a millisecond for up to 5000 rounds, about five seconds, then returns without a
  // word. A condition that was not met shows only in the expectations further down.
  const auto wait_until = [](const std::function<bool()>& done) {
    for (int i = 0; i < 5000 && !done(); ++i) std::this_thread::sleep_for(1ms);
  };
  for (int i = 0; i < 4; ++i) {
    waiters.emplace_back([&, i] {
      // The wait for a connection happens before the mutex is taken. Taken the other way round, a
      // waiting thread would block the erase below that is meant to serve it.
      auto conn = pool->acquire();
      ASSERT_TRUE(conn) << conn.error().message();
      std::lock_guard lock(mutex);
      served.push_back(i);
      // Keep it: the others must be served by the ones given back.
      held.push_back(std::move(*conn));
    });
    // The next thread starts only when this one is in the queue, which fixes the arrival order.
    // With i = 2 the loop goes on once three are waiting.
    wait_until([&] { return pool->waiting() == static_cast<std::size_t>(i + 1); });
  }
  for (int i = 0; i < 4; ++i) {
    {
      // The lock ends with this block, before the wait below, so the thread that gets the
      // connection can record itself.
      std::lock_guard lock(mutex);
      // Four erasures from the front reach only connections of the first sixteen, because the
      // waiters append theirs at the back.
      held.erase(held.begin());
    }
    // One connection is given back at a time. With two on their way, the pool could serve in order
    // and the two threads still reach the mutex in the other order.
    wait_until([&] {
      std::lock_guard lock(mutex);
      return served.size() == static_cast<std::size_t>(i + 1);
    });
  }
  // After the joins nobody else writes `served` or `held`, so the lines below read without the
  // lock.
  for (auto& t : waiters) t.join();
  EXPECT_EQ(served, (std::vector<int>{0, 1, 2, 3}));
  // Twelve of the first connections are still held and four went on to the waiters, so the bound
  // is full again and was not exceeded.
  EXPECT_EQ(pool->size(), 16u);

  // A 17th user with all 16 in use fails after the time-out.
  options.acquire_timeout = 200ms;
  // The first pool keeps its sixteen connections meanwhile; the bound belongs to a pool, not to
  // the database.
  auto small = Pool::create(db.url(), options);
  std::vector<PooledConnection> all;
  for (int i = 0; i < 16; ++i) all.push_back(std::move(*small->acquire()));
  const auto started = std::chrono::steady_clock::now();
  auto late = small->acquire();
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message(), "pool timed out while waiting for an open connection");
  // Ten milliseconds of slack below the 200 ms time-out. There is no upper limit, since a busy
  // machine may wake the thread late.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 190ms);
}

TEST(Pool, ConnectionKilledByTheServerIsNotHandedOutAgain) {
  TestDatabase db;
  auto pool = Pool::create(db.url());
  int pid = 0;
  {
    // The inner block gives the connection back, so the session is idle in the pool when it is
    // terminated.
    auto conn = pool->acquire();
    pid = (*conn)->backend_pid();
  }
  ambrisa::testsupport::run_admin_sql("SELECT pg_terminate_backend(" + std::to_string(pid) + ")");
  auto conn = pool->acquire();
  ASSERT_TRUE(conn) << conn.error().message();
  EXPECT_NE((*conn)->backend_pid(), pid);
  EXPECT_TRUE((*conn)->query("SELECT 1").has_value());
  // The dead session must not stay counted beside its replacement, which would give 2.
  EXPECT_EQ(pool->size(), 1u);
}

// How the server ends a pooled session between two uses.
enum class Ending {
  Closed,      // terminated, and gone before the next use
  OnTheWay,    // terminated while the next statement is already on its way
};

// Ends the idle session `pid`. OnTheWay stops the backend first, so the
// termination lands only after the next statement has been sent: the caller
// runs it while `resume` lets the backend go on a moment later.
std::optional<std::thread> end_session(int pid, Ending ending) {
  const std::string terminate = "SELECT pg_terminate_backend(" + std::to_string(pid) + ")";
  if (ending == Ending::Closed) {
    ambrisa::testsupport::run_admin_sql(terminate);
    // pg_terminate_backend only signals the backend and may return before it has exited, so its
    // end is polled for: 500 rounds of 10 ms, about five seconds.
    for (int i = 0; i < 500; ++i) {
      try {
        // The block raises an error while the pid is still listed, which arrives here as an
        // exception. Coming back normally therefore means that the backend is gone.
        ambrisa::testsupport::run_admin_sql("DO $$ BEGIN IF EXISTS (SELECT 1 FROM pg_stat_activity WHERE pid = " +
                                            std::to_string(pid) + ") THEN RAISE 'alive'; END IF; END $$");
        return std::nullopt;
      } catch (const std::runtime_error&) {
        std::this_thread::sleep_for(10ms);
      }
    }
    ADD_FAILURE() << "the terminated backend " << pid << " did not exit";
    return std::nullopt;
  }
  // An empty result means here that the backend could not be stopped. After Closed it is the
  // normal result, so the caller has to look at `ending` as well.
  if (::kill(pid, SIGSTOP) != 0) return std::nullopt;
  // A stopped process does not act on the termination signal; it stays pending until SIGCONT.
  ambrisa::testsupport::run_admin_sql(terminate);
  // The pause leaves the caller 200 ms to send its statement to the stopped backend. The pid is
  // captured by value because the thread outlives this call.
  return std::thread([pid] {
    std::this_thread::sleep_for(200ms);
    ::kill(pid, SIGCONT);
  });
}

// A pooled connection whose session the server ended between two uses: each
// way of running the first statement runs it exactly once, on a fresh
// session, and answers it. Each entry runs once before, so its prepared
// statements belong to the old session.
TEST(Pool, FirstStatementAfterTheSessionEndedRunsOnceOnAFreshOne) {
  TestDatabase db;
  auto pool = Pool::create(db.url());
  ASSERT_TRUE((*pool->acquire())->execute_script("CREATE TABLE runs (entry text, n integer)"));
  // The answer comes from the inserted row itself: the warm-up with n = 0 answers 1, the run after
  // the session's end with n = 1 answers 2.
  static constexpr const char* kInsert = "INSERT INTO runs VALUES ($1, $2) RETURNING n + 1 AS answer";
  using Answer = std::expected<std::int32_t, DbError>;
  // Brings a result down to one integer. Any row count other than one becomes an error, so an
  // empty result cannot pass for an answer.
  const auto answer = [](std::expected<QueryResult, DbError> rows) -> Answer {
    if (!rows) return std::unexpected(rows.error());
    if (rows->size() != 1) return std::unexpected(DbError(ClientError::of(ClientError::Kind::RowNotFound)));
    return (*rows)[0].get<std::int32_t>("answer");
  };
  struct Entry {
    std::string name;
    // The handle is passed by value, so the connection is back in the pool when the entry returns.
    // The checks of idle() and the next acquire() build on that.
    std::function<Answer(PooledConnection, const std::string&, std::int32_t)> run;
  };
  const std::vector<Entry> entries = {
      {"query", [&](PooledConnection c, const std::string& e, std::int32_t n) { return answer(c->query(kInsert, {e, n})); }},
      {"query_one",
       [&](PooledConnection c, const std::string& e, std::int32_t n) -> Answer {
         auto row = c->query_one(kInsert, {e, n});
         if (!row) return std::unexpected(row.error());
         return row->get<std::int32_t>("answer");
       }},
      {"query_prepared",
       [&](PooledConnection c, const std::string& e, std::int32_t n) { return answer(c->query_prepared(kInsert, {e, n})); }},
      {"query_prepared_generic",
       [&](PooledConnection c, const std::string& e, std::int32_t n) {
         return answer(c->query_prepared_generic(kInsert, {e, n}));
       }},
      {"execute_prepared",
       [&](PooledConnection c, const std::string& e, std::int32_t n) -> Answer {
         auto count = c->execute_prepared("INSERT INTO runs VALUES ($1, $2)", {e, n});
         if (!count) return std::unexpected(count.error());
         // The affected rows stand in for the returned column: one row with n = 1 gives 2 like the
         // other entries, while no row would give 1.
         return static_cast<std::int32_t>(*count) + n;
       }},
      {"transaction on the pooled connection",
       [&](PooledConnection c, const std::string& e, std::int32_t n) -> Answer {
         // The transaction takes over the handle here and the connection goes back with it. The
         // entry below only lends the connection, and there `tx` is destroyed before `c`.
         auto tx = Transaction::begin(std::move(c));
         if (!tx) return std::unexpected(tx.error());
         auto got = answer((*tx)->query_prepared(kInsert, {e, n}));
         if (auto done = tx->commit(); !done) return std::unexpected(done.error());
         return got;
       }},
      {"transaction on the connection",
       [&](PooledConnection c, const std::string& e, std::int32_t n) -> Answer {
         auto tx = Transaction::begin(*c);
         if (!tx) return std::unexpected(tx.error());
         auto got = answer((*tx)->query(kInsert, {e, n}));
         if (auto done = tx->commit(); !done) return std::unexpected(done.error());
         return got;
       }},
      {"execute_script",
       [&](PooledConnection c, const std::string& e, std::int32_t n) -> Answer {
         // A script takes no parameters, so the values stand in the text; the entry names contain
         // no quotes. The answer is computed here, and the count of rows further down shows
         // whether the insert ran.
         auto done = c->execute_script("INSERT INTO runs VALUES ('" + e + "', " + std::to_string(n) + ")");
         if (!done) return std::unexpected(done.error());
         return n + 1;
       }},
  };
  bool stopped_backend = true;
  for (const Ending ending : {Ending::Closed, Ending::OnTheWay}) {
    for (const Entry& entry : entries) {
      // The ending is part of the name, so the rows an entry writes in the first round are not
      // counted in the second.
      const std::string name = entry.name + (ending == Ending::Closed ? " after the end" : " on its way");
      SCOPED_TRACE(name);
      int pid = 0;
      {
        auto conn = pool->acquire();
        ASSERT_TRUE(conn);
        pid = (*conn)->backend_pid();
        // The warm-up row has n = 0 and is left out by the count below, which looks for n = 1.
        auto warm = entry.run(std::move(*conn), name, 0);
        ASSERT_TRUE(warm) << warm.error().message();
      }
      // With exactly one idle connection, the next acquire() has to meet the session that is about
      // to end.
      ASSERT_EQ(pool->idle(), 1u);
      auto resume = end_session(pid, ending);
      if (ending == Ending::OnTheWay && !resume) {
        stopped_backend = false;  // this user may not signal the server's processes
        continue;
      }
      auto conn = pool->acquire();
      ASSERT_TRUE(conn);
      // Remembered before the handle is moved away: the move leaves the Connection object where it
      // is, so its address can be compared later.
      Connection* raw = &**conn;
      auto got = entry.run(std::move(*conn), name, 1);
      // Joined ahead of the assertions below: a fatal one returns from the test, and destroying a
      // thread that is still joinable ends the program.
      if (resume) resume->join();
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, 2);
      auto check = pool->acquire();
      ASSERT_TRUE(check);
      EXPECT_EQ(&**check, raw) << "the connection object stays; its session is the fresh one";
      EXPECT_NE((*check)->backend_pid(), pid);
      auto runs = (*check)->query_one("SELECT count(*)::integer AS n FROM runs WHERE entry = $1 AND n = 1", {name});
      ASSERT_TRUE(runs) << runs.error().message();
      // 0 would mean an answer without a stored row, 2 a statement that was run twice.
      EXPECT_EQ(runs->get<std::int32_t>("n").value(), 1);
      EXPECT_EQ(pool->size(), 1u);
    }
  }
  // Stands after both loops, so the entries for Closed have run by the time the skip is reported.
  if (!stopped_backend) GTEST_SKIP() << "the server's backends could not be stopped: the race with a statement on its way was not run";
}

// The check passes and the statement itself ends the session: the server may
// have run it, so it is not run again, and the error is its answer.
TEST(Pool, StatementThatEndsItsSessionAfterTheCheckIsNotRunAgain) {
  TestDatabase db;
  auto pool = Pool::create(db.url());
  ASSERT_TRUE((*pool->acquire())->execute_script("CREATE SEQUENCE taken"));
  // A sequence does not go back when its transaction is lost, so it still counts a run whose
  // session died. A second run would leave last_value one higher.
  const std::string sql = "SELECT nextval('taken') AS n, pg_terminate_backend(pg_backend_pid()) AS ended";
  using Run = std::function<std::expected<QueryResult, DbError>(Connection&)>;
  const std::vector<std::pair<std::string, Run>> entries = {
      {"query", [&](Connection& c) { return c.query(sql); }},
      {"query_prepared", [&](Connection& c) { return c.query_prepared(sql); }},
      {"query_prepared_generic", [&](Connection& c) { return c.query_prepared_generic(sql); }},
  };
  std::int64_t expected = 0;
  for (const auto& [name, run] : entries) {
    SCOPED_TRACE(name);
    { ASSERT_TRUE((*pool->acquire())->query("SELECT 1")); }
    ASSERT_EQ(pool->idle(), 1u);
    {
      auto conn = pool->acquire();
      auto ended = run(**conn);
      ASSERT_FALSE(ended);
      // Either the connection is seen to break or the server's own message arrives first; 57P01 is
      // PostgreSQL's code for a session ended by an administrator.
      EXPECT_TRUE(ended.error().message().starts_with("error communicating with database: ") ||
                  ended.error().sqlstate() == "57P01")
          << ended.error().message();
    }
    EXPECT_EQ(pool->size(), 0u);
    // The sequence is shared by the entries, so the expected value goes 1, 2, 3.
    ++expected;
    auto conn = pool->acquire();
    auto taken = (*conn)->query_one("SELECT last_value FROM taken");
    ASSERT_TRUE(taken) << taken.error().message();
    EXPECT_EQ(taken->get<std::int64_t>("last_value").value(), expected);
  }
}

// The check shares the first statement's round trip and its implicit
// transaction: statements that must run outside a transaction block, and
// transaction-local settings, behave as when run alone.
TEST(Pool, FirstStatementKeepsItsOwnTransactionRules) {
  TestDatabase db;
  auto pool = Pool::create(db.url());
  ASSERT_TRUE((*pool->acquire())->execute_script("CREATE TABLE t (v int)"));
  {
    auto conn = pool->acquire();
    // PostgreSQL refuses VACUUM inside a transaction block, so this fails if the check opens one
    // around the statement.
    auto vacuumed = (*conn)->execute("VACUUM t");
    EXPECT_TRUE(vacuumed) << vacuumed.error().message();
  }
  {
    auto conn = pool->acquire();
    // The third argument limits the setting to the current transaction. It has to be gone at the
    // next statement, unless a transaction was left open.
    ASSERT_TRUE((*conn)->query("SELECT set_config('application_name', 'local', true)"));
    auto name = (*conn)->query_one("SELECT current_setting('application_name') AS n");
    ASSERT_TRUE(name);
    EXPECT_NE(name->get<std::string>("n").value(), "local");
  }
  {
    auto conn = pool->acquire();
    auto failed = (*conn)->query("SELECT 1 / 0");
    ASSERT_FALSE(failed);
    // 22012 is division by zero: an error of the statement, not of the session, so the connection
    // must stay healthy and outside a transaction.
    EXPECT_EQ(failed.error().sqlstate(), "22012");
    EXPECT_TRUE((*conn)->healthy());
    EXPECT_FALSE((*conn)->in_transaction());
  }
  {
    auto conn = pool->acquire();
    EXPECT_TRUE((*conn)->ping());
    EXPECT_TRUE((*conn)->query("SELECT 1"));
  }
  // One connection served all the blocks; neither the failed statement nor the ping made the pool
  // open another beside it.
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
  // Nobody calls acquire() during these 500 ms, so an idle connection has to go without waiting
  // for the next user.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(pool->size(), 0u);

  // The idle limit is raised again so that only the lifetime can retire the connection in the
  // second pool.
  options.idle_timeout = 600s;
  options.max_lifetime = 100ms;
  auto aging = Pool::create(db.url(), options);
  int pid = 0;
  {
    auto conn = aging->acquire();
    pid = (*conn)->backend_pid();
    // The connection passes its 100 ms lifetime while in use. The test only asks that the next
    // user gets another session, not when the old one is closed.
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
    // Taken before close(), because a closed pool refuses new users.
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
  // The Pool copies are gone by now, so giving the connection back has to work without any of
  // them.
  outlives.reset();
}

TEST(Pool, TransactionsCommitOrRollBackWhenDropped) {
  TestDatabase db;
  auto pool = Pool::create(db.url());
  ASSERT_TRUE((*pool->acquire())->execute_script("CREATE TABLE t (v int)"));
  {
    // Dropped without commit(), so the 1 must not be stored.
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
  // The values 1, 2 and 3 make the sum tell which transaction was kept: a surviving 1 would give
  // 3, a surviving 3 would give 5.
  EXPECT_EQ(*sum->get<std::int64_t>("s"), 2);
  auto nested = Transaction::begin(**conn);
  ASSERT_TRUE(nested);
  // `nested` is still open on this connection, so a second begin is refused instead of joining it.
  auto again = Transaction::begin(**conn);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "got unexpected connection status after attempting to begin transaction");
}

TEST(Pool, ManyThreadsShareSixteenConnections) {
  TestDatabase db;
  auto pool = Pool::create(db.url());
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  // Twice as many threads as connections, so some have to wait. Each gives its connection back at
  // the end of every pass and never holds two, so they cannot block one another for good.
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
  // An upper bound only: with quick statements the pool may get by with fewer than sixteen.
  EXPECT_LE(pool->size(), 16u);
}

}  // namespace

/*
 * Lends out database connections up to a fixed maximum and takes them back for reuse. PoolState
 * keeps the idle connections, the queue of waiting callers and the slot count under one mutex;
 * Pool::acquire asks it for a connection and wraps that in a PooledConnection, whose end returns
 * it through give_back. A returned connection or freed slot goes to the longest waiter before it
 * becomes idle or shrinks the pool. Copies of a Pool share one PoolHandle, which runs the reaper
 * thread and closes the state at its end, while borrowed connections keep the state itself alive.
 */
#include "ambrisa/db/pool.hpp"
#include "ambrisa/platform/job_timing.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace ambrisa::db {

using Clock = std::chrono::steady_clock;

namespace detail {

// One caller waiting for a connection. The pool hands it either an idle
// connection or the right to open one (a slot), in arrival order.
struct Waiter {
  std::condition_variable ready;
  // Whoever takes a waiter off the queue sets one of these three outcomes under the pool's mutex,
  // and the waiter's predicate reads them under it.
  std::unique_ptr<Connection> handed;
  bool slot = false;
  bool closed = false;
};

struct PoolState {
  PoolState(std::string u, PoolOptions o) : url(std::move(u)), options(o) {}

  struct Idle {
    std::unique_ptr<Connection> conn;
    Clock::time_point since;
  };

  const std::string url;
  const PoolOptions options;

  std::mutex mutex;
  std::condition_variable reaper_wake;
  std::deque<Idle> idle;
  // Points at Waiter objects on the stacks of blocked acquire calls, so an entry must be gone
  // before its call returns. While callers queue here, idle stays empty: give_back serves waiters
  // first, and acquire starts a queue when nothing is idle.
  std::deque<Waiter*> waiters;
  std::size_t size = 0;  // open connections and slots being connected
  bool closed = false;

  bool expired(const Connection& conn, Clock::time_point now) const {
    return now - conn.opened_at() >= options.max_lifetime;
  }

  // Frees one slot: the first waiter gets it, else the pool shrinks. Call locked.
  void free_slot_locked() {
    if (!waiters.empty()) {
      Waiter* w = waiters.front();
      waiters.pop_front();
      // The slot changes hands, so size stays the same. The notification comes before the lock is
      // released, because the woken caller may then return and destroy its Waiter.
      w->slot = true;
      w->ready.notify_one();
    } else {
      --size;
    }
  }

  // Takes back a slot, with its connection or with null when that is already gone. The connection
  // is kept if it is healthy, out of a transaction and within its lifetime, and the pool is open;
  // otherwise it is closed.
  void give_back(std::unique_ptr<Connection> conn) {
    bool keep = conn && !closed && conn->healthy();
    // The rollback is a round trip to the server, so it runs before the lock is taken and holds up
    // no other caller.
    if (keep && conn->in_transaction()) keep = conn->execute("ROLLBACK").has_value() && !conn->in_transaction();
    if (keep && expired(*conn, Clock::now())) keep = false;
    std::unique_lock lock(mutex);
    if (keep && !closed) {
      if (!waiters.empty()) {
        Waiter* w = waiters.front();
        waiters.pop_front();
        w->handed = std::move(conn);
        w->ready.notify_one();
      } else {
        idle.push_back({std::move(conn), Clock::now()});
      }
      return;
    }
    if (closed) {
      // close() has emptied the queue and acquire() now refuses newcomers, so nobody is left to
      // take the slot.
      --size;
    } else {
      free_slot_locked();
    }
    lock.unlock();
    conn.reset();  // closes outside the lock
  }

  void close() {
    // Declared before the lock, so that the connections are destroyed after the mutex is free
    // again.
    std::deque<Idle> closing;
    {
      std::lock_guard lock(mutex);
      if (closed) return;
      closed = true;
      closing.swap(idle);
      // Borrowed connections still count until they come back: with 5 open and 3 idle, size drops
      // to 2 here and give_back takes off the rest.
      size -= closing.size();
      for (Waiter* w : waiters) {
        w->closed = true;
        w->ready.notify_one();
      }
      waiters.clear();
      reaper_wake.notify_all();
    }
  }

  // Closes idle connections past the idle time-out or their lifetime.
  void reap() {
    std::vector<std::unique_ptr<Connection>> closing;
    {
      std::lock_guard lock(mutex);
      const auto now = Clock::now();
      for (auto it = idle.begin(); it != idle.end();) {
        if (now - it->since >= options.idle_timeout || expired(*it->conn, now)) {
          closing.push_back(std::move(it->conn));
          it = idle.erase(it);
          free_slot_locked();
        } else {
          ++it;
        }
      }
    }
  }

  std::expected<std::unique_ptr<Connection>, DbError> acquire() {
    // One deadline covers both the wait for a slot and the connection attempt: of a 30 s time-out,
    // 12 s spent queueing leave 18 s to connect.
    const auto deadline = Clock::now() + options.acquire_timeout;
    std::unique_ptr<Connection> conn;
    {
      std::unique_lock lock(mutex);
      if (closed) return std::unexpected(DbError(ClientError::of(ClientError::Kind::PoolClosed)));
      // Testing for waiters here and in the next branch keeps arrival order: a newcomer queues
      // behind them instead of overtaking.
      if (waiters.empty() && !idle.empty()) {
        // The most recently returned connection; older ones may idle out.
        conn = std::move(idle.back().conn);
        const auto since = idle.back().since;
        idle.pop_back();
        if (Clock::now() - since >= options.idle_timeout) conn.reset();  // replaced below
      } else if (waiters.empty() && size < options.max_connections) {
        ++size;
      } else {
        Waiter me;
        waiters.push_back(&me);
        const bool woken = me.ready.wait_until(lock, deadline, [&] { return me.handed || me.slot || me.closed; });
        if (!woken) {
          // Nobody has taken this waiter off the queue, so its pointer must be removed before the
          // object goes out of scope.
          std::erase(waiters, &me);
          return std::unexpected(DbError(ClientError::of(ClientError::Kind::PoolTimedOut)));
        }
        if (me.closed) return std::unexpected(DbError(ClientError::of(ClientError::Kind::PoolClosed)));
        conn = std::move(me.handed);
      }
    }
    // We hold a slot now, with or without a connection in it.
    if (conn && expired(*conn, Clock::now())) conn.reset();
    // The check of a pooled connection travels with its first statement.
    if (conn && options.test_before_acquire) conn->check_before_next_statement(&url, options.acquire_timeout);
    // Connecting runs without the lock, since it can take until the deadline. The slot is already
    // counted in size, which keeps the maximum; on failure it must be passed on, or the pool would
    // lose it for good.
    if (!conn) {
      auto opened = connect(url, deadline);
      if (!opened) {
        std::lock_guard lock(mutex);
        if (closed) {
          --size;
        } else {
          free_slot_locked();
        }
        return std::unexpected(opened.error());
      }
      conn = std::move(*opened);
    }
    return conn;
  }
};

// What Pool copies share: its end closes the pool.
struct PoolHandle {
  explicit PoolHandle(std::shared_ptr<PoolState> s) : state(std::move(s)) {
    const auto shortest = std::min(state->options.idle_timeout, state->options.max_lifetime);
    // A tenth of the shorter limit, held between 50 ms and 30 s: a limit of 2 s gives 200 ms, one
    // of 10 minutes gives 30 s instead of 60.
    const auto interval = std::clamp<std::chrono::milliseconds>(shortest / 10, std::chrono::milliseconds(50),
                                                                std::chrono::milliseconds(30'000));
    // The thread uses a plain pointer to the state, which holds because the destructor joins it
    // before the state member is released. A spurious wake-up merely reaps early.
    reaper = std::thread([s = state.get(), interval] {
      std::unique_lock lock(s->mutex);
      while (!s->closed) {
        s->reaper_wake.wait_for(lock, interval);
        if (s->closed) break;
        lock.unlock();
        s->reap();
        lock.lock();
      }
    });
  }
  ~PoolHandle() {
    // Closing must come first: it sets the flag that ends the reaper's loop and wakes it, without
    // which the join would not return.
    state->close();
    reaper.join();
  }
  PoolHandle(const PoolHandle&) = delete;
  PoolHandle& operator=(const PoolHandle&) = delete;

  std::shared_ptr<PoolState> state;
  std::thread reaper;
};

}  // namespace detail

PooledConnection::PooledConnection(std::shared_ptr<detail::PoolState> pool, std::unique_ptr<Connection> conn)
    : pool_(std::move(pool)), conn_(std::move(conn)) {}

PooledConnection::PooledConnection(PooledConnection&& other) noexcept = default;

PooledConnection& PooledConnection::operator=(PooledConnection&& other) noexcept {
  if (this != &other) {
    // The connection held so far goes back to its own pool before the members are overwritten.
    release();
    pool_ = std::move(other.pool_);
    conn_ = std::move(other.conn_);
  }
  return *this;
}

PooledConnection::~PooledConnection() { release(); }

void PooledConnection::release() {
  if (pool_ && conn_) pool_->give_back(std::move(conn_));
  pool_.reset();
}

void PooledConnection::close() {
  if (pool_ && conn_) {
    // The connection is closed before its slot is freed, so a waiter that opens a new one does not
    // exceed the maximum on the server.
    conn_.reset();
    // An empty connection frees its slot.
    pool_->give_back(nullptr);
  }
  pool_.reset();
}

std::expected<Pool, DbError> Pool::create(const std::string& url, PoolOptions options) {
  // Parsed just to reject a bad URL at once; no connection is opened until the first acquire.
  if (auto parsed = parse_url(url); !parsed) return std::unexpected(parsed.error());
  auto state = std::make_shared<detail::PoolState>(url, options);
  return Pool(std::make_shared<detail::PoolHandle>(std::move(state)));
}

std::expected<PooledConnection, DbError> Pool::acquire() const {
  const platform::PhaseScope timed(platform::JobPhase::catalog);
  auto conn = handle_->state->acquire();
  if (!conn) return std::unexpected(conn.error());
  return PooledConnection(handle_->state, std::move(*conn));
}

std::expected<Transaction, DbError> Pool::begin() const {
  auto conn = acquire();
  if (!conn) return std::unexpected(conn.error());
  return Transaction::begin(std::move(*conn));
}

void Pool::close() const { handle_->state->close(); }

bool Pool::is_closed() const {
  std::lock_guard lock(handle_->state->mutex);
  return handle_->state->closed;
}

const PoolOptions& Pool::options() const { return handle_->state->options; }

std::size_t Pool::size() const {
  std::lock_guard lock(handle_->state->mutex);
  return handle_->state->size;
}

std::size_t Pool::idle() const {
  std::lock_guard lock(handle_->state->mutex);
  return handle_->state->idle.size();
}

std::size_t Pool::waiting() const {
  std::lock_guard lock(handle_->state->mutex);
  return handle_->state->waiters.size();
}

}  // namespace ambrisa::db

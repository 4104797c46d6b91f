#pragma once

// The catalog pool: the one way to the catalog. A Pool is a shared handle:
// copies refer to the same pool, any thread may use it, and the pool closes its
// connections when the last handle is dropped.
//
//   auto conn = pool.acquire();            // PooledConnection, or DbError
//   if (!conn) return std::unexpected(conn.error());
//   auto rows = (*conn)->query("SELECT ... WHERE space_id = $1", {space_id});
//
//   auto tx = pool.begin();                // Transaction on its own connection
//   ... (*tx)->execute(...) ...; tx->commit();

#include "ambrisa/db/connection.hpp"
#include "ambrisa/db/error.hpp"

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <string>

namespace ambrisa::db {

struct PoolOptions {
  std::size_t max_connections = 16;
  // Longest wait to obtain a connection; waiting callers are served first come,
  // first served, then fail with "pool timed out while waiting for an open connection".
  std::chrono::milliseconds acquire_timeout{30'000};
  // A pooled connection idle this long is closed.
  std::chrono::milliseconds idle_timeout{600'000};
  // A connection this old is retired.
  std::chrono::milliseconds max_lifetime{1'800'000};
  // Check a pooled connection (an empty query) before it is used: the check
  // goes in front of its first statement in one round trip, and a connection
  // that fails it is replaced by a fresh one, on which the statement runs.
  bool test_before_acquire = true;
};

namespace detail {
struct PoolState;
struct PoolHandle;
}  // namespace detail

// A connection taken from the pool; returns to it when dropped.
class PooledConnection {
 public:
  PooledConnection(std::shared_ptr<detail::PoolState> pool, std::unique_ptr<Connection> conn);
  PooledConnection(PooledConnection&&) noexcept;
  PooledConnection& operator=(PooledConnection&&) noexcept;
  ~PooledConnection();

  Connection& operator*() { return *conn_; }
  Connection* operator->() { return conn_.get(); }
  Connection& connection() { return *conn_; }

  // Closes the connection instead of returning it (its session state, such as
  // a held advisory lock, must not reach the next user).
  void close();

 private:
  void release();
  std::shared_ptr<detail::PoolState> pool_;
  std::unique_ptr<Connection> conn_;
};

class Pool {
 public:
  // A pool for the URL that opens connections on demand (none at once). The
  // URL is checked here; connecting happens on acquire.
  static std::expected<Pool, DbError> create(const std::string& url, PoolOptions options = {});

  // Takes a connection: an idle one that passes the check, else a new one while
  // fewer than max_connections are open, else waits in arrival order.
  std::expected<PooledConnection, DbError> acquire() const;
  // Begins a transaction on a connection of its own.
  std::expected<Transaction, DbError> begin() const;

  // Closes the pool for every handle: idle connections close at once, the ones
  // in use when they come back; waiting and later callers fail with
  // "attempted to acquire a connection on a closed pool".
  void close() const;
  bool is_closed() const;

  const PoolOptions& options() const;
  // Connections open now (in use and idle), and idle ones.
  std::size_t size() const;
  std::size_t idle() const;
  // Callers waiting for a connection now.
  std::size_t waiting() const;

 private:
  explicit Pool(std::shared_ptr<detail::PoolHandle> handle) : handle_(std::move(handle)) {}
  std::shared_ptr<detail::PoolHandle> handle_;
};

}  // namespace ambrisa::db

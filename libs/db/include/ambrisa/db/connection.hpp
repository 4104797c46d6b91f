#pragma once

// One PostgreSQL connection and transactions on it. A connection is used by
// one thread at a time (take it from the Pool; the pool is thread-safe). All
// calls block until the server answers.

#include "ambrisa/db/error.hpp"
#include "ambrisa/db/row.hpp"
#include "ambrisa/db/value.hpp"

#include <chrono>
#include <map>
#include <set>
#include <utility>
#include <vector>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

struct pg_conn;

namespace ambrisa::db {

class Connection {
 public:
  static constexpr std::size_t kPreparedStatementLimit = 256;

  explicit Connection(pg_conn* conn);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // One statement with bound parameters ($1, $2, ...), its rows in binary form.
  std::expected<QueryResult, DbError> query(std::string_view sql, const Params& params = {});
  // The same through a statement prepared once on this connection (named,
  // keyed by the text and the parameter types): for the hot statements run
  // again and again, whose parse and plan would otherwise be paid on every
  // call. At most kPreparedStatementLimit are kept per connection; the least
  // recently used one is deallocated to make room (statements built from
  // user filters would otherwise pile up for the connection's life).
  std::expected<QueryResult, DbError> query_prepared(std::string_view sql, const Params& params = {});
  // The same, planned with the statement's generic plan every time (in the
  // same round trip, plan_cache_mode is set for the statement's own implicit
  // transaction). For a statement whose generic plan is known to be right,
  // where PostgreSQL's choice between generic and custom plans would compare
  // costs estimated at different table sizes: custom plans of a large
  // statement cost milliseconds of planning on every run. Inside an open
  // transaction the setting would outlive the statement, so there it runs
  // as query_prepared does.
  std::expected<QueryResult, DbError> query_prepared_generic(std::string_view sql, const Params& params = {});
  std::expected<std::uint64_t, DbError> execute_prepared(std::string_view sql, const Params& params = {});
  // One statement; the number of rows it affected.
  std::expected<std::uint64_t, DbError> execute(std::string_view sql, const Params& params = {});
  // The first row; no row at all is the client's RowNotFound error.
  std::expected<Row, DbError> query_one(std::string_view sql, const Params& params = {});
  // The first row, or nothing.
  std::expected<std::optional<Row>, DbError> query_optional(std::string_view sql, const Params& params = {});
  // One or more statements separated by semicolons as one simple query, without
  // parameters (migration texts). Only for fixed texts of the program.
  std::expected<void, DbError> execute_script(std::string_view sql);

  // True when the server answers (an empty query round trip).
  bool ping();
  // False once the connection is broken or left in an unknown state.
  bool healthy() const;
  // True while a transaction is open or failed on this connection.
  bool in_transaction() const;
  // True when a statement of the open transaction failed (only ROLLBACK works).
  bool transaction_failed() const;
  // The server process of this session (pg_backend_pid()).
  int backend_pid() const;

  // When the connection was opened (for the pool's lifetime rule).
  std::chrono::steady_clock::time_point opened_at() const { return opened_at_; }

  // Facts a caller established on this session and may skip establishing
  // again while the connection lives (a space whose system library was
  // brought up to date here, say). Dropped with the connection.
  bool remembers(std::string_view fact) const { return facts_.contains(fact); }
  void remember(std::string fact) { facts_.insert(std::move(fact)); }

 private:
  std::expected<QueryResult, DbError> run_prepared(std::string_view sql, const Params& params, bool generic);

  pg_conn* conn_;
  std::chrono::steady_clock::time_point opened_at_;
  // Statement text and parameter types -> the server-side statement's name
  // and when it was last run (the use counter's value).
  struct PreparedStatement {
    std::string name;
    std::uint64_t last_use = 0;
  };
  std::map<std::pair<std::string, std::vector<unsigned>>, PreparedStatement> prepared_;
  std::uint64_t prepared_count_ = 0;
  std::uint64_t use_clock_ = 0;
  std::set<std::string, std::less<>> facts_;
};

class PooledConnection;

// A transaction: BEGIN on construction (through begin()), COMMIT by commit();
// dropped without commit it rolls back. Use it as a Connection through ->
// and * (catalog operations take Connection&).
class Transaction {
 public:
  // Begins on a connection that the caller keeps alive for the transaction's life.
  static std::expected<Transaction, DbError> begin(Connection& conn);
  // Begins on a pooled connection that the transaction owns and returns at its end.
  static std::expected<Transaction, DbError> begin(PooledConnection conn);

  Transaction(Transaction&& other) noexcept;
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction();

  std::expected<void, DbError> commit();
  std::expected<void, DbError> rollback();

  Connection& operator*() { return *conn_; }
  Connection* operator->() { return conn_; }
  Connection& connection() { return *conn_; }

 private:
  Transaction(Connection* conn, std::unique_ptr<PooledConnection> owned);
  Connection* conn_;
  std::unique_ptr<PooledConnection> owned_;
  bool open_ = true;
};

// Opens one connection outside any pool, with the connect rule of the pool:
// a refused connection and the server answers 53300 (too many connections) and
// 57P03 (the server is starting) are retried with pauses from 10 ms doubling,
// each at most a fifth of the time left when connecting began, until
// `deadline`; other failures (bad password, unknown database, TLS) fail at once.
// Error texts never contain the URL's password.
std::expected<std::unique_ptr<Connection>, DbError> connect(const std::string& url,
                                                            std::chrono::steady_clock::time_point deadline);

// Checks that a URL parses as PostgreSQL connection options; the error is
// "error with configuration: ..." without the password.
std::expected<void, DbError> parse_url(const std::string& url);

}  // namespace ambrisa::db

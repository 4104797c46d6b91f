#pragma once

// One PostgreSQL connection and transactions on it. A connection is used by
// one thread at a time (take it from the Pool; the pool is thread-safe). All
// calls block until the server answers.

#include "ambrisa/db/error.hpp"
#include "ambrisa/db/row.hpp"
#include "ambrisa/db/value.hpp"

#include <algorithm>
#include <chrono>
#include <set>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

struct pg_conn;

namespace ambrisa::db {

namespace detail {
struct PoolState;
struct Step;
struct Answers;
}  // namespace detail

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

  // True when the server answers (an empty query round trip). A connection
  // the pool has just handed out is checked by it, and replaced by a fresh
  // one when the check fails.
  bool ping();
  // False once the connection is broken or left in an unknown state.
  bool healthy() const;
  // True while a transaction is open or failed on this connection.
  bool in_transaction() const;
  // True when a statement of the open transaction failed (only ROLLBACK works).
  bool transaction_failed() const;
  // The server process of this session (pg_backend_pid()). A connection the
  // pool has just handed out is checked first (one round trip), so this is
  // the session the next statement runs on.
  int backend_pid();

  // When the connection was opened (for the pool's lifetime rule).
  std::chrono::steady_clock::time_point opened_at() const { return opened_at_; }

  // Facts a caller established on this session and may skip establishing
  // again while the connection lives (a space whose system library was
  // brought up to date here, say). Dropped with the connection.
  bool remembers(std::string_view fact) const { return facts_.contains(fact); }
  void remember(std::string fact) { facts_.insert(std::move(fact)); }

 private:
  friend struct detail::PoolState;

  // A connection handed out again by the pool is checked before its first
  // statement runs; the check (an empty query) travels in front of that
  // statement in one pipeline, so it costs no round trip of its own. `url`
  // (the pool's, alive as long as the pool) opens the replacement of a
  // session that fails the check, waiting at most `timeout`.
  void check_before_next_statement(const std::string* url, std::chrono::milliseconds timeout);
  // Runs the steps in one round trip with the pending check in front. True:
  // the check passed and `answers` holds each step's result. False: the
  // check failed where the server cannot have run any step, and the session
  // has been replaced by a fresh one, on which the caller runs them again.
  // An error: no fresh session could be opened.
  std::expected<bool, DbError> run_checked(std::span<const detail::Step> steps, detail::Answers& answers);
  // True when the server ended this idle session (read without waiting).
  bool ended_while_idle();
  // Settles a pending check on its own (one round trip).
  std::expected<void, DbError> settle_check();
  // Closes the session that failed its check and opens a fresh one in its
  // place: the prepared statements and remembered facts go with the old one.
  std::expected<void, DbError> reopen();
  std::expected<QueryResult, DbError> run_prepared(std::string_view sql, const Params& params, bool generic);

  pg_conn* conn_;
  std::chrono::steady_clock::time_point opened_at_;
  bool check_pending_ = false;
  bool lost_ = false;  // the session failed its check and no fresh one is open yet
  // Server notices ("relation ... already exists, skipping") are not errors:
  // they are counted, not shown; one heard while idle is a session's end.
  static void count_notice(void* self, const char* message);
  std::uint64_t notices_ = 0;
  const std::string* reopen_url_ = nullptr;
  std::chrono::milliseconds reopen_timeout_{0};
  // Statement text and parameter types -> the server-side statement's name
  // and when it was last run (the use counter's value). Looked up by a view
  // of the text and types, without copying them.
  struct StatementKey {
    std::string sql;
    std::vector<unsigned> types;
  };
  struct StatementKeyView {
    std::string_view sql;
    std::span<const unsigned> types;
  };
  struct StatementKeyHash {
    using is_transparent = void;
    std::size_t operator()(const StatementKeyView& key) const;
    std::size_t operator()(const StatementKey& key) const { return (*this)(StatementKeyView{key.sql, key.types}); }
  };
  struct StatementKeyEqual {
    using is_transparent = void;
    static StatementKeyView view(const StatementKey& key) { return {key.sql, key.types}; }
    static StatementKeyView view(const StatementKeyView& key) { return key; }
    template <class A, class B>
    bool operator()(const A& a, const B& b) const {
      const StatementKeyView x = view(a), y = view(b);
      return x.sql == y.sql && std::equal(x.types.begin(), x.types.end(), y.types.begin(), y.types.end());
    }
  };
  struct PreparedStatement {
    std::string name;
    std::uint64_t last_use = 0;
  };
  std::unordered_map<StatementKey, PreparedStatement, StatementKeyHash, StatementKeyEqual> prepared_;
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

#include "ambrisa/db/connection.hpp"

#include "ambrisa/db/pool.hpp"
#include "ambrisa/platform/job_timing.hpp"
#include "pg_error.hpp"
#include "result_handle.hpp"

#include <libpq-fe.h>
#include <poll.h>

#include <algorithm>
#include <array>
#include <thread>
#include <vector>

namespace ambrisa::db {

using Clock = std::chrono::steady_clock;

namespace {
// Server notices ("relation ... already exists, skipping") are not errors; keep
// them off standard error.
void ignore_notice(void*, const char*) {}
}  // namespace

Connection::Connection(pg_conn* conn) : conn_(conn), opened_at_(Clock::now()) {
  PQsetNoticeProcessor(conn_, ignore_notice, nullptr);
}

Connection::~Connection() { PQfinish(conn_); }

namespace {

// The parameters in libpq's parallel arrays.
struct BoundParams {
  std::vector<Oid> types;
  std::vector<const char*> values;
  std::vector<int> lengths;
  std::vector<int> formats;

  explicit BoundParams(const Params& params) {
    types.reserve(params.size());
    for (const Param& p : params) {
      types.push_back(p.type());
      values.push_back(p.value() ? p.value()->data() : nullptr);
      lengths.push_back(p.value() ? static_cast<int>(p.value()->size()) : 0);
      formats.push_back(p.binary() ? 1 : 0);
    }
  }
  int count() const { return static_cast<int>(types.size()); }
};

std::expected<QueryResult, DbError> take_result(PGresult* raw, pg_conn* conn) {
  auto handle = std::make_shared<detail::ResultHandle>(raw);
  const auto status = raw ? PQresultStatus(raw) : PGRES_FATAL_ERROR;
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
    return std::unexpected(DbError(detail::error_from_result(raw, conn)));
  }
  return QueryResult(std::move(handle));
}

}  // namespace

std::expected<QueryResult, DbError> Connection::query(std::string_view sql, const Params& params) {
  const platform::PhaseScope timed(platform::JobPhase::catalog);
  const std::string text(sql);
  const BoundParams bound(params);
  return take_result(PQexecParams(conn_, text.c_str(), bound.count(), bound.types.data(), bound.values.data(),
                                  bound.lengths.data(), bound.formats.data(), /*resultFormat=*/1),
                     conn_);
}

std::expected<QueryResult, DbError> Connection::query_prepared(std::string_view sql, const Params& params) {
  return run_prepared(sql, params, /*generic=*/false);
}

std::expected<QueryResult, DbError> Connection::query_prepared_generic(std::string_view sql, const Params& params) {
  return run_prepared(sql, params, /*generic=*/!in_transaction());
}

namespace {

// Runs a prepared statement after setting plan_cache_mode to its generic plan
// for the implicit transaction that both share: one pipeline, one round trip.
// The setting ends with that transaction at the pipeline's sync.
std::expected<QueryResult, DbError> exec_prepared_generic(pg_conn* conn, const std::string& name,
                                                          const BoundParams& bound) {
  if (PQenterPipelineMode(conn) == 0) return take_result(nullptr, conn);
  const bool sent =
      PQsendQueryParams(conn, "SELECT set_config('plan_cache_mode', 'force_generic_plan', true)", 0, nullptr, nullptr,
                        nullptr, nullptr, /*resultFormat=*/1) == 1 &&
      PQsendQueryPrepared(conn, name.c_str(), bound.count(), bound.values.data(), bound.lengths.data(),
                          bound.formats.data(), /*resultFormat=*/1) == 1 &&
      PQpipelineSync(conn) == 1;
  if (!sent) {
    // Only a broken connection refuses to queue: what was queued is dropped
    // and the connection leaves pipeline mode as well as it can.
    auto failure = take_result(nullptr, conn);
    while (PGresult* result = PQgetResult(conn)) PQclear(result);
    PQexitPipelineMode(conn);
    return failure;
  }
  // Each statement answers its result and then NULL; the sync ends the
  // pipeline. A failed setting aborts the statement: its error is the one kept.
  std::array<PGresult*, 2> results{nullptr, nullptr};
  std::size_t statement = 0;
  for (;;) {
    PGresult* result = PQgetResult(conn);
    if (result == nullptr) {
      if (PQstatus(conn) != CONNECTION_OK) break;
      ++statement;
      continue;
    }
    if (PQresultStatus(result) == PGRES_PIPELINE_SYNC) {
      PQclear(result);
      break;
    }
    if (statement < results.size() && results[statement] == nullptr) results[statement] = result;
    else PQclear(result);
  }
  PQexitPipelineMode(conn);
  auto setting = take_result(results[0], conn);
  auto answer = take_result(results[1], conn);
  return setting ? answer : setting;
}

}  // namespace

std::expected<QueryResult, DbError> Connection::run_prepared(std::string_view sql, const Params& params, bool generic) {
  const platform::PhaseScope timed(platform::JobPhase::catalog);
  const BoundParams bound(params);
  auto key = std::make_pair(std::string(sql), std::vector<unsigned>(bound.types.begin(), bound.types.end()));
  const auto run = [&](const std::string& name) {
    if (generic) return exec_prepared_generic(conn_, name, bound);
    return take_result(PQexecPrepared(conn_, name.c_str(), bound.count(), bound.values.data(), bound.lengths.data(),
                                      bound.formats.data(), /*resultFormat=*/1),
                       conn_);
  };
  const auto prepare = [&]() -> std::expected<std::string, DbError> {
    std::string name = "ambrisa_statement_" + std::to_string(++prepared_count_);
    auto made = take_result(PQprepare(conn_, name.c_str(), key.first.c_str(), bound.count(), bound.types.data()), conn_);
    if (!made) return std::unexpected(made.error());
    return name;
  };
  const auto deallocate = [&](const std::string& name) { PQclear(PQexec(conn_, ("DEALLOCATE " + name).c_str())); };
  auto found = prepared_.find(key);
  if (found == prepared_.end()) {
    auto name = prepare();
    if (!name) return std::unexpected(name.error());
    if (prepared_.size() >= kPreparedStatementLimit) {
      // Room for the new one: the statement run longest ago goes (prepared
      // statements belong to the session, not to a transaction).
      auto oldest = std::min_element(prepared_.begin(), prepared_.end(), [](const auto& a, const auto& b) {
        return a.second.last_use < b.second.last_use;
      });
      deallocate(oldest->second.name);
      prepared_.erase(oldest);
    }
    found = prepared_.emplace(key, PreparedStatement{std::move(*name)}).first;
  }
  found->second.last_use = ++use_clock_;
  auto result = run(found->second.name);
  // A table changed under the statement ("cached plan must not change result
  // type") outside a transaction: prepare it again once.
  if (!result && result.error().sqlstate() == "0A000" && !in_transaction()) {
    deallocate(found->second.name);
    prepared_.erase(found);
    auto name = prepare();
    if (!name) return std::unexpected(name.error());
    found = prepared_.emplace(key, PreparedStatement{std::move(*name), ++use_clock_}).first;
    result = run(found->second.name);
  }
  return result;
}

std::expected<std::uint64_t, DbError> Connection::execute(std::string_view sql, const Params& params) {
  auto result = query(sql, params);
  if (!result) return std::unexpected(result.error());
  return result->rows_affected();
}

std::expected<std::uint64_t, DbError> Connection::execute_prepared(std::string_view sql, const Params& params) {
  auto result = query_prepared(sql, params);
  if (!result) return std::unexpected(result.error());
  return result->rows_affected();
}

std::expected<Row, DbError> Connection::query_one(std::string_view sql, const Params& params) {
  auto result = query(sql, params);
  if (!result) return std::unexpected(result.error());
  if (result->empty()) return std::unexpected(DbError(ClientError::of(ClientError::Kind::RowNotFound)));
  return (*result)[0];
}

std::expected<std::optional<Row>, DbError> Connection::query_optional(std::string_view sql, const Params& params) {
  auto result = query(sql, params);
  if (!result) return std::unexpected(result.error());
  if (result->empty()) return std::optional<Row>();
  return std::optional<Row>((*result)[0]);
}

std::expected<void, DbError> Connection::execute_script(std::string_view sql) {
  const platform::PhaseScope timed(platform::JobPhase::catalog);
  const std::string text(sql);
  if (PQsendQuery(conn_, text.c_str()) == 0) return std::unexpected(DbError(detail::error_from_result(nullptr, conn_)));
  // A simple query answers one result per statement; the first failure ends it.
  std::optional<ClientError> failure;
  while (PGresult* result = PQgetResult(conn_)) {
    const auto status = PQresultStatus(result);
    if (!failure && status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK && status != PGRES_EMPTY_QUERY) {
      failure = detail::error_from_result(result, conn_);
    }
    PQclear(result);
  }
  if (failure) return std::unexpected(DbError(*failure));
  return {};
}

bool Connection::ping() {
  if (PQstatus(conn_) != CONNECTION_OK) return false;
  PGresult* result = PQexec(conn_, "");
  const bool ok = result != nullptr && PQresultStatus(result) == PGRES_EMPTY_QUERY;
  PQclear(result);
  return ok && PQstatus(conn_) == CONNECTION_OK;
}

bool Connection::healthy() const {
  if (PQstatus(conn_) != CONNECTION_OK) return false;
  const auto status = PQtransactionStatus(conn_);
  return status == PQTRANS_IDLE || status == PQTRANS_INTRANS || status == PQTRANS_INERROR;
}

bool Connection::in_transaction() const {
  const auto status = PQtransactionStatus(conn_);
  return status == PQTRANS_INTRANS || status == PQTRANS_INERROR;
}

bool Connection::transaction_failed() const { return PQtransactionStatus(conn_) == PQTRANS_INERROR; }

int Connection::backend_pid() const { return PQbackendPID(conn_); }

// ---- transactions ----

Transaction::Transaction(Connection* conn, std::unique_ptr<PooledConnection> owned)
    : conn_(conn), owned_(std::move(owned)) {}

Transaction::Transaction(Transaction&& other) noexcept
    : conn_(other.conn_), owned_(std::move(other.owned_)), open_(other.open_) {
  other.open_ = false;
}

std::expected<Transaction, DbError> Transaction::begin(Connection& conn) {
  if (!conn.healthy() || conn.in_transaction()) {
    return std::unexpected(DbError(ClientError::of(ClientError::Kind::BeginFailed)));
  }
  if (auto begun = conn.execute("BEGIN"); !begun) return std::unexpected(begun.error());
  return Transaction(&conn, nullptr);
}

std::expected<Transaction, DbError> Transaction::begin(PooledConnection conn) {
  auto owned = std::make_unique<PooledConnection>(std::move(conn));
  Connection* raw = &owned->connection();
  if (!raw->healthy() || raw->in_transaction()) {
    return std::unexpected(DbError(ClientError::of(ClientError::Kind::BeginFailed)));
  }
  if (auto begun = raw->execute("BEGIN"); !begun) return std::unexpected(begun.error());
  return Transaction(raw, std::move(owned));
}

std::expected<void, DbError> Transaction::commit() {
  open_ = false;
  // COMMIT of a failed transaction only rolls it back; report that as the failure it is.
  const bool failed = conn_->transaction_failed();
  auto done = conn_->execute("COMMIT");
  if (!done) return std::unexpected(done.error());
  if (failed) {
    return std::unexpected(DbError(ClientError::database(
        "current transaction is aborted, commands ignored until end of transaction block", "25P02")));
  }
  return {};
}

std::expected<void, DbError> Transaction::rollback() {
  open_ = false;
  auto done = conn_->execute("ROLLBACK");
  if (!done) return std::unexpected(done.error());
  return {};
}

Transaction::~Transaction() {
  if (open_ && conn_ != nullptr && conn_->healthy()) (void)conn_->execute("ROLLBACK");
}

// ---- connecting ----

std::expected<void, DbError> parse_url(const std::string& url) {
  char* error = nullptr;
  PQconninfoOption* options = PQconninfoParse(url.c_str(), &error);
  if (options == nullptr) {
    std::string message = error ? detail::trim_message(error) : "the connection URL could not be parsed";
    PQfreemem(error);
    return std::unexpected(DbError(ClientError::of(ClientError::Kind::Configuration, detail::redact_password(message, url))));
  }
  PQconninfoFree(options);
  return {};
}

namespace {

struct Attempt {
  std::unique_ptr<Connection> conn;
  std::optional<detail::ConnectFailure> failure;
  bool timed_out = false;
};

Attempt connect_once(const std::string& url, Clock::time_point deadline) {
  // Catalog statements are short; JIT compilation (triggered by the planner's
  // cost estimate of the claim's ordering over a deep queue) costs hundreds of
  // milliseconds per statement and gains nothing, so sessions start without it
  // unless the URL sets its own server options.
  const bool own_options = url.find("options=") != std::string::npos;
  const char* keywords[] = {"dbname", own_options ? nullptr : "options", nullptr};
  const char* values[] = {url.c_str(), own_options ? nullptr : "-c jit=off", nullptr};
  PGconn* conn = PQconnectStartParams(keywords, values, /*expand_dbname=*/1);
  if (conn == nullptr) return {nullptr, detail::ConnectFailure{ClientError::io("out of memory"), false}};
  // Verbose fields make the server's SQLSTATE part of a failed connection's message.
  PQsetErrorVerbosity(conn, PQERRORS_VERBOSE);
  if (PQstatus(conn) == CONNECTION_BAD) {
    // Failing before any socket work: the options themselves are wrong.
    std::string message = detail::redact_password(detail::trim_message(PQerrorMessage(conn)), url);
    PQfinish(conn);
    return {nullptr, detail::ConnectFailure{ClientError::of(ClientError::Kind::Configuration, message), false}};
  }
  PostgresPollingStatusType status = PGRES_POLLING_WRITING;
  while (status != PGRES_POLLING_OK && status != PGRES_POLLING_FAILED) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      PQfinish(conn);
      return {nullptr, std::nullopt, true};
    }
    pollfd fd{PQsocket(conn), static_cast<short>(status == PGRES_POLLING_READING ? POLLIN : POLLOUT), 0};
    const int ready = ::poll(&fd, 1, static_cast<int>(std::min<long long>(left, 1000)));
    if (ready == 0) continue;
    status = PQconnectPoll(conn);
  }
  if (status == PGRES_POLLING_FAILED) {
    auto failure = detail::classify_connect_failure(PQerrorMessage(conn));
    failure.error.detail = detail::redact_password(failure.error.detail, url);
    PQfinish(conn);
    return {nullptr, failure};
  }
  PQsetErrorVerbosity(conn, PQERRORS_DEFAULT);
  return {std::make_unique<Connection>(conn), std::nullopt};
}

}  // namespace

std::expected<std::unique_ptr<Connection>, DbError> connect(const std::string& url, Clock::time_point deadline) {
  const auto started = Clock::now();
  const auto longest_pause = (deadline - started) / 5;
  Clock::duration pause = std::chrono::milliseconds(10);
  for (;;) {
    Attempt attempt = connect_once(url, deadline);
    if (attempt.conn) return std::move(attempt.conn);
    if (attempt.timed_out) return std::unexpected(DbError(ClientError::of(ClientError::Kind::PoolTimedOut)));
    if (!attempt.failure->retryable) return std::unexpected(DbError(attempt.failure->error));
    const auto wait = std::min(pause, longest_pause);
    if (Clock::now() + wait >= deadline) return std::unexpected(DbError(ClientError::of(ClientError::Kind::PoolTimedOut)));
    std::this_thread::sleep_for(wait);
    pause *= 2;
  }
}

}  // namespace ambrisa::db

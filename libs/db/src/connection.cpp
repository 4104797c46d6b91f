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

void Connection::count_notice(void* self, const char*) { ++static_cast<Connection*>(self)->notices_; }

Connection::Connection(pg_conn* conn) : conn_(conn), opened_at_(Clock::now()) {
  PQsetNoticeProcessor(conn_, count_notice, this);
}

Connection::~Connection() { PQfinish(conn_); }

namespace {

// One column of libpq's parallel parameter arrays: inline for the usual few
// parameters, so binding a statement allocates nothing.
template <class T>
class Slots {
 public:
  static constexpr std::size_t kInline = 16;
  Slots() = default;
  Slots(const Slots&) = delete;
  Slots& operator=(const Slots&) = delete;
  void resize(std::size_t n) {
    if (n > kInline) {
      heap_.resize(n);
      data_ = heap_.data();
    }
  }
  T* data() { return data_; }
  const T* data() const { return data_; }

 private:
  std::array<T, kInline> inline_{};
  std::vector<T> heap_;
  T* data_ = inline_.data();
};

}  // namespace

namespace detail {

// The parameters in libpq's parallel arrays.
struct BoundParams {
  Slots<Oid> types;
  Slots<const char*> values;
  Slots<int> lengths;
  Slots<int> formats;
  std::size_t size = 0;

  explicit BoundParams(const Params& params) : size(params.size()) {
    types.resize(size);
    values.resize(size);
    lengths.resize(size);
    formats.resize(size);
    for (std::size_t i = 0; i < size; ++i) {
      const Param& p = params[i];
      types.data()[i] = p.type();
      values.data()[i] = p.value() ? p.value()->data() : nullptr;
      lengths.data()[i] = p.value() ? static_cast<int>(p.value()->size()) : 0;
      formats.data()[i] = p.binary() ? 1 : 0;
    }
  }
  BoundParams(const BoundParams&) = delete;
  BoundParams& operator=(const BoundParams&) = delete;
  int count() const { return static_cast<int>(size); }
  std::span<const unsigned> type_span() const { return {types.data(), size}; }
};

// One statement of a pipeline.
struct Step {
  enum class Kind { query, prepare, prepared };
  Kind kind;
  const char* text;  // the SQL (query, prepare) or the statement's name (prepared)
  const char* name = nullptr;  // the name to prepare under (prepare)
  const BoundParams* bound = nullptr;
};

// The first result of each step of one pipeline (null where none came).
struct Answers {
  static constexpr std::size_t kMaxSteps = 4;
  std::array<PGresult*, kMaxSteps> results{};
  bool sent = false;  // every step and the sync were queued
  Answers() = default;
  Answers(const Answers&) = delete;
  Answers& operator=(const Answers&) = delete;
  ~Answers() {
    for (PGresult* result : results) PQclear(result);
  }
  PGresult* take(std::size_t step) { return std::exchange(results[step], nullptr); }
};

}  // namespace detail

namespace {

using detail::Answers;
using detail::BoundParams;
using detail::Step;

std::expected<QueryResult, DbError> take_result(PGresult* raw, pg_conn* conn) {
  auto handle = std::make_shared<detail::ResultHandle>(raw);
  const auto status = raw ? PQresultStatus(raw) : PGRES_FATAL_ERROR;
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
    return std::unexpected(DbError(detail::error_from_result(raw, conn)));
  }
  return QueryResult(std::move(handle));
}

const BoundParams& no_params() {
  static const BoundParams none{Params{}};
  return none;
}

// The check of a pooled connection: an empty query, answered by the server
// without touching anything.
const Step kCheck{Step::Kind::query, ""};

bool queue_step(pg_conn* conn, const Step& step) {
  const BoundParams& bound = step.bound ? *step.bound : no_params();
  switch (step.kind) {
    case Step::Kind::query:
      return PQsendQueryParams(conn, step.text, bound.count(), bound.types.data(), bound.values.data(),
                               bound.lengths.data(), bound.formats.data(), /*resultFormat=*/1) == 1;
    case Step::Kind::prepare:
      return PQsendPrepare(conn, step.name, step.text, bound.count(), bound.types.data()) == 1;
    case Step::Kind::prepared:
      return PQsendQueryPrepared(conn, step.text, bound.count(), bound.values.data(), bound.lengths.data(),
                                 bound.formats.data(), /*resultFormat=*/1) == 1;
  }
  return false;
}

// Sends the steps as one pipeline closed by one sync: one round trip, and
// one implicit transaction that the sync ends. The server runs no step after
// a failed one (each answers "pipeline aborted"). Each step's first result
// is kept in `answers`.
void run_pipeline(pg_conn* conn, std::span<const Step> steps, Answers& answers) {
  if (PQenterPipelineMode(conn) == 0) return;
  answers.sent = true;
  for (const Step& step : steps) {
    if (!queue_step(conn, step)) {
      answers.sent = false;
      break;
    }
  }
  if (answers.sent) answers.sent = PQpipelineSync(conn) == 1;
  if (!answers.sent) {
    // Only a broken connection refuses to queue: what was queued is dropped
    // and the connection leaves pipeline mode as well as it can.
    while (PGresult* result = PQgetResult(conn)) PQclear(result);
    PQexitPipelineMode(conn);
    return;
  }
  // Each step answers its result and then NULL; the sync ends the pipeline.
  std::size_t step = 0;
  for (;;) {
    PGresult* result = PQgetResult(conn);
    if (result == nullptr) {
      if (PQstatus(conn) != CONNECTION_OK) break;
      ++step;
      continue;
    }
    if (PQresultStatus(result) == PGRES_PIPELINE_SYNC) {
      PQclear(result);
      break;
    }
    if (step < steps.size() && answers.results[step] == nullptr) answers.results[step] = result;
    else PQclear(result);
  }
  PQexitPipelineMode(conn);
}

// True when the server itself refused the check: it answered with an error
// of its own, so it ran nothing queued behind the check (a failed statement
// skips the rest of the pipeline; a fatal one ends the session).
bool refused_by_server(const PGresult* check) {
  if (check == nullptr || PQresultStatus(check) != PGRES_FATAL_ERROR) return false;
  const char* sqlstate = PQresultErrorField(check, PG_DIAG_SQLSTATE);
  return sqlstate != nullptr && *sqlstate != '\0';
}

}  // namespace

bool Connection::ended_while_idle() {
  // A session the server ends (a terminated backend, an idle time-out, a
  // shutdown) sends its last words, which arrive as a notice while idle, and
  // closes. Costs one poll, no round trip; data of the secure layer alone
  // (session tickets) is no reason to give up a connection.
  pollfd fd{PQsocket(conn_), POLLIN, 0};
  if (fd.fd < 0) return true;
  if (::poll(&fd, 1, 0) <= 0) return false;
  const std::uint64_t heard = notices_;
  if (PQconsumeInput(conn_) == 0) return true;
  (void)PQisBusy(conn_);  // parses what arrived: the last words reach the notice counter
  return PQstatus(conn_) != CONNECTION_OK || notices_ != heard;
}

void Connection::check_before_next_statement(const std::string* url, std::chrono::milliseconds timeout) {
  check_pending_ = true;
  reopen_url_ = url;
  reopen_timeout_ = timeout;
}

std::expected<void, DbError> Connection::reopen() {
  lost_ = true;
  auto fresh = connect(*reopen_url_, Clock::now() + reopen_timeout_);
  if (!fresh) return std::unexpected(fresh.error());
  // The fresh connection takes the dead session with it when it goes.
  std::swap(conn_, (*fresh)->conn_);
  PQsetNoticeProcessor(conn_, count_notice, this);
  PQsetNoticeProcessor((*fresh)->conn_, count_notice, fresh->get());
  opened_at_ = (*fresh)->opened_at_;
  prepared_.clear();
  facts_.clear();
  check_pending_ = false;
  lost_ = false;
  return {};
}

std::expected<bool, DbError> Connection::run_checked(std::span<const Step> steps, Answers& answers) {
  if (!lost_ && !ended_while_idle()) {
    std::array<Step, Answers::kMaxSteps> all{kCheck};
    const std::size_t count = std::min(steps.size() + 1, all.size());
    std::copy_n(steps.begin(), count - 1, all.begin() + 1);
    run_pipeline(conn_, std::span<const Step>(all.data(), count), answers);
    const bool passed = answers.results[0] != nullptr && PQresultStatus(answers.results[0]) == PGRES_EMPTY_QUERY;
    // A session lost without the server's word after the statements went
    // out may have run them: they are not run again, their errors are the
    // answer, and the broken connection is closed when it goes back.
    if (passed || (answers.sent && !refused_by_server(answers.results[0]))) {
      check_pending_ = false;
      PQclear(answers.take(0));
      // The steps' results move to their own places.
      std::move(answers.results.begin() + 1, answers.results.begin() + count, answers.results.begin());
      answers.results[count - 1] = nullptr;
      return true;
    }
    for (std::size_t step = 0; step < count; ++step) PQclear(answers.take(step));
  }
  if (auto reopened = reopen(); !reopened) return std::unexpected(reopened.error());
  return false;
}

std::expected<void, DbError> Connection::settle_check() {
  if (!check_pending_) return {};
  Answers answers;
  auto checked = run_checked({}, answers);
  if (!checked) return std::unexpected(checked.error());
  return {};
}

std::expected<QueryResult, DbError> Connection::query(std::string_view sql, const Params& params) {
  const platform::PhaseScope timed(platform::JobPhase::catalog);
  const std::string text(sql);
  const BoundParams bound(params);
  if (check_pending_) {
    const Step step{Step::Kind::query, text.c_str(), nullptr, &bound};
    Answers answers;
    auto checked = run_checked(std::span<const Step>(&step, 1), answers);
    if (!checked) return std::unexpected(checked.error());
    if (*checked) return take_result(answers.take(0), conn_);
  }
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

std::size_t Connection::StatementKeyHash::operator()(const StatementKeyView& key) const {
  std::size_t hash = std::hash<std::string_view>{}(key.sql);
  for (const unsigned type : key.types) hash = hash * 1099511628211u ^ type;
  return hash;
}

namespace {

// Sets plan_cache_mode to the generic plan for the implicit transaction that
// it and the statement behind it share; the setting ends with that
// transaction at the pipeline's sync.
const Step kGenericPlan{Step::Kind::query, "SELECT set_config('plan_cache_mode', 'force_generic_plan', true)"};

}  // namespace

std::expected<QueryResult, DbError> Connection::run_prepared(std::string_view sql, const Params& params, bool generic) {
  const platform::PhaseScope timed(platform::JobPhase::catalog);
  const BoundParams bound(params);
  const StatementKeyView key{sql, bound.type_span()};
  const auto deallocate = [&](const std::string& name) { PQclear(PQexec(conn_, ("DEALLOCATE " + name).c_str())); };
  // Makes room for one more statement: the one run longest ago goes
  // (prepared statements belong to the session, not to a transaction).
  const auto make_room = [&] {
    if (prepared_.size() < kPreparedStatementLimit) return;
    auto oldest = std::min_element(prepared_.begin(), prepared_.end(), [](const auto& a, const auto& b) {
      return a.second.last_use < b.second.last_use;
    });
    deallocate(oldest->second.name);
    prepared_.erase(oldest);
  };
  // The statement's steps: its preparation when it is new on this session,
  // the generic plan's setting, the run. Their results come back in order.
  for (;;) {
    auto found = prepared_.find(key);
    const bool is_new = found == prepared_.end();
    // Only a statement new on this session copies its text and names it.
    std::string fresh_name;
    std::string fresh_sql;
    if (is_new) {
      fresh_name = "ambrisa_statement_" + std::to_string(++prepared_count_);
      fresh_sql = std::string(sql);
    }
    const char* name = is_new ? fresh_name.c_str() : found->second.name.c_str();
    std::array<Step, 3> steps{};
    std::size_t count = 0;
    if (is_new) steps[count++] = Step{Step::Kind::prepare, fresh_sql.c_str(), name, &bound};
    if (generic) steps[count++] = kGenericPlan;
    steps[count++] = Step{Step::Kind::prepared, name, nullptr, &bound};
    Answers answers;
    if (check_pending_) {
      auto checked = run_checked(std::span<const Step>(steps.data(), count), answers);
      if (!checked) return std::unexpected(checked.error());
      if (!*checked) continue;  // a fresh session: its statements are prepared afresh
    } else if (count == 1) {
      answers.results[0] = PQexecPrepared(conn_, name, bound.count(), bound.values.data(), bound.lengths.data(),
                                          bound.formats.data(), /*resultFormat=*/1);
    } else {
      run_pipeline(conn_, std::span<const Step>(steps.data(), count), answers);
    }
    std::size_t at = 0;
    if (is_new) {
      auto made = take_result(answers.take(at++), conn_);
      if (!made) return std::unexpected(made.error());
      make_room();
      found = prepared_.emplace(StatementKey{std::move(fresh_sql), {key.types.begin(), key.types.end()}},
                                PreparedStatement{std::move(fresh_name)}).first;
    }
    found->second.last_use = ++use_clock_;
    if (generic) {
      auto setting = take_result(answers.take(at++), conn_);
      if (!setting) return std::unexpected(setting.error());
    }
    auto result = take_result(answers.take(at), conn_);
    // A table changed under the statement ("cached plan must not change
    // result type") outside a transaction: prepare it again once.
    if (!result && !is_new && result.error().sqlstate() == "0A000" && !in_transaction()) {
      deallocate(found->second.name);
      prepared_.erase(found);
      continue;
    }
    return result;
  }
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
  // Several statements in one simple query cannot share a pipeline with the
  // check: it goes first, on its own.
  if (auto checked = settle_check(); !checked) return std::unexpected(checked.error());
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
  if (check_pending_) {
    // The check is the ping; a fresh session in place of a dead one answers.
    return settle_check().has_value() && healthy();
  }
  if (PQstatus(conn_) != CONNECTION_OK) return false;
  PGresult* result = PQexec(conn_, "");
  const bool ok = result != nullptr && PQresultStatus(result) == PGRES_EMPTY_QUERY;
  PQclear(result);
  return ok && PQstatus(conn_) == CONNECTION_OK;
}

bool Connection::healthy() const {
  if (lost_ || PQstatus(conn_) != CONNECTION_OK) return false;
  const auto status = PQtransactionStatus(conn_);
  return status == PQTRANS_IDLE || status == PQTRANS_INTRANS || status == PQTRANS_INERROR;
}

bool Connection::in_transaction() const {
  const auto status = PQtransactionStatus(conn_);
  return status == PQTRANS_INTRANS || status == PQTRANS_INERROR;
}

bool Connection::transaction_failed() const { return PQtransactionStatus(conn_) == PQTRANS_INERROR; }

int Connection::backend_pid() {
  (void)settle_check();
  return PQbackendPID(conn_);
}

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

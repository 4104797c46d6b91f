/*
 * Reaches the catalog database through libpq. Both open and ping make a fresh connection, run
 * SELECT 1 on it and close it on return, so a Catalog keeps just its URL and calls share no
 * session. Failures travel back as a CatalogError whose message is flattened to one line.
 */
#include "catalog.hpp"

#include <libpq-fe.h>

#include <memory>

namespace corbrin {
namespace {

using Connection = std::unique_ptr<PGconn, decltype(&PQfinish)>;
using Result = std::unique_ptr<PGresult, decltype(&PQclear)>;

// libpq messages usually end in a newline and may span lines; the lines "a" and "b" come out as "a
// b".
std::string one_line(std::string text) {
  for (char& c : text) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

std::expected<Connection, CatalogError> connect(const std::string& url, std::chrono::seconds deadline) {
  // libpq takes a connect_timeout of zero as no limit, so a deadline of 0 is raised to 1 second.
  const std::string timeout = std::to_string(std::max<long long>(1, deadline.count()));
  const char* keywords[] = {"dbname", "connect_timeout", nullptr};
  const char* values[] = {url.c_str(), timeout.c_str(), nullptr};
  // The final 1 lets libpq expand a connection URI passed as dbname. connect_timeout follows it in
  // the arrays, so it overrides one given in the URL.
  Connection connection(PQconnectdbParams(keywords, values, 1), &PQfinish);
  if (!connection) return std::unexpected(CatalogError{"out of memory while connecting to the catalog"});
  if (PQstatus(connection.get()) != CONNECTION_OK) {
    return std::unexpected(CatalogError{one_line(PQerrorMessage(connection.get()))});
  }
  return connection;
}

std::expected<void, CatalogError> run(PGconn* connection, const char* sql, int parameters, const char* const* values) {
  Result result(PQexecParams(connection, sql, parameters, nullptr, values, nullptr, nullptr, 0), &PQclear);
  // A null result reads as PGRES_FATAL_ERROR and so takes the failure branch too.
  const auto status = PQresultStatus(result.get());
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
    return std::unexpected(CatalogError{one_line(PQresultErrorMessage(result.get()))});
  }
  return {};
}

}  // namespace

int catalog_schema_version() { return 103; }

std::expected<std::shared_ptr<Catalog>, CatalogError> Catalog::open(const std::string& url) {
  auto connection = connect(url, std::chrono::seconds(30));
  if (!connection) return std::unexpected(connection.error());
  if (auto checked = run(connection->get(), "SELECT 1", 0, nullptr); !checked) return std::unexpected(checked.error());
  return std::shared_ptr<Catalog>(new Catalog(url));
}

std::expected<void, CatalogError> Catalog::ensure_space(const ambrisa::platform::Uuid&) {
  // The spaces table arrives with the catalog schema; until then there is no row to ensure.
  return {};
}

std::expected<void, CatalogError> Catalog::ping(std::chrono::seconds deadline) const {
  auto connection = connect(url_, deadline);
  if (!connection) return std::unexpected(connection.error());
  // statement_timeout counts milliseconds, so 5 seconds becomes 5000. It is set before the probe
  // because it governs later statements of the session.
  const std::string timeout = "SET statement_timeout = " + std::to_string(deadline.count() * 1000);
  if (auto set = run(connection->get(), timeout.c_str(), 0, nullptr); !set) return std::unexpected(set.error());
  return run(connection->get(), "SELECT 1", 0, nullptr);
}

}  // namespace corbrin

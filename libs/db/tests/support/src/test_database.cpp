/*
 * Gives a test its own PostgreSQL database for as long as a TestDatabase object lives.
 * Construction creates it and destruction drops it, both over a short-lived connection to the
 * cluster's `postgres` database, because a database cannot be dropped from a session connected to
 * it. The cluster comes from one environment variable, whose URL is rewritten to name the wanted
 * database.
 */
#include "ambrisa/testsupport/test_database.hpp"

#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <atomic>
#include <cstdlib>
#include <random>
#include <stdexcept>
#include <unistd.h>

namespace ambrisa::testsupport {
namespace {

// The process id separates concurrent test processes and the counter separates calls within one.
// Digits and underscores alone keep the name valid as an unquoted SQL identifier.
std::string random_suffix() {
  static std::atomic<unsigned> counter{0};
  std::random_device device;
  std::uniform_int_distribution<unsigned long> dist;
  return std::to_string(::getpid()) + "_" + std::to_string(counter++) + "_" + std::to_string(dist(device) % 1000000);
}

}  // namespace

std::string server_url() {
  const char* url = std::getenv("AMBRISA_TEST_DATABASE_URL");
  if (url == nullptr || *url == '\0') {
    throw std::runtime_error("AMBRISA_TEST_DATABASE_URL is not set: run the tests through `make test` (scripts/test)");
  }
  return url;
}

std::string url_for_database(const std::string& database) {
  // The harness's URL has the form postgresql://user@/dbname?host=/socket/dir[&...].
  const std::string url = server_url();
  const auto scheme_end = url.find("://");
  const auto path_start = url.find('/', scheme_end == std::string::npos ? 0 : scheme_end + 3);
  if (path_start == std::string::npos) throw std::runtime_error("AMBRISA_TEST_DATABASE_URL has no database path: " + url);
  const auto query_start = url.find('?', path_start);
  return url.substr(0, path_start + 1) + database + (query_start == std::string::npos ? "" : url.substr(query_start));
}

void run_admin_sql(const std::string& sql) {
  PGconn* conn = PQconnectdb(url_for_database("postgres").c_str());
  if (PQstatus(conn) != CONNECTION_OK) {
    // Copied first, since PQfinish frees the text.
    std::string message = PQerrorMessage(conn);
    PQfinish(conn);
    throw std::runtime_error("cannot connect to the test cluster: " + message);
  }
  PGresult* result = PQexec(conn, sql.c_str());
  const auto status = PQresultStatus(result);
  std::string message = PQresultErrorMessage(result);
  PQclear(result);
  PQfinish(conn);
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
    throw std::runtime_error("test cluster refused `" + sql + "`: " + message);
  }
}

TestDatabase::TestDatabase() : name_("ambrisa_test_" + random_suffix()) {
  run_admin_sql("CREATE DATABASE " + name_);
  url_ = url_for_database(name_);
}

TestDatabase::~TestDatabase() {
  try {
    // FORCE ends sessions a test left open, which would otherwise block the drop.
    run_admin_sql("DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)");
  } catch (const std::exception& error) {
    // An exception leaving a destructor would terminate the program.
    ADD_FAILURE() << error.what();
  }
}

}  // namespace ambrisa::testsupport

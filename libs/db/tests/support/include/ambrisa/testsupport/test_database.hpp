#pragma once

#include <string>

namespace ambrisa::testsupport {

// The harness's server URL (AMBRISA_TEST_DATABASE_URL). Fails the calling test
// with a clear message when the harness did not set it.
std::string server_url();

// The URL of the harness's server with the database name replaced.
std::string url_for_database(const std::string& database);

// A database of its own for one test: created empty on construction and
// dropped (closing any connection left open) on destruction.
class TestDatabase {
 public:
  TestDatabase();
  ~TestDatabase();
  TestDatabase(const TestDatabase&) = delete;
  TestDatabase& operator=(const TestDatabase&) = delete;

  const std::string& name() const { return name_; }
  const std::string& url() const { return url_; }

 private:
  std::string name_;
  std::string url_;
};

// Runs one SQL text on the harness's maintenance database (postgres) and fails
// the calling test when the server refuses it.
void run_admin_sql(const std::string& sql);

}  // namespace ambrisa::testsupport

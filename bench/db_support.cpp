// Scratch catalogs on the cluster that scripts/bench starts.
#include "db_support.hpp"

#include <cstdlib>
#include <stdexcept>
#include <unistd.h>

namespace ambrisa::bench {

std::string database_url(const std::string& database) {
  const char* url = std::getenv("AMBRISA_TEST_DATABASE_URL");
  if (url == nullptr) throw std::runtime_error("AMBRISA_TEST_DATABASE_URL is not set: run through `make bench`");
  const std::string base = url;
  // Starting past "://" skips the scheme's slashes. With database b, a path of /a?x=1 becomes
  // /b?x=1.
  const auto path = base.find('/', base.find("://") + 3);
  const auto query = base.find('?', path);
  return base.substr(0, path + 1) + database + (query == std::string::npos ? "" : base.substr(query));
}

// Connects to the postgres database, since a session cannot drop the database it is in.
void admin_sql(const std::string& sql) {
  auto conn = db::connect(database_url("postgres"), std::chrono::steady_clock::now() + std::chrono::seconds(30));
  if (!conn) throw std::runtime_error(conn.error().message());
  auto done = (*conn)->execute_script(sql);
  if (!done) throw std::runtime_error(sql + ": " + done.error().message());
}

ScratchCatalog::ScratchCatalog(const std::string& name) : name_("bench_" + name + "_" + std::to_string(::getpid())) {
  // Clears a leftover of the same name. Drop and create are separate calls because neither may run
  // inside a transaction block.
  admin_sql("DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)");
  admin_sql("CREATE DATABASE " + name_);
  url_ = database_url(name_);
}

ScratchCatalog::~ScratchCatalog() {
  try {
    // FORCE ends sessions still open; errors stay here because a destructor must not throw.
    admin_sql("DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)");
  } catch (...) {
  }
}

}  // namespace ambrisa::bench

#pragma once

#include "ambrisa/db/migrations.hpp"
#include "ambrisa/db/pool.hpp"

#include <optional>
#include <string>

namespace ambrisa::testsupport {

// A fully migrated catalog database of its own for one test, opened as the
// programs open it (migrations, start-up repairs). It is copied from a template
// database that is built once per cluster and migration set: the template's
// name carries the set's checksum, and its creation is serialised across the
// parallel test processes by an advisory lock, so a copy costs one
// CREATE DATABASE ... TEMPLATE. Dropped (closing its connections) on destruction.
class MigratedDatabase {
 public:
  MigratedDatabase();  // the embedded migrations
  explicit MigratedDatabase(const ambrisa::db::MigrationSet& set);
  ~MigratedDatabase();
  MigratedDatabase(const MigratedDatabase&) = delete;
  MigratedDatabase& operator=(const MigratedDatabase&) = delete;

  const std::string& name() const { return name_; }
  const std::string& url() const { return url_; }

  // A pool on the database (default settings; connections open on demand).
  const ambrisa::db::Pool& pool() const;

 private:
  std::string name_;
  std::string url_;
  std::optional<ambrisa::db::Pool> pool_;
};

// The template database for a migration set, built when missing.
std::string migrated_template(const ambrisa::db::MigrationSet& set);

}  // namespace ambrisa::testsupport

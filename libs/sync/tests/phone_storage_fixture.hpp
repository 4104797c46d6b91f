#pragma once

// A data root with its "mobile-sync" storage folder and user folders beside
// it, on disk, over a real catalog; sources are registered as the desktop
// registers them.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "ambrisa/db/catalog/sources.hpp"
#include "ambrisa/platform/uuid.hpp"
#include "ambrisa/testsupport/migrated_database.hpp"
#include "ambrisa/testsupport/sql.hpp"

namespace ambrisa::sync {

class PhoneStorageTest : public ::testing::Test {
 protected:
  PhoneStorageTest() {
    base = std::filesystem::canonical(std::filesystem::temp_directory_path()) /
           ("phone-storage-" + platform::Uuid::random_v4().to_string());
    std::filesystem::create_directories(storage());
  }
  ~PhoneStorageTest() override { std::filesystem::remove_all(base); }

  std::filesystem::path data_root() const { return base / "data"; }
  std::filesystem::path storage() const { return data_root() / "mobile-sync"; }
  // A folder below the base, created.
  std::filesystem::path folder(const std::string& relative) const {
    std::filesystem::create_directories(base / relative);
    return base / relative;
  }
  platform::Uuid add_source(const std::string& root_path) {
    return db::catalog::upsert_managed_library(pool(), space, platform::Uuid::random_v4(), root_path, "local").value();
  }
  std::string sources() { return testsupport::sql_text(pool(), "SELECT count(*) FROM managed_libraries"); }
  std::string source_root(const platform::Uuid& id) {
    return testsupport::sql_text(pool(), "SELECT root_path || ' ' || source_kind FROM managed_libraries WHERE library_id = $1",
                                 {id});
  }

  const db::Pool& pool() { return db_.pool(); }

  testsupport::MigratedDatabase db_;
  platform::Uuid space = platform::Uuid::random_v4();
  std::filesystem::path base;
};

}  // namespace ambrisa::sync

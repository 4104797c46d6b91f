#pragma once

// A test over a fresh migrated catalog holding one space, with a scratch
// folder made before each test and removed after it.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "ambrisa/db/connection.hpp"
#include "ambrisa/platform/uuid.hpp"
#include "ambrisa/testsupport/migrated_database.hpp"

namespace desktop_test {

class SpaceCatalogTest : public ::testing::Test {
 public:
  ambrisa::testsupport::MigratedDatabase database;
  ambrisa::platform::Uuid space = ambrisa::platform::Uuid::random_v4();
  std::filesystem::path dir;

 protected:
  // The folder is "ambrisa-<label>-<random id>" in the temporary folder.
  explicit SpaceCatalogTest(const std::string& label)
      : dir(std::filesystem::temp_directory_path() /
            ("ambrisa-" + label + "-" + ambrisa::platform::Uuid::random_v4().to_string())) {}

  void SetUp() override {
    std::filesystem::create_directories(dir);
    sql("INSERT INTO spaces (space_id) VALUES ($1)", {space});
  }
  void TearDown() override { std::filesystem::remove_all(dir); }

  void sql(const std::string& text, const ambrisa::db::Params& params = {}) {
    auto conn = database.pool().acquire();
    ASSERT_TRUE(conn);
    auto done = (*conn)->execute(text, params);
    ASSERT_TRUE(done) << done.error().message();
  }
  // Column "t" of the query's one row; "<null>" for NULL, "<message>" on failure.
  std::string text(const std::string& query, const ambrisa::db::Params& params) {
    auto conn = database.pool().acquire();
    auto row = (*conn)->query_one(query, params);
    if (!row) return "<" + row.error().message() + ">";
    return row->get<std::string>("t").value_or("<null>");
  }
};

}  // namespace desktop_test

#pragma once

// A server on 127.0.0.1 over a fresh migrated catalog with one space, and
// helpers that post commands and seed catalog rows.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "ambrisa/db/db.hpp"
#include "ambrisa/testsupport/migrated_database.hpp"
#include "test_client.hpp"

namespace corbrin::testing {

struct SeedAsset {
  std::string timeline_at = "2024-05-01 12:00:00+00";
  std::string media_kind = "image";
  std::optional<std::string> local_time{};  // capture evidence of the original
  bool archived = false;
  std::string file_state = "discovered";
};

class CommandTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  ClientResponse post(const std::string& operation, const std::string& body,
                      const std::string& token = kApiToken, const std::string& content_type = "application/json");
  // The reply's JSON value; fails the test when the status is not 200.
  nlohmann::json call(const std::string& operation, const nlohmann::json& input);
  // The reply's JSON body; fails the test when the status is not `status`.
  nlohmann::json reply_of(const std::string& operation, const nlohmann::json& input, long status);

  ambrisa::db::QueryResult sql(std::string_view text, const ambrisa::db::Params& params = {});
  ambrisa::platform::Uuid make_source(const std::filesystem::path& root);
  ambrisa::platform::Uuid make_asset(const ambrisa::platform::Uuid& source, const SeedAsset& spec = {});

  const ambrisa::db::Pool& pool() const { return db_->pool(); }
  const ambrisa::platform::Uuid& space() const { return state_.space; }

  std::unique_ptr<ambrisa::testsupport::MigratedDatabase> db_;
  ServerState state_;
  std::unique_ptr<TestServer> server_;
  std::filesystem::path scratch_;
  int next_file_ = 0;
};

}  // namespace corbrin::testing

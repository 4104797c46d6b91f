#pragma once

// A real server over a fresh migrated catalog for the tests of the worker
// routes: the catalog, its space, a thumbnail cache folder removed afterwards,
// small SQL helpers and an authorised JSON POST.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "ambrisa/library/context.hpp"
#include "ambrisa/platform/uuid.hpp"
#include "ambrisa/testsupport/migrated_database.hpp"
#include "startup/catalog.hpp"
#include "test_client.hpp"

namespace corbrin::testing {

class WorkerServerTest : public ::testing::Test {
 protected:
  // Opens the catalog, makes the test space and a cache folder named
  // `<cache_prefix><uuid>` and starts the server; run it under
  // ASSERT_NO_FATAL_FAILURE.
  void start_server(const std::string& cache_prefix) {
    auto catalog = Catalog::open(database_.url());
    ASSERT_TRUE(catalog) << catalog.error().message;
    catalog_ = *catalog;
    ServerState state = test_state();
    ASSERT_TRUE(catalog_->ensure_space(state.space));
    space_ = state.space.to_string();
    state.catalog = catalog_;
    cache_ = std::filesystem::temp_directory_path() / (cache_prefix + ambrisa::platform::Uuid::random_v4().to_string());
    std::filesystem::create_directories(cache_);
    state.library_context = std::make_shared<ambrisa::library::LibraryContext>(catalog_->pool(), cache_);
    server_ = std::make_unique<TestServer>(state);
  }

  void TearDown() override {
    server_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(cache_, ignored);
  }

  std::uint64_t sql(const std::string& text, const ambrisa::db::Params& params = {}) {
    auto conn = catalog_->pool().acquire();
    EXPECT_TRUE(conn);
    auto done = (*conn)->execute(text, params);
    EXPECT_TRUE(done) << text << ": " << (done ? "" : done.error().message());
    return done ? *done : 0;
  }

  // The column "v" of the statement's one row as text; "<none>" without a row,
  // "<null>" for NULL.
  std::string scalar(const std::string& text, const ambrisa::db::Params& params = {}) {
    auto conn = catalog_->pool().acquire();
    auto row = (*conn)->query_optional(text, params);
    EXPECT_TRUE(row) << (row ? "" : row.error().message());
    if (!row || !*row) return "<none>";
    auto value = (**row).get<std::optional<std::string>>("v");
    return value && *value ? **value : "<null>";
  }

  ClientResponse post(const std::string& path, const nlohmann::json& body, const std::string& token = kWorkerToken) {
    return send({.method = "POST",
                 .url = server_->url(path),
                 .headers = {"Authorization: Bearer " + token, "Content-Type: application/json"},
                 .body = body.dump()});
  }

  ambrisa::testsupport::MigratedDatabase database_;
  std::shared_ptr<Catalog> catalog_;
  std::string space_;
  std::filesystem::path cache_;
  std::unique_ptr<TestServer> server_;
};

}  // namespace corbrin::testing

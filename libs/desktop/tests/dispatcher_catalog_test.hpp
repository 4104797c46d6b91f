#pragma once

// A test of the desktop's commands over a fresh migrated catalog: an
// application state whose space has its row, and a dispatcher that runs the
// commands against it (task commands wait for the test to run them).
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string_view>

#include "ambrisa/db/connection.hpp"
#include "ambrisa/desktop/ipc/state_registry.hpp"
#include "ambrisa/desktop/shell/app_state.hpp"
#include "ambrisa/platform/uuid.hpp"
#include "ambrisa/testsupport/migrated_database.hpp"
#include "ipc_test_support.hpp"

namespace ambrisa::desktop::testing {

class DispatcherCatalogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app_ = std::make_shared<shell::AppState>();
    app_->space_id = platform::Uuid::random_v4();
    app_->catalog = database_.pool();
    sql("INSERT INTO spaces (space_id) VALUES ($1)", {app_->space_id});
    states_.manage(app_);
    dispatcher_.emplace(ipc::build_handlers(), tasks_.runner(), ipc::CommandEnvironment{&states_, nullptr, {}});
  }

  // The statement's rows; a failure is reported with the statement and gives none.
  db::QueryResult sql(std::string_view text, const db::Params& params = {}) {
    auto conn = database_.pool().acquire();
    EXPECT_TRUE(conn) << (conn ? "" : conn.error().message());
    if (!conn) return {};
    auto rows = (*conn)->query(text, params);
    EXPECT_TRUE(rows) << text << ": " << (rows ? "" : rows.error().message());
    return rows ? *rows : db::QueryResult{};
  }

  testsupport::MigratedDatabase database_;
  std::shared_ptr<shell::AppState> app_;
  ipc::StateRegistry states_;
  QueuedTasks tasks_;
  std::optional<ipc::Dispatcher> dispatcher_;
};

}  // namespace ambrisa::desktop::testing

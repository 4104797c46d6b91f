// The edit-branch gallery command over a migrated catalog: pages through the
// dispatcher, the cursor handed back unchanged, and the page-size checks.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "ambrisa/db/catalog/edit_documents.hpp"
#include "ambrisa/db/connection.hpp"
#include "ambrisa/desktop/shell/app_state.hpp"
#include "ambrisa/platform/sha256.hpp"
#include "ambrisa/testsupport/migrated_database.hpp"
#include "ipc_test_support.hpp"

namespace ambrisa::desktop::ipc {
namespace {

using nlohmann::json;
using platform::Uuid;

// Runs the gallery command against a real database in a space of its own. Tests put rows in with
// the helpers, then call the command by name and compare its JSON, so argument reading and reply
// writing are covered along with the query.
class EditBranchGallery : public ::testing::Test {
 protected:
  void SetUp() override {
    app_ = std::make_shared<shell::AppState>();
    app_->space_id = Uuid::random_v4();
    app_->catalog = database_.pool();
    // The space's row has to exist under the same id the command will take from the AppState,
    // since the assets below are inserted into it.
    sql("INSERT INTO spaces (space_id) VALUES ($1)", {app_->space_id});
    states_.manage(app_);
    dispatcher_.emplace(build_handlers(), tasks_.runner(), CommandEnvironment{&states_, nullptr, {}});
  }

  // A failed query is recorded and the test goes on. The ASSERT leaves only this helper, not the
  // test that called it.
  void sql(std::string_view text, const db::Params& params = {}) {
    auto conn = database_.pool().acquire();
    ASSERT_TRUE(conn);
    auto rows = (*conn)->query(text, params);
    EXPECT_TRUE(rows) << text << ": " << (rows ? "" : rows.error().message());
  }

  // An asset with a saved edit document and its root branch; the root is never listed.
  struct Edited {
    Uuid asset, document, root;
  };
  Edited edited() {
    const Edited made{Uuid::random_v4(), Uuid::random_v4(), Uuid::random_v4()};
    // Each row names values that an earlier one put in: the asset its blob, the document its asset
    // and blob, the branch its document. The blob hash is taken from the text of the asset id, so
    // no file is needed and each asset has a different original.
    sql("INSERT INTO blobs (blob_hash) VALUES (encode(sha256($1::bytea), 'hex'))", {made.asset.to_string()});
    sql("INSERT INTO assets (asset_id, space_id, original_blob_hash, media_kind, timeline_at) VALUES ($1, $2, "
        "encode(sha256($3::bytea), 'hex'), 'image', '2024-05-01 12:00:00+00')",
        {made.asset, app_->space_id, made.asset.to_string()});
    sql("INSERT INTO asset_metadata (asset_id, mime_type) VALUES ($1, 'image/jpeg')", {made.asset});
    db::catalog::EditDocumentWrite write;
    write.source_blob_hash = blob_of(made.asset);
    write.engine_build = "build-1";
    write.document_id = made.document;
    write.asset_id = made.asset;
    EXPECT_TRUE(db::catalog::save_edit_document(database_.pool(), app_->space_id, write));
    branch(made, made.root, std::nullopt, "2024-01-01 00:00:00+00");
    return made;
  }
  // Gives in C++ the same hash that the SQL above computes with sha256(), so documents and
  // branches match the asset's original.
  static std::string blob_of(const Uuid& asset) { return platform::sha256_hex(asset.to_string()); }

  // The caller sets the creation time because the gallery sorts by it. The id doubles as the name,
  // and an empty parent marks a root.
  void branch(const Edited& on, const Uuid& id, std::optional<Uuid> parent, const std::string& created_at) {
    sql("INSERT INTO zevir_edit_branches (branch_id, document_id, name, source_blob_hash, head_revision, "
        "fork_revision, parent_branch_id, created_at) VALUES ($1, $2, $1::text, $3, 1, 1, $4, $5::timestamptz)",
        {id, on.document, blob_of(on.asset), parent, created_at});
  }

  Reply invoke(const json& args) {
    return testing::call(*dispatcher_, tasks_, "zevir_edit_branch_gallery_page", args.dump());
  }
  // Records a refusal as a test failure and then hands back an empty object instead of parsing an
  // error message as JSON.
  json page(const json& args) {
    const Reply reply = invoke(args);
    EXPECT_TRUE(reply.ok) << reply.value;
    return reply.ok ? json::parse(reply.value) : json::object();
  }
  static std::vector<std::string> ids(const json& page) {
    std::vector<std::string> out;
    for (const auto& item : page["items"]) out.push_back(item["branch"]["branchId"]);
    return out;
  }

  testsupport::MigratedDatabase database_;
  std::shared_ptr<shell::AppState> app_;
  StateRegistry states_;
  testing::QueuedTasks tasks_;
  // Declared last and therefore destroyed first, while the registry and the task queue it was
  // built over still exist.
  std::optional<Dispatcher> dispatcher_;
};

TEST_F(EditBranchGallery, PagesFollowTheCursorTheyHandOut) {
  EXPECT_EQ(invoke(json::object()).value, R"({"items":[],"next":null})");
  const Edited photo = edited();
  Uuid low = Uuid::random_v4(), high = Uuid::random_v4();
  // Branches of the same instant are listed with the greater id first. The ids are random, so they
  // are sorted here to know which one to expect.
  if (high < low) std::swap(low, high);
  const Uuid newest = Uuid::random_v4();
  // Two branches of one instant, with sub-millisecond digits, and a newer one.
  branch(photo, low, photo.root, "2024-03-01 10:00:00.123456+00");
  branch(photo, high, photo.root, "2024-03-01 10:00:00.123456+00");
  branch(photo, newest, high, "2024-04-01 00:00:00+00");

  // A limit of 2 cuts between the two branches of one instant. The cursor must keep all six
  // decimals: cut to .123, it would lie before low's .123456, and low would be missing from the
  // second page.
  const json first = page({{"limit", 2}});
  EXPECT_EQ(ids(first), (std::vector<std::string>{newest.to_string(), high.to_string()}));
  EXPECT_EQ(first["items"][0]["asset"]["identity"]["asset_id"], photo.asset.to_string());
  EXPECT_EQ(first["next"]["branchId"], high.to_string());
  const json second = page({{"limit", 2}, {"after", first["next"]}});
  EXPECT_EQ(ids(second), (std::vector<std::string>{low.to_string()}));
  // The second page holds one branch, so nothing is left to point to.
  EXPECT_TRUE(second["next"].is_null());
  // No limit is 80, null the same.
  EXPECT_EQ(ids(page({{"limit", nullptr}, {"after", nullptr}})).size(), 3u);
}

TEST_F(EditBranchGallery, RefusesPageSizesAndCursorsItCannotUse) {
  const std::string size_error = "edit branch gallery page size must be between 1 and 200";
  struct Case {
    json args;
    std::string message;
  };
  // 0 and 201 lie just outside the range and get the command's own message. 65536, one more than
  // 16 bits can hold, is refused as an invalid argument instead. The last two cursors have an
  // unreadable time and no branch id.
  const Case cases[] = {
      {{{"limit", 0}}, size_error},
      {{{"limit", 201}}, size_error},
      {{{"limit", 65536}}, "Command zevir_edit_branch_gallery_page has an invalid argument `limit`: "},
      {{{"after", {{"createdAt", "yesterday"}, {"branchId", Uuid::random_v4().to_string()}}}},
       "Command zevir_edit_branch_gallery_page has an invalid argument `after`: "},
      {{{"after", {{"createdAt", "2024-03-01T10:00:00Z"}}}},
       "Command zevir_edit_branch_gallery_page has an invalid argument `after`: "},
  };
  for (const auto& c : cases) {
    const Reply reply = invoke(c.args);
    EXPECT_FALSE(reply.ok) << c.args.dump();
    // Searches for the text instead of comparing it whole, because the argument messages continue
    // with a detail.
    EXPECT_TRUE(reply.value.find(c.message) != std::string::npos) << c.args.dump() << ": " << reply.value;
  }
  EXPECT_TRUE(invoke({{"limit", 1}}).ok);
  EXPECT_TRUE(invoke({{"limit", 200}}).ok);
}

}  // namespace
}  // namespace ambrisa::desktop::ipc

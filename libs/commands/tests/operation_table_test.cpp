// The operation tables: one entry per name across the families, which
// programs expose it, and a call by name without any transport over a real
// catalog.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "ambrisa/commands/commands.hpp"
#include "ambrisa/db/connection.hpp"
#include "ambrisa/testsupport/migrated_database.hpp"

namespace ambrisa::commands {
namespace {

using platform::Uuid;

// The two programs are checked in separate sets because a name may have one entry for the server
// and another for the desktop.
TEST(OperationTable, NamesAreUniqueAndEveryFamilyHasOperations) {
  // Each program sees a name at most once.
  std::set<std::string_view> server_names;
  std::set<std::string_view> desktop_names;
  std::size_t count = 0;
  for (const Family& family : command_families()) {
    EXPECT_FALSE(family.operations.empty()) << family.name;
    for (const Operation& operation : family.operations) {
      if (operation.exposure.server) {
        EXPECT_TRUE(server_names.insert(operation.name).second) << operation.name;
      }
      if (operation.exposure.desktop) {
        EXPECT_TRUE(desktop_names.insert(operation.name).second) << operation.name;
      }
      // An operation is looked up for a given program, so an entry exposed to neither could not be
      // reached by name.
      EXPECT_TRUE(operation.exposure.server || operation.exposure.desktop) << operation.name;
      ++count;
    }
  }
  // This counts table entries, not distinct names, so a name with separate entries for the two
  // programs counts twice. Adding or removing an operation means changing this number.
  EXPECT_EQ(count, 165U);
}

// Names match exactly: another case, a trailing space, a mere prefix and the empty string are all
// unknown. The other rows fix which program sees which operation.
TEST(OperationTable, LookupByProgram) {
  struct Case {
    std::string_view name;
    bool server;
    bool desktop;
  };
  const Case cases[] = {
      {"timeline_page", true, true},      {"create_album", true, true},    {"compute_workers", true, false},
      {"semantic_search_assets", true, true}, {"Timeline_page", false, false}, {"timeline_page ", false, false},
      {"timeline", false, false},         {"", false, false},              {"get_bootstrap", true, true},
      {"apply_batch_color_label", false, true}, {"library_asset", true, true}, {"revoke_mobile_device", true, false},
      // The collection family's listings are the server's; the desktop has handlers of its own.
      {"albums", true, false},            {"filter_person_assets", true, true},
      {"create_collection", true, false}, {"stacks", true, false},
      {"media_groups", true, false},      {"confirm_media_pair_group", true, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(find_operation(c.name, Program::server) != nullptr, c.server) << c.name;
    EXPECT_EQ(find_operation(c.name, Program::desktop) != nullptr, c.desktop) << c.name;
  }
}

// The input 42 is not an object and could not supply arguments, so getting unknown_operation shows
// that the name is checked first. The operation compute_workers exists for the server only, and
// the desktop answers it exactly like a name that does not exist.
TEST(OperationTable, UnknownNameIsAnsweredBeforeTheInputIsRead) {
  const CommandContext context;
  for (const char* name : {"no_such_operation", "compute_workers"}) {
    auto reply = run_operation(context, name, nlohmann::json(42), Program::desktop);
    ASSERT_FALSE(reply) << name;
    const CommandErrorText text = describe_command_error(reply.error());
    EXPECT_EQ(text.code, "unknown_operation");
    EXPECT_EQ(text.message, std::string("unsupported operation: ") + name);
    EXPECT_FALSE(text.log_detail);
  }
}

// The caller gets a general message, while the cause travels separately in log_detail.
TEST(OperationTable, CatalogFailureKeepsItsDetailForTheLog) {
  const CommandContext context;  // no catalog open
  auto reply = run_operation(context, "create_album", {{"title", "Trip"}}, Program::desktop);
  ASSERT_FALSE(reply);
  const CommandErrorText text = describe_command_error(reply.error());
  EXPECT_EQ(text.code, "catalog_error");
  EXPECT_EQ(text.message, "catalog operation failed");
  EXPECT_EQ(text.log_detail, "the catalog is not open");
  // The catalog is still closed here, yet the missing title is what gets reported: arguments are
  // checked before the catalog is needed.
  auto invalid = run_operation(context, "create_album", nlohmann::json::object(), Program::desktop);
  ASSERT_FALSE(invalid);
  EXPECT_EQ(describe_command_error(invalid.error()).code, "invalid_request");
}

TEST(OperationTable, DesktopCallRunsAgainstTheCatalog) {
  testsupport::MigratedDatabase db;
  const Uuid space = Uuid::random_v4();
  {
    // The inner block limits this connection to the setup, so it is not held while the operations
    // acquire their own.
    auto conn = db.pool().acquire();
    ASSERT_TRUE(conn);
    ASSERT_TRUE((*conn)->execute("INSERT INTO spaces (space_id) VALUES ($1)", {space}));
  }
  CommandContext context;
  context.catalog = &db.pool();
  context.space = space;
  auto created = run_operation(context, "create_album", {{"title", " Trip "}}, Program::desktop);
  ASSERT_TRUE(created);
  // The reply is the new album's id as a string, which is passed on unchanged to the rename.
  ASSERT_TRUE(created->is_string());
  auto renamed = run_operation(context, "rename_album", {{"albumId", *created}, {"title", "Spring"}}, Program::desktop);
  ASSERT_TRUE(renamed);
  EXPECT_EQ(*renamed, true);
  auto other_space = context;
  other_space.space = Uuid::random_v4();
  // The album exists, but not in this space. The rename succeeds as a call and answers false, so a
  // foreign album is not reported as an error.
  auto foreign = run_operation(other_space, "rename_album", {{"albumId", *created}, {"title", "X"}}, Program::desktop);
  ASSERT_TRUE(foreign);
  EXPECT_EQ(*foreign, false);
}

}  // namespace
}  // namespace ambrisa::commands

// The server's phone operations on a real catalog and real folders: QR offers
// and their cancellation over a serving host's state, and the mobile storage
// settings under the root the environment names.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "ambrisa/commands/commands.hpp"
#include "ambrisa/db/catalog/sources.hpp"
#include "ambrisa/testsupport/migrated_database.hpp"
#include "ambrisa/testsupport/sql.hpp"
#include "command_test_support.hpp"

namespace ambrisa::commands {
namespace {

namespace fs = std::filesystem;
using platform::Uuid;
using nlohmann::json;

// Calls go through as the server. A test has no serving host until it calls serve(), so the
// refusals without a host need no setup of their own.
class ServerPhoneOperations : public ::testing::Test {
 protected:
  ServerPhoneOperations() {
    context.catalog = &db.pool();
    context.space = Uuid::random_v4();
    // Links in the temporary folder's path are resolved first, because a test compares a returned
    // folder with a path below this one as text.
    base = fs::canonical(fs::temp_directory_path()) / ("server-phones-" + Uuid::random_v4().to_string());
    fs::create_directories(base);
    // The environment belongs to the whole process, so a value from the shell or from an earlier
    // test would otherwise decide the storage root.
    unsetenv("AMBRISA_MOBILE_STORAGE_ROOT");
    unsetenv("AMBRISA_SYNC_STORAGE_ROOT");
  }
  ~ServerPhoneOperations() override { fs::remove_all(base); }

  // Only the state of a host is filled in; nothing listens at the endpoint. The host uses the same
  // pool and space as the context, so its offers land in the database the test queries.
  void serve() {
    auto host = std::make_shared<sync::SyncHostState>();
    host->endpoint = "https://192.168.1.20:6830";
    host->pool = &db.pool();
    host->space_id = context.space;
    // Thirty-two bytes is the length of a SHA-256 digest.
    host->spki_sha256 = db::Bytes(32, 0x33);
    host->direct_config = [] { return std::optional<sync::DirectPeerConfig>(); };
    // The context shares ownership of the host, which keeps it alive after this function returns.
    context.mobile_sync = {.available = true, .endpoint = host->endpoint, .error = std::nullopt, .host = host};
  }
  CommandResult call(std::string_view name, const json& input = json::object()) {
    return run_operation(context, name, input, Program::server);
  }

  testsupport::MigratedDatabase db;
  CommandContext context;
  fs::path base;
};

TEST_F(ServerPhoneOperations, OffersOfAServingHost) {
  serve();
  // The operation takes a null input as well as the empty object that call() sends by default.
  auto first = call("create_mobile_pairing_offer", nullptr);
  ASSERT_TRUE(first.has_value()) << message_of(first);
  EXPECT_EQ(first->begin().key(), "directConfig");  // sorted keys
  EXPECT_TRUE((*first)["expiresAt"].is_null());
  EXPECT_EQ((*first)["oneTimeSecret"].get<std::string>().size(), 43U);
  // Asking again while an offer is open returns that same offer, secret included, and does not
  // start a second session.
  EXPECT_EQ(call("create_mobile_pairing_offer").value(), *first);
  const std::string session = (*first)["pairingSessionId"];

  EXPECT_EQ(call("cancel_mobile_pairing_offer", {{"pairingSessionId", session}}).value(), json(true));
  // The session is already cancelled, so the second call changes nothing and says so with false.
  EXPECT_EQ(call("cancel_mobile_pairing_offer", {{"pairingSessionId", session}}).value(), json(false));
  auto next = call("create_mobile_pairing_offer");
  ASSERT_TRUE(next.has_value()) << message_of(next);
  EXPECT_NE((*next)["pairingSessionId"], session);
  // Of the sessions made so far only the newest is open: the repeated request made none, and the
  // cancelled one no longer counts.
  EXPECT_EQ(testsupport::sql_text(db.pool(), "SELECT count(*) FROM mobile_pairing_sessions WHERE cancelled_at IS NULL"), "1");

  // A malformed id is an error, unlike the well-formed id of a cancelled session, which gives
  // false.
  auto bad = call("cancel_mobile_pairing_offer", {{"pairingSessionId", "x"}});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(describe_command_error(bad.error()).code, "invalid_request");
}

TEST_F(ServerPhoneOperations, OffersWithoutAHost) {
  auto offer = call("create_mobile_pairing_offer");
  ASSERT_FALSE(offer.has_value());
  EXPECT_EQ(describe_command_error(offer.error()).code, "conflict");
  EXPECT_EQ(message_of(offer), "mobile synchronization is unavailable");
  // An error recorded in the context replaces the general text when an offer is created. The
  // cancel below keeps the general text even with the same error set.
  context.mobile_sync.error = "mobile synchronization is unavailable: the sync port is in use";
  EXPECT_EQ(message_of(call("create_mobile_pairing_offer")), *context.mobile_sync.error);
  EXPECT_EQ(message_of(call("cancel_mobile_pairing_offer", {{"pairingSessionId", Uuid::random_v4().to_string()}})),
            "mobile synchronization is unavailable");
}

// The steps build on each other: no root at all, then a root from the second variable, then a root
// from the first variable while the second is still set.
TEST_F(ServerPhoneOperations, StorageSettingsUnderTheEnvironmentsRoot) {
  const std::string refused = "Configure storage on the server host first";
  // The settings are read before the root is looked for.
  EXPECT_EQ(message_of(call("set_mobile_storage_settings", json::object())), "invalid type: null, expected struct MobileStorageSettings");
  EXPECT_EQ(message_of(call("mobile_storage_settings")), refused);
  // An empty settings object passes the parsing, so here it is the missing root that refuses the
  // call.
  EXPECT_EQ(message_of(call("set_mobile_storage_settings", {{"settings", json::object()}})), refused);

  // The second variable stands in for the first.
  const fs::path root = base / "server" / "mobile-sync";
  setenv("AMBRISA_SYNC_STORAGE_ROOT", root.c_str(), 1);
  EXPECT_EQ(call("mobile_storage_settings").value().dump(),
            R"({"groupReceivedByDate":true,"receivedFolder":null,"receivedSourceId":null,"showReceivedInGallery":true})");
  // Reading the settings gives the defaults without creating the root folder.
  EXPECT_FALSE(fs::exists(root));

  // Only the root's parent is made here; the root itself is still absent when the settings are
  // stored.
  fs::create_directories(base / "server");
  fs::create_directories(base / "Photos");
  db::catalog::upsert_managed_library(db.pool(), context.space, Uuid::random_v4(), (base / "Photos").string(), "local")
      .value();
  auto stored = call("set_mobile_storage_settings", {{"settings", {{"receivedFolder", nullptr}}}});
  ASSERT_TRUE(stored.has_value()) << message_of(stored);
  // A null folder is replaced by a named folder inside the library registered above.
  EXPECT_EQ((*stored)["receivedFolder"], (base / "Photos" / "Received from phone").string());
  // Leaving receivedFolder out gives the same result as null.
  EXPECT_EQ(call("set_mobile_storage_settings", {{"settings", json::object()}}).value(), *stored);
  EXPECT_EQ(call("mobile_storage_settings").value(), *stored);

  // Both variables are now set and the first one wins, so the calls below work under a new root.
  setenv("AMBRISA_MOBILE_STORAGE_ROOT", (base / "other").c_str(), 1);
  auto relative = call("set_mobile_storage_settings", {{"settings", {{"receivedFolder", "photos"}}}});
  EXPECT_EQ(describe_command_error(relative.error()).code, "invalid_request");
  EXPECT_EQ(message_of(relative), "mobile upload storage root is unavailable: photos");
  // The refused path was not stored, and the folder stored under the earlier root does not show:
  // settings belong to their root.
  EXPECT_EQ(call("mobile_storage_settings").value()["receivedFolder"], nullptr);
}

}  // namespace
}  // namespace ambrisa::commands

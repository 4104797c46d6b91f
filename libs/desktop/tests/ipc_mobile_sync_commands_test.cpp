// The phone pairing and phone storage commands through the dispatcher, over a
// real catalog and real folders, with a stand-in for the phone sync host's
// launch that records each start and answers as it is told.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "ambrisa/db/catalog/pairing_sessions.hpp"
#include "ambrisa/db/catalog/sources.hpp"
#include "ambrisa/desktop/shell/app_state.hpp"
#include "ambrisa/desktop/shell/mobile_sync_service.hpp"
#include "ambrisa/platform/base64url.hpp"
#include "ambrisa/platform/sha256.hpp"
#include "ambrisa/testsupport/migrated_database.hpp"
#include "ambrisa/testsupport/sql.hpp"
#include "ipc_test_support.hpp"

namespace ambrisa::desktop::ipc {
namespace {

namespace fs = std::filesystem;
using platform::Uuid;
using testsupport::sql_text;

// Runs the pairing, storage and status commands through a dispatcher against a migrated catalog
// and a temporary data folder. The launcher takes the host's place: it copies the launch it is
// given, then answers with the set failure or with a service built from that launch. Fixture and
// app state share this one launcher, so a test steers the next start through `failure` and
// `advertised_host`, which must be set before that start. Storing true in `last->finished` ends a
// running host. The two endpoint tests at the end need no fixture.
struct RecordingLauncher : shell::MobileSyncHostLauncher {
  std::vector<shell::MobileSyncLaunch> launches;
  std::optional<std::string> failure;  // else a running host
  std::string advertised_host = "192.168.1.20";

  // The launch is recorded before the failure is looked at, so a refused start counts in
  // `launches` too. The counts the tests compare are attempts, not running hosts.
  std::expected<std::shared_ptr<const shell::RunningMobileSyncService>, std::string> start(
      const shell::MobileSyncLaunch& launch) override {
    launches.push_back(launch);
    if (failure) return std::unexpected(*failure);
    auto service = std::make_shared<shell::RunningMobileSyncService>();
    service->advertised_host = advertised_host;
    service->port = 6830;
    // The endpoint is made from the service's own host and port, so both have to be filled in
    // first.
    service->host.endpoint = shell::sync_service_endpoint(*service);
    service->host.pool = launch.pool;
    service->host.space_id = launch.space_id;
    // Thirty-two bytes, the length of a SHA-256 digest; the value only has to be fixed.
    service->host.spki_sha256 = db::Bytes(32, 0x5A);
    // With no direct peer configuration to give, the offer reply carries a null `directConfig`.
    service->host.direct_config = [] { return std::optional<sync::DirectPeerConfig>(); };
    last = service;
    return service;
  }
  // The same object that `start` returns as a pointer to const, kept here in mutable form so that
  // a test can mark the host finished.
  std::shared_ptr<shell::RunningMobileSyncService> last;
};

class MobileSyncCommands : public ::testing::Test {
 protected:
  MobileSyncCommands() {
    // `canonical` needs a path that exists, so it resolves the temporary folder and the new name
    // is added afterwards. With links already resolved, the folder strings in replies and in the
    // catalog can be compared with `base` as plain text.
    base = fs::canonical(fs::temp_directory_path()) / ("ambrisa-phones-" + Uuid::random_v4().to_string());
    fs::create_directories(base / "data");
    app->data_root = base / "data";
    app->space_id = Uuid::random_v4();
    app->catalog = database.pool();
    app->mobile_sync_host = launcher;
    states.manage(app);
  }
  ~MobileSyncCommands() override { fs::remove_all(base); }

  Reply call(std::string name, std::string args = "{}") {
    return testing::call(dispatcher, tasks, std::move(name), std::move(args));
  }
  Reply offer() { return call("create_mobile_pairing_offer"); }
  Reply cancel(const std::string& id) {
    return call("cancel_mobile_pairing_offer", nlohmann::json{{"pairingSessionId", id}}.dump());
  }
  Reply set(const nlohmann::json& settings) {
    return call("set_mobile_storage_settings", nlohmann::json{{"settings", settings}}.dump());
  }
  // `where` is pasted into the query as it stands, so it must be a whole SQL condition; the
  // default counts every row. The count comes back as text, hence the comparisons with "1" and
  // "0".
  std::string sessions(const std::string& where = "true") {
    return sql_text(database.pool(), "SELECT count(*) FROM mobile_pairing_sessions WHERE " + where);
  }
  fs::path settings_file() const { return base / "data" / "mobile-sync" / "mobile-storage.json"; }

  testsupport::MigratedDatabase database;
  fs::path base;
  std::shared_ptr<RecordingLauncher> launcher = std::make_shared<RecordingLauncher>();
  std::shared_ptr<shell::AppState> app = std::make_shared<shell::AppState>();
  StateRegistry states;
  testing::QueuedTasks tasks;
  // Declared last because its environment points at `states` and its runner comes from `tasks`:
  // both are built before it and destroyed after it.
  Dispatcher dispatcher{build_handlers(), tasks.runner(), CommandEnvironment{&states, nullptr, {}}};
};

TEST_F(MobileSyncCommands, TheOfferStaysUntilItsSessionIsCancelled) {
  // An IPv6 address makes the test cover the brackets in the endpoint and their escaping in the QR
  // link.
  launcher->advertised_host = "fe80::1";
  ASSERT_TRUE(shell::start_mobile_sync_service(*app).has_value());

  Reply first = offer();
  ASSERT_TRUE(first.ok) << first.value;
  const nlohmann::json made = nlohmann::json::parse(first.value);
  const std::string session = made["pairingSessionId"];
  // The raw text is compared because parsing would lose the order of the keys. A result of 0 from
  // `rfind` with start 0 means the reply begins with this text.
  EXPECT_EQ(first.value.rfind("{\"pairingSessionId\":\"" + session + "\",\"endpoint\":\"https://[fe80::1]:6830\",", 0), 0U)
      << first.value;
  EXPECT_TRUE(made["expiresAt"].is_null());
  EXPECT_TRUE(made["directConfig"].is_null());
  EXPECT_EQ(made["qrUri"], "ambrisa-sync://pair?v=1&endpoint=https%3A%2F%2F%5Bfe80%3A%3A1%5D%3A6830&pairingSessionId=" +
                               session + "&spkiSha256=" + made["spkiSha256"].get<std::string>() +
                               "&oneTimeSecret=" + made["oneTimeSecret"].get<std::string>());
  // The same offer again, with no new session.
  EXPECT_EQ(offer().value, first.value);
  EXPECT_EQ(sessions(), "1");
  // The row has an expiry short of infinity although the reply says `expiresAt` is null.
  EXPECT_EQ(sessions("pairing_source = 'qr' AND expires_at < 'infinity' AND space_id = '" + app->space_id.to_string() + "'"),
            "1");

  // Only the first cancel changes something. Repeating it, or naming an unknown session, is
  // answered with false and not with an error.
  EXPECT_EQ(cancel(session).value, "true");
  EXPECT_EQ(cancel(session).value, "false");
  EXPECT_EQ(cancel(Uuid::random_v4().to_string()).value, "false");
  Reply next = offer();
  ASSERT_TRUE(next.ok) << next.value;
  const nlohmann::json renewed = nlohmann::json::parse(next.value);
  EXPECT_NE(renewed["pairingSessionId"], session);
  EXPECT_NE(renewed["oneTimeSecret"], made["oneTimeSecret"]);
  // The cancelled session stays in the table as a marked row beside the renewed one.
  EXPECT_EQ(sessions("cancelled_at IS NOT NULL"), "1");

  // An id that is not one is refused before anything is cancelled.
  Reply bad = cancel("not-a-uuid");
  EXPECT_FALSE(bad.ok);
  EXPECT_FALSE(bad.value.empty());
  Reply missing = call("cancel_mobile_pairing_offer", "{}");
  EXPECT_FALSE(missing.ok);
  EXPECT_NE(missing.value.find("pairingSessionId"), std::string::npos) << missing.value;
  // The renewed session is still open, so neither refused call touched it.
  EXPECT_EQ(sessions("cancelled_at IS NULL"), "1");
}

TEST_F(MobileSyncCommands, WithoutARunningHost) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string offer_message;
  };
  // The cases share one app state and must run in this order: the failure set by the second stays
  // until the third resets it.
  const Case cases[] = {
      {"never started", [] {}, "mobile synchronization server is unavailable"},
      {"failed start",
       [this] {
         launcher->failure = "the sync port 6830 is in use";
         EXPECT_EQ(shell::start_mobile_sync_service(*app).error(), "the sync port 6830 is in use");
       },
       "the sync port 6830 is in use"},
      {"finished host",
       [this] {
         launcher->failure.reset();
         ASSERT_TRUE(shell::start_mobile_sync_service(*app).has_value());
         // The service object still exists here; the flag alone makes the commands treat the host
         // as gone.
         launcher->last->finished->store(true);
       },
       "mobile synchronization server is unavailable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    Reply refused = offer();
    // The offer repeats the reason of a failed start, while the cancel gives one and the same
    // message in all three cases.
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.value, c.offer_message);
    Reply cancelled = cancel(Uuid::random_v4().to_string());
    EXPECT_FALSE(cancelled.ok);
    EXPECT_EQ(cancelled.value, "mobile synchronization is unavailable");
  }
  EXPECT_EQ(sessions(), "0");
  // A finished host is started again.
  ASSERT_TRUE(shell::start_mobile_sync_service(*app).has_value());
  // No launch in the first case, one refused in the second, one that ran in the third and this
  // restart make 3.
  EXPECT_EQ(launcher->launches.size(), 3U);
  EXPECT_TRUE(offer().ok);
}

TEST_F(MobileSyncCommands, StorageSettingsAreSettledSavedAndTheHostStarted) {
  Reply defaults = call("mobile_storage_settings");
  EXPECT_EQ(defaults.value,
            R"({"receivedFolder":null,"receivedSourceId":null,"showReceivedInGallery":true,"groupReceivedByDate":true})");
  // Reading the defaults must not create the folder or the file.
  EXPECT_FALSE(fs::exists(base / "data" / "mobile-sync"));

  fs::create_directories(base / "Photos");
  fs::create_directories(base / "Inbox");
  // The user's folder, which the Phone Backups library goes into.
  ambrisa::db::catalog::upsert_managed_library(database.pool(), app->space_id, Uuid::random_v4(),
                                               (base / "Photos").string(), "local")
      .value();

  // The folder is sent with a trailing separator, which the reply no longer has. The source id
  // sent is random and names no library; the id in the reply must lead to a managed library whose
  // root is the folder.
  Reply stored = set({{"receivedFolder", (base / "Inbox" / "").string()}, {"showReceivedInGallery", false},
                      {"receivedSourceId", Uuid::random_v4().to_string()}});
  ASSERT_TRUE(stored.ok) << stored.value;
  const nlohmann::json reply = nlohmann::json::parse(stored.value);
  EXPECT_EQ(reply["receivedFolder"], (base / "Inbox").string());
  EXPECT_EQ(sql_text(database.pool(), "SELECT root_path FROM managed_libraries WHERE library_id = $1",
                     {Uuid::parse(reply["receivedSourceId"].get<std::string>()).value()}),
            (base / "Inbox").string());
  EXPECT_EQ(reply["showReceivedInGallery"], false);
  // Left out of the request, so it keeps its default of true.
  EXPECT_EQ(reply["groupReceivedByDate"], true);
  EXPECT_EQ(call("mobile_storage_settings").value, stored.value);
  // Nothing in this test has started the host directly, so this launch came from saving the
  // settings.
  ASSERT_EQ(launcher->launches.size(), 1U);
  EXPECT_EQ(launcher->launches[0].storage_folder, base / "data" / "mobile-sync");
  EXPECT_EQ(launcher->launches[0].space_id, app->space_id);

  // A running host is left alone.
  ASSERT_TRUE(set({{"receivedFolder", nullptr}}).ok);
  EXPECT_EQ(launcher->launches.size(), 1U);

  // A host that does not come up fails the command, yet the record is saved.
  launcher->last->finished->store(true);
  // The save just before set the folder to null. Reading the Inbox path back below therefore
  // proves that the failing command itself wrote the record.
  launcher->failure = "the sync port 6830 is in use";
  Reply failed = set({{"receivedFolder", (base / "Inbox").string()}});
  EXPECT_FALSE(failed.ok);
  EXPECT_EQ(failed.value, "the sync port 6830 is in use");
  EXPECT_EQ(nlohmann::json::parse(call("mobile_storage_settings").value)["receivedFolder"], (base / "Inbox").string());
  EXPECT_EQ(launcher->launches.size(), 2U);
}

TEST_F(MobileSyncCommands, RefusedSettingsLeaveTheFileAsItWas) {
  // The last case has no `settings` key at all, and its message must name that key. The messages
  // are searched for, not compared whole, since other text may surround them.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"settings":{"showReceivedInGallery":"yes"}})", "expected a boolean"},
      {R"({"settings":{"receivedFolder":"Photos/Inbox"}})", "mobile upload storage root is unavailable: Photos/Inbox"},
      {R"({"settings":{"receivedFolder":"/no/such/folder/anywhere"}})", "No such file or directory"},
      {"{}", "settings"},
  };
  for (const auto& [args, message] : cases) {
    SCOPED_TRACE(args);
    Reply refused = call("set_mobile_storage_settings", args);
    EXPECT_FALSE(refused.ok);
    EXPECT_NE(refused.value.find(message), std::string::npos) << refused.value;
  }
  // No settings were saved before in this test, so leaving the file as it was means that there is
  // none.
  EXPECT_FALSE(fs::exists(settings_file()));
  EXPECT_TRUE(launcher->launches.empty());
}

TEST_F(MobileSyncCommands, StatusListsThePairedPhonesUntilOneIsRevoked) {
  // The fragment also closes the outer object, so it can follow either of the two status prefixes
  // compared in this test.
  const std::string empty_backup =
      R"("backup":{"devices":[],"logicalAssetCount":0,"resourceCount":0,"storedOriginalBytes":0,"latestCommittedAt":null}})";
  EXPECT_EQ(call("mobile_sync_status").value, R"({"available":false,"endpoint":null,"error":null,)" + empty_backup);

  // A phone claims the offer of the running host.
  ASSERT_TRUE(shell::start_mobile_sync_service(*app).has_value());
  const nlohmann::json made = nlohmann::json::parse(offer().value);
  const std::string secret = made["oneTimeSecret"];
  const Uuid phone = Uuid::random_v4();
  // The claim carries the digest of the decoded secret bytes. Hashing the base64url text of the
  // offer would give a different digest.
  const std::string decoded = platform::base64url_decode(secret).value();
  const std::string digest = platform::sha256_bytes(decoded);
  const db::catalog::PairingClaim claim{
      .display_name = "Anna's phone",
      .platform = "ios",
      .app_version = "2.1",
      .idempotency_key = "claim-1",
      .pairing_session_id = Uuid::parse(made["pairingSessionId"].get<std::string>()).value(),
      .one_time_secret_sha256 = db::Bytes(digest.begin(), digest.end()),
      .device_id = phone,
      .token_sha256 = db::Bytes(32, 0x01),
      .claimed_at = std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now())};
  // The phone's side is played by calling the catalog directly; no desktop command makes the
  // claim.
  ASSERT_TRUE(db::catalog::claim_pairing_session(database.pool(), claim).has_value());

  const nlohmann::json status = nlohmann::json::parse(call("mobile_sync_status").value);
  EXPECT_EQ(status["available"], true);
  EXPECT_EQ(status["endpoint"], "https://192.168.1.20:6830");
  ASSERT_EQ(status["backup"]["devices"].size(), 1U);
  const nlohmann::json& device = status["backup"]["devices"][0];
  EXPECT_EQ(device["deviceId"], phone.to_string());
  EXPECT_EQ(device["displayName"], "Anna's phone");
  EXPECT_EQ(device["pairingSource"], "qr");
  // The claimed session is gone: a new offer.
  EXPECT_NE(nlohmann::json::parse(offer().value)["pairingSessionId"], made["pairingSessionId"]);

  // Revoked while the host is down; a finished host keeps its endpoint in the status.
  launcher->last->finished->store(true);
  // Revoking works on the catalog and needs no running host. The second call finds nothing left to
  // revoke and answers false, whereas a malformed id fails the command.
  EXPECT_EQ(call("revoke_mobile_device", nlohmann::json{{"deviceId", phone.to_string()}}.dump()).value, "true");
  EXPECT_EQ(call("revoke_mobile_device", nlohmann::json{{"deviceId", phone.to_string()}}.dump()).value, "false");
  EXPECT_FALSE(call("revoke_mobile_device", R"({"deviceId":"phone"})").ok);
  EXPECT_EQ(call("mobile_sync_status").value,
            R"({"available":false,"endpoint":"https://192.168.1.20:6830","error":null,)" + empty_backup);
}

// The port is written out even when it is 443, the default for https.
TEST(MobileSyncEndpoint, HostInBracketsWhenItHoldsAColon) {
  EXPECT_EQ(shell::sync_service_endpoint("192.168.1.20", 6830), "https://192.168.1.20:6830");
  EXPECT_EQ(shell::sync_service_endpoint("desk.local", 443), "https://desk.local:443");
  EXPECT_EQ(shell::sync_service_endpoint("fe80::1", 6831), "https://[fe80::1]:6831");
}

TEST(MobileSyncEndpoint, TheBuildsOwnHostSaysItIsAbsent) {
  testsupport::MigratedDatabase database;
  shell::AppState app;
  // No launcher is set on this state, so the start goes to the one the build supplies.
  app.catalog = database.pool();
  auto started = shell::start_mobile_sync_service(app);
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error(), "the phone sync service is not available in this build");
  // The reason is also kept in the state, where the snapshot finds it after the call.
  EXPECT_EQ(shell::mobile_sync_snapshot(app).start_failure, started.error());
}

}  // namespace
}  // namespace ambrisa::desktop::ipc

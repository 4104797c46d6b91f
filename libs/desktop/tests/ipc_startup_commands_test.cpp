/*
 * Runs the analysis, backend profile and session commands through a dispatcher and compares their
 * replies with the settings file, the credential store and the worker state. Each test works in
 * its own temporary folder. The fixture registers only the backend location; a test registers the
 * app state itself at the point where the local back end should count as started, so the place of
 * that call decides what the later replies are.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>
#include <fstream>
#include <sstream>

#include "ambrisa/desktop/backend_location.hpp"
#include "ambrisa/desktop/shell/app_state.hpp"
#include "ambrisa/desktop/shell/restart.hpp"
#include "ipc_test_support.hpp"

namespace ambrisa::desktop::ipc {
namespace {

namespace fs = std::filesystem;

class StartupCommands : public ::testing::Test {
 protected:
  StartupCommands() {
    std::string pattern = (fs::temp_directory_path() / "ambrisa-startup-XXXXXX").string();
    // mkdtemp replaces the six X characters in place, so the pattern must be a writable string
    // that is still alive here.
    dir = ::mkdtemp(pattern.data());
    // The same path is given to the backend location below. Commands that work through either
    // state therefore share one settings file.
    app->settings_file = dir / "tev-desktop-settings.json";
    location = std::make_shared<BackendLocation>(BackendLocation{
        dir, dir / "tev-desktop-settings.json", dir / "backend-location.json", dir / "selection.json",
        std::nullopt, library::CredentialStore(dir / "credentials.json", dir / "keys"), false});
    // The app state is left out on purpose: until a test adds it, backend_session answers that the
    // local back end did not finish initializing.
    states.manage(location);
  }
  ~StartupCommands() override { fs::remove_all(dir); }

  Reply call(std::string name, std::string args = "{}") {
    return testing::call(dispatcher, tasks, std::move(name), std::move(args));
  }
  std::string settings_text() {
    std::ifstream in(app->settings_file);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  fs::path dir;
  std::shared_ptr<shell::AppState> app = std::make_shared<shell::AppState>();
  std::shared_ptr<BackendLocation> location;
  StateRegistry states;
  testing::QueuedTasks tasks;
  // Declared last because its initializer uses the states and tasks members, and members are built
  // in the order of their declaration.
  Dispatcher dispatcher{build_handlers(), tasks.runner(), CommandEnvironment{&states, nullptr, {}}};
};

TEST_F(StartupCommands, AnalysisCapabilitiesReachTheFileAndTheWorker) {
  states.manage(app);
  // The three lists fail for a repeated entry, for wrong letter case and for an unknown name.
  for (std::string bad : {R"(["ai","ai"])", R"(["AI"])", R"(["faces"])"}) {
    Reply refused = call("set_analysis_capabilities", R"({"capabilities":)" + bad + "}");
    EXPECT_EQ(refused.value, "Choose each supported analysis capability once.") << bad;
  }
  EXPECT_FALSE(fs::exists(app->settings_file));  // untouched

  Reply stored = call("set_analysis_capabilities", R"({"capabilities":["video","ai"]})");
  ASSERT_TRUE(stored.ok) << stored.value;
  // The order of the request is kept, video before ai, in the reply and in the worker's
  // configuration alike.
  EXPECT_NE(stored.value.find(R"("analysisCapabilities":["video","ai"])"), std::string::npos) << stored.value;
  EXPECT_NE(settings_text().find("\"video\""), std::string::npos);
  EXPECT_EQ(app->worker_configuration->copy()->capabilities, (std::vector<std::string>{"video", "ai"}));
  // With a wait of zero this only sees a restart request that the command has already raised.
  EXPECT_TRUE(app->worker_restart->take(std::chrono::milliseconds(0)));

  // An empty list is a valid choice and switches every capability off.
  EXPECT_TRUE(call("set_analysis_capabilities", R"({"capabilities":[]})").ok);
  app->worker_configuration->mark_broken();
  // The error does not mean that nothing changed: the settings file already holds the new list
  // when the worker's configuration turns out to be unusable.
  EXPECT_EQ(call("set_analysis_capabilities", R"({"capabilities":["pets"]})").value, "Worker settings are unavailable.");
  EXPECT_NE(settings_text().find("\"pets\""), std::string::npos);  // the file was saved first
}

// The session is asked for in four situations: no local back end, a local one, an active remote
// profile with and without a credential, and an active id that matches no profile. The settings
// are saved directly between calls, and the next reply follows them, so the commands must read the
// file afresh.
TEST_F(StartupCommands, SessionOfTheLocalBackEndAndOfARemoteProfile) {
  EXPECT_EQ(call("backend_profiles").value, "[]");
  EXPECT_EQ(call("backend_session").value,
            "The local Ambrisa backend did not finish initializing. Resolve its startup error and restart Ambrisa "
            "before choosing a folder.");
  states.manage(app);
  EXPECT_EQ(call("backend_session").value,
            R"({"profile":{"id":"local","name":"This device","kind":"local","endpoint":null,"backendId":null,)"
            R"("active":true,"certificateDer":null},"token":null})");

  TevDesktopSettings settings;
  // "backend/nas" is the credential reference. The token is stored under the same string further
  // down, and that is how the session finds it.
  settings.backend_profiles.push_back({"nas", "NAS", "remote_https", "https://nas.local:8787", std::nullopt,
                                       "backend/nas", std::nullopt});
  settings.backend_profiles.push_back({"other", "Other", "remote_https", "http://10.0.0.2", std::nullopt,
                                       std::nullopt, std::nullopt});
  settings.active_backend_id = "nas";
  ASSERT_TRUE(save_tev_desktop_settings(location->settings_file, settings));
  library::StoredCredential credential;
  credential.token = std::string(40, 't');
  ASSERT_TRUE(location->credentials.put_credential("backend/nas", credential));

  Reply profiles = call("backend_profiles");
  EXPECT_EQ(profiles.value,
            R"([{"id":"nas","name":"NAS","kind":"remote_https","endpoint":"https://nas.local:8787","backendId":null,)"
            R"("active":true,"certificateDer":null},{"id":"other","name":"Other","kind":"remote_https",)"
            R"("endpoint":"http://10.0.0.2","backendId":null,"active":false,"certificateDer":null}])");
  Reply session = call("backend_session");
  EXPECT_NE(session.value.find(R"("token":")" + std::string(40, 't') + "\""), std::string::npos) << session.value;

  // This profile has no credential reference, so the session is still answered but its token is
  // null.
  settings.active_backend_id = "other";
  ASSERT_TRUE(save_tev_desktop_settings(location->settings_file, settings));
  EXPECT_NE(call("backend_session").value.find(R"("token":null)"), std::string::npos);
  // An active id without a profile is an error; the session does not fall back to the local back
  // end.
  settings.active_backend_id = "gone";
  ASSERT_TRUE(save_tev_desktop_settings(location->settings_file, settings));
  EXPECT_EQ(call("backend_session").value, "active backend profile was not found");
}

std::string profile_args(const nlohmann::json& profile) { return nlohmann::json{{"profile", profile}}.dump(); }

// A write that is accepted as it stands. Its token has 32 characters, the shortest length allowed,
// as the case with 31 shows.
nlohmann::json valid_write() {
  return {{"id", "nas"},
          {"name", "NAS"},
          {"kind", "remote_https"},
          {"endpoint", "https://nas.local:8787"},
          {"token", std::string(32, 't')}};
}

// Each case changes one field of the valid write, so a refusal can only come from that field.
TEST_F(StartupCommands, ProfileWritesAreValidatedBeforeAnythingIsStored) {
  struct Case {
    const char* key;
    nlohmann::json value;
    std::string message;  // empty: accepted
  };
  // Limits are tested from both sides where it matters: an id of 128 characters passes and 129
  // fails, a certificate text of 24000 passes and 24001 fails. The certificate limit counts base64
  // characters, not decoded bytes. As 24001 is no multiple of four, it is bad base64 too, so its
  // message shows that size is checked first. "QUJD=A==" has padding in the middle, "QUJ" lacks
  // it, and "QUI=" is complete.
  const std::vector<Case> cases = {
      {"kind", "remote", "backend profile is invalid"},
      {"id", "  ", "backend profile is invalid"},
      {"id", std::string(129, 'i'), "backend profile is invalid"},
      {"name", std::string(161, 'n'), "backend profile is invalid"},
      {"endpoint", nullptr, "remote backend endpoint is required"},
      {"endpoint", "ftp://nas.local/", "backend endpoint must use HTTP or HTTPS"},
      {"token", nullptr, "remote backend token is required"},
      {"token", std::string(31, 't'), "remote backend token must contain at least 32 characters"},
      {"certificateDer", std::string(24001, 'A'), "Server certificate is too large"},
      {"certificateDer", "QUJD=A==", "Server certificate is not valid base64"},
      {"certificateDer", "QUJ", "Server certificate is not valid base64"},
      {"certificateDer", std::string(24000, 'A'), ""},
      {"certificateDer", "QUI=", ""},
      {"endpoint", "http://192.168.1.20:8787", ""},
      {"id", std::string(128, 'i'), ""},
  };
  for (const Case& c : cases) {
    nlohmann::json write = valid_write();
    // A null value stays in the object as JSON null; the key is not removed.
    write[c.key] = c.value;
    Reply reply = call("save_backend_profile", profile_args(write));
    if (c.message.empty()) {
      EXPECT_TRUE(reply.ok) << c.key << ": " << reply.value;
    } else {
      EXPECT_EQ(reply.value, c.message) << c.key;
      EXPECT_FALSE(reply.ok);
    }
  }
  // An address that is not absolute answers the URL reader's own text.
  nlohmann::json relative = valid_write();
  // The accepted cases have already stored "nas", so this write needs an id of its own for its
  // absence to prove anything.
  relative["id"] = "relative";
  relative["endpoint"] = "nas.local/api";
  Reply reply = call("save_backend_profile", profile_args(relative));
  EXPECT_FALSE(reply.ok);
  EXPECT_FALSE(reply.value.empty());
  EXPECT_EQ(call("backend_profiles").value.find("relative"), std::string::npos);
  // The credential reference is "backend/" plus the profile id, so this is where a token saved too
  // early would be found.
  EXPECT_FALSE(location->credentials.read_stored_credential(library::ProviderKind::Filesystem, "backend/relative"));
}

TEST_F(StartupCommands, SaveActivateForgetAndReturnToTheLocalBackEnd) {
  auto restarts = std::make_shared<std::atomic<int>>(0);
  // The callback only counts. It holds its own reference to the counter, which is atomic because
  // the restart may arrive from another thread after the reply.
  states.manage(std::make_shared<shell::ProgramRestart>(shell::ProgramRestart{[restarts] { ++*restarts; }}));
  const std::string token(40, 'k');
  nlohmann::json nas = valid_write();
  nas["token"] = token;
  nas["backendId"] = "b-1";
  Reply saved = call("save_backend_profile", profile_args(nas));
  ASSERT_TRUE(saved.ok) << saved.value;
  EXPECT_EQ(saved.value,
            R"({"id":"nas","name":"NAS","kind":"remote_https","endpoint":"https://nas.local:8787","backendId":"b-1",)"
            R"("active":false,"certificateDer":null})");
  nlohmann::json office = valid_write();
  office["id"] = "office";
  ASSERT_TRUE(call("save_backend_profile", profile_args(office)).ok);
  // The token lives in the credential store only.
  EXPECT_EQ(settings_text().find(token), std::string::npos);
  EXPECT_NE(settings_text().find(R"("credentialRef": "backend/nas")"), std::string::npos) << settings_text();
  EXPECT_EQ(location->credentials.read_stored_credential(library::ProviderKind::Filesystem, "backend/nas")->token,
            token);

  Reply session = call("activate_backend_profile", R"({"profileId":"nas"})");
  ASSERT_TRUE(session.ok) << session.value;
  EXPECT_NE(session.value.find(R"("active":true)"), std::string::npos);
  EXPECT_NE(session.value.find(R"("token":")" + token + "\""), std::string::npos);
  // Activating answers with the same text as a later backend_session, so a caller need not ask
  // again.
  EXPECT_EQ(call("backend_session").value, session.value);
  // Profile ids are matched with their letter case: "NAS" does not find "nas".
  EXPECT_EQ(call("activate_backend_profile", R"({"profileId":"NAS"})").value, "backend profile was not found");

  // Saving the active profile again keeps it active and moves it to the end.
  nas["name"] = "Home NAS";
  Reply resaved = call("save_backend_profile", profile_args(nas));
  EXPECT_NE(resaved.value.find(R"("active":true)"), std::string::npos);
  const std::string listed = call("backend_profiles").value;
  // A smaller position in the reply means earlier in the list.
  EXPECT_LT(listed.find("\"office\""), listed.find("\"nas\""));

  const std::string before = settings_text();
  EXPECT_EQ(call("forget_backend_profile", R"({"profileId":"nobody"})").value, "false");
  // Forgetting an unknown id answers false and leaves the file's text exactly as it was.
  EXPECT_EQ(settings_text(), before);

  // Forgetting the active profile with no local back end running restarts the program.
  EXPECT_EQ(call("forget_backend_profile", R"({"profileId":"nas"})").value, "true");
  EXPECT_EQ(settings_text().find("activeBackendId\": \"nas"), std::string::npos);
  // The stored token goes together with the profile.
  EXPECT_FALSE(location->credentials.read_stored_credential(library::ProviderKind::Filesystem, "backend/nas"));
  // The restart may come after the reply, so this polls for up to 100 times 20 ms, two seconds,
  // and stops at the first one.
  for (int i = 0; i < 100 && restarts->load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(restarts->load(), 1);

  // With the local back end running, returning to it restarts nothing.
  ASSERT_TRUE(call("activate_backend_profile", R"({"profileId":"office"})").ok);
  // Registering the app state is what makes the local back end count as running. Done before the
  // forget above, it would change the case tested there.
  states.manage(app);
  EXPECT_EQ(call("activate_local_backend").value, "null");
  EXPECT_NE(call("backend_session").value.find(R"("id":"local")"), std::string::npos);
  // Leaves time for an unwanted late restart to show up; the count must stay at the 1 from the
  // forget.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_EQ(restarts->load(), 1);
}

}  // namespace
}  // namespace ambrisa::desktop::ipc

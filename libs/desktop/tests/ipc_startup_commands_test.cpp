#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "ambrisa/desktop/backend_location.hpp"
#include "ambrisa/desktop/shell/app_state.hpp"
#include "ipc_test_support.hpp"

namespace ambrisa::desktop::ipc {
namespace {

namespace fs = std::filesystem;

class StartupCommands : public ::testing::Test {
 protected:
  StartupCommands() {
    std::string pattern = (fs::temp_directory_path() / "ambrisa-startup-XXXXXX").string();
    dir = ::mkdtemp(pattern.data());
    app->settings_file = dir / "tev-desktop-settings.json";
    location = std::make_shared<BackendLocation>(BackendLocation{
        dir, dir / "tev-desktop-settings.json", dir / "backend-location.json", dir / "selection.json",
        std::nullopt, library::CredentialStore(dir / "credentials.json", dir / "keys"), false});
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
  Dispatcher dispatcher{build_handlers(), tasks.runner(), CommandEnvironment{&states, nullptr, {}}};
};

TEST_F(StartupCommands, AnalysisCapabilitiesReachTheFileAndTheWorker) {
  states.manage(app);
  for (std::string bad : {R"(["ai","ai"])", R"(["AI"])", R"(["faces"])"}) {
    Reply refused = call("set_analysis_capabilities", R"({"capabilities":)" + bad + "}");
    EXPECT_EQ(refused.value, "Choose each supported analysis capability once.") << bad;
  }
  EXPECT_FALSE(fs::exists(app->settings_file));  // untouched

  Reply stored = call("set_analysis_capabilities", R"({"capabilities":["video","ai"]})");
  ASSERT_TRUE(stored.ok) << stored.value;
  EXPECT_NE(stored.value.find(R"("analysisCapabilities":["video","ai"])"), std::string::npos) << stored.value;
  EXPECT_NE(settings_text().find("\"video\""), std::string::npos);
  EXPECT_EQ(app->worker_configuration->copy()->capabilities, (std::vector<std::string>{"video", "ai"}));
  EXPECT_TRUE(app->worker_restart->take(std::chrono::milliseconds(0)));

  EXPECT_TRUE(call("set_analysis_capabilities", R"({"capabilities":[]})").ok);
  app->worker_configuration->mark_broken();
  EXPECT_EQ(call("set_analysis_capabilities", R"({"capabilities":["pets"]})").value, "Worker settings are unavailable.");
  EXPECT_NE(settings_text().find("\"pets\""), std::string::npos);  // the file was saved first
}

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

  settings.active_backend_id = "other";
  ASSERT_TRUE(save_tev_desktop_settings(location->settings_file, settings));
  EXPECT_NE(call("backend_session").value.find(R"("token":null)"), std::string::npos);
  settings.active_backend_id = "gone";
  ASSERT_TRUE(save_tev_desktop_settings(location->settings_file, settings));
  EXPECT_EQ(call("backend_session").value, "active backend profile was not found");
}

}  // namespace
}  // namespace ambrisa::desktop::ipc

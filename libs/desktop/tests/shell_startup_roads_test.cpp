/*
 * Checks the order of the desktop's start and the timing of its direct connection coordination
 * without opening a window or reaching a network. A recording shell is handed to
 * run_startup_roads, logs each step by name and can be told to fail, so a test compares the whole
 * call list as well as the road reported. The first two coordinator tests drive single passes by
 * hand on a clock they move themselves and read the result from a guarded slot. The last two tests
 * use real threads and real time, so they depend on waits and limits.
 */
#include <gtest/gtest.h>

#include <future>
#include <map>
#include <stdexcept>
#include <thread>
#include <string>
#include <vector>

#include "ambrisa/desktop/settings_files.hpp"
#include "ambrisa/desktop/shell/direct_connection.hpp"
#include "ambrisa/desktop/shell/fallback_page.hpp"
#include "ambrisa/desktop/shell/startup_roads.hpp"
#include "desktop_test_support.hpp"

namespace ambrisa::desktop::shell {
namespace {

namespace fs = std::filesystem;
using desktop_test::TempFolder;
using namespace std::chrono_literals;

// Records every call of the roads; each step can be made to fail.
class FakeShell final : public StartupShell {
 public:
  explicit FakeShell(const fs::path& root) : root_(root) {}

  std::vector<std::string> calls;
  // Keyed by the name the step logs. Folders, shell, location and backend look here; the lock
  // fails through lock_outcome instead, and the settings through a broken file on disk.
  std::map<std::string, std::string> failures;
  // Moved out by acquire_instance_lock, so one FakeShell serves one start; a test that wants
  // another outcome sets it before the run.
  InstanceLockOutcome lock_outcome = InstanceLock{};
  std::vector<std::string> pages;

  std::expected<DesktopFolders, std::string> folders() override {
    calls.push_back("folders");
    if (auto f = failures.find("folders"); f != failures.end()) return std::unexpected(f->second);
    return DesktopFolders{root_ / "config", root_ / "data"};
  }
  InstanceLockOutcome acquire_instance_lock(const fs::path& config_dir) override {
    calls.push_back("lock");
    EXPECT_EQ(config_dir, root_ / "config");
    return std::move(lock_outcome);
  }
  void end_second_instance() override { calls.push_back("second_instance"); }
  void keep_instance_lock(InstanceLock) override { calls.push_back("keep_lock"); }
  std::optional<std::string> set_up_shell(const fs::path&) override {
    calls.push_back("shell");
    if (auto f = failures.find("shell"); f != failures.end()) return f->second;
    return std::nullopt;
  }
  std::expected<BackendLocation, std::string> resolve_location(const DesktopFolders& folders) override {
    calls.push_back("location");
    if (auto f = failures.find("location"); f != failures.end()) return std::unexpected(f->second);
    // The settings path lies in the data folder under root_, so a test steers the run by writing
    // tev-desktop-settings.json there first. With no such file the start goes down the local road.
    return BackendLocation{folders.default_data_root,
                           folders.default_data_root / "tev-desktop-settings.json",
                           folders.config_dir / "backend-location.json",
                           folders.config_dir / "ambrisa-install-selection.json",
                           std::nullopt,
                           library::CredentialStore(folders.default_data_root / "credentials.json", root_ / "keys"),
                           false};
  }
  void manage_location(const BackendLocation&) override { calls.push_back("manage_location"); }
  std::expected<std::shared_ptr<AppState>, std::string> start_local_backend(const BackendLocation&) override {
    calls.push_back("backend");
    if (auto f = failures.find("backend"); f != failures.end()) return std::unexpected(f->second);
    state = std::make_shared<AppState>();
    return state;
  }
  void manage_app_state(std::shared_ptr<AppState> managed) override {
    calls.push_back("manage_state");
    EXPECT_EQ(managed, state);
  }
  void start_direct_connection_loop(const std::shared_ptr<AppState>&) override { calls.push_back("direct_loop"); }
  void show_page(const std::string& address) override {
    calls.push_back("show");
    pages.push_back(address);
  }
  void start_local_analysis_services(AppState& s) override {
    calls.push_back("analysis");
    EXPECT_EQ(&s, state.get());
  }
  void start_worker_supervisor(AppState& s) override {
    calls.push_back("supervisor");
    EXPECT_EQ(&s, state.get());
  }

  // Null until start_local_backend succeeds. The later steps compare against it to prove they were
  // handed this very object and not a second one.
  std::shared_ptr<AppState> state;

 private:
  fs::path root_;
};

// Answers none for every name, so a variable set on the test machine cannot change the road.
EnvironmentLookup no_variables() {
  return [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
}

using Calls = std::vector<std::string>;

TEST(StartupRoads, LocalRoadStartsTheBackEndThenShowsTheUiThenTheBackgroundTasks) {
  TempFolder temp;
  FakeShell shell(temp.path);
  auto outcome = run_startup_roads(shell, no_variables());
  EXPECT_EQ(outcome.road, StartupRoad::Local);
  EXPECT_FALSE(outcome.failure);
  // The full list is compared, so an extra, missing or swapped step fails. The state is managed
  // before the page is shown, and the analysis services and the supervisor come only after it.
  EXPECT_EQ(shell.calls, (Calls{"folders", "lock", "keep_lock", "shell", "location", "manage_location", "backend",
                                "manage_state", "direct_loop", "show", "analysis", "supervisor"}));
  EXPECT_EQ(shell.pages, (Calls{"ambrisa://ambrisa.localhost/index.html"}));
}

TEST(StartupRoads, RemoteProfileShowsTheUiAndStartsNothing) {
  TempFolder temp;
  TevDesktopSettings settings;
  // The settings must be on disk before the run, which finds them through the path
  // resolve_location returns. The active id "nas" is what turns this start away from the local
  // road.
  settings.active_backend_id = "nas";
  fs::create_directories(temp.path / "data");
  ASSERT_TRUE(save_tev_desktop_settings(temp.path / "data" / "tev-desktop-settings.json", settings));
  FakeShell shell(temp.path);
  auto outcome = run_startup_roads(shell, no_variables());
  EXPECT_EQ(outcome.road, StartupRoad::Remote);
  EXPECT_EQ(shell.calls, (Calls{"folders", "lock", "keep_lock", "shell", "location", "manage_location", "show"}));
  EXPECT_EQ(shell.pages, (Calls{web_ui_address()}));
}

TEST(StartupRoads, FallbackVariableShowsTheBuiltInPageBeforeAnyLocation) {
  TempFolder temp;
  FakeShell shell(temp.path);
  // Present even when empty.
  auto outcome = run_startup_roads(shell, [](std::string_view name) -> std::optional<std::string> {
    if (name == "AMBRISA_STARTUP_FALLBACK") return "";
    return std::nullopt;
  });
  EXPECT_EQ(outcome.road, StartupRoad::Fallback);
  EXPECT_EQ(shell.calls, (Calls{"folders", "lock", "keep_lock", "shell", "show"}));
  // An ASSERT, because the next lines read pages[0], which does not exist in an empty list.
  ASSERT_EQ(shell.pages.size(), 1u);
  EXPECT_EQ(shell.pages[0], startup_fallback_page());
  // A data: address carries the page inside itself, so it can be shown although no location was
  // resolved.
  EXPECT_TRUE(shell.pages[0].starts_with("data:"));
}

TEST(StartupRoads, SecondInstanceEndsBeforeTheShellIsSetUp) {
  TempFolder temp;
  FakeShell shell(temp.path);
  shell.lock_outcome = InstanceLockBusy{};
  auto outcome = run_startup_roads(shell, no_variables());
  EXPECT_EQ(outcome.road, StartupRoad::SecondInstance);
  // There is no keep_lock here, since a busy outcome brings no lock to hold on to.
  EXPECT_EQ(shell.calls, (Calls{"folders", "lock", "second_instance"}));
}

// Each failing step ends the start with its message, after exactly the steps before it.
TEST(StartupRoads, AFailingStepEndsTheStartWithItsMessage) {
  struct Case {
    std::string step;
    Calls calls;
  };
  // Reading the settings is not a call on the shell, so that case ends with manage_location, the
  // last call before the file is read.
  const std::vector<Case> cases = {
      {"folders", {"folders"}},
      {"lock", {"folders", "lock"}},
      {"shell", {"folders", "lock", "keep_lock", "shell"}},
      {"location", {"folders", "lock", "keep_lock", "shell", "location"}},
      {"settings", {"folders", "lock", "keep_lock", "shell", "location", "manage_location"}},
      {"backend", {"folders", "lock", "keep_lock", "shell", "location", "manage_location", "backend"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step);
    // A new folder and shell for each case keep the broken settings file of one case from failing
    // the next.
    TempFolder temp;
    FakeShell shell(temp.path);
    std::string message = "the " + c.step + " step failed.";
    if (c.step == "lock") {
      shell.lock_outcome = InstanceLockFailed{message};
    } else if (c.step == "settings") {
      desktop_test::write_file(temp.path / "data" / "tev-desktop-settings.json", "{ not json");
      // The text now comes from the settings reader and not from this test, so an empty message
      // means that only the presence of a text is checked below.
      message.clear();
    } else {
      shell.failures[c.step] = message;
    }
    auto outcome = run_startup_roads(shell, no_variables());
    EXPECT_EQ(outcome.road, StartupRoad::Failed);
    ASSERT_TRUE(outcome.failure);
    if (!message.empty()) EXPECT_EQ(*outcome.failure, message);
    else EXPECT_FALSE(outcome.failure->empty());
    EXPECT_EQ(shell.calls, c.calls);
  }
}

// The coordination loop's schedule on a fake clock with calls that answer at once.
struct LoopHarness {
  // Starts at the clock's epoch and moves only when a test changes it, so a minute passes without
  // waiting.
  std::chrono::steady_clock::time_point now{};
  std::vector<std::string> calls;
  std::vector<std::optional<std::string>> registrations;  // outcomes, in order
  // Two levels: an empty outer value is a time-out, an empty inner value is a success, and a text
  // is the failure message.
  std::vector<std::optional<std::optional<std::string>>> passes;
  Guarded<std::optional<std::string>> slot;
  std::size_t next_registration = 0, next_pass = 0;

  // The lambdas hold this and the coordinator is given the slot, so the harness must stay in place
  // and outlive the coordinator.
  DirectConnectionCoordinator coordinator() {
    DirectConnectionServices services{[this] {
                                        calls.push_back("register");
                                        return registrations.at(next_registration++);
                                      },
                                      [this] {
                                        calls.push_back("coordinate");
                                        return std::optional<std::string>{};
                                      }};
    // A pass whose outcome is none "ran out of time".
    LimitedRun run = [this](const DirectConnectionCall& call, std::chrono::milliseconds limit)
        -> std::optional<std::optional<std::string>> {
      EXPECT_EQ(limit, 15s);
      auto outcome = call();
      // The two kinds of call are told apart by the last log entry, so call() has to run first.
      // Only a coordinate answer is replaced; once passes is used up, the call's own answer
      // stands, which is a success.
      if (calls.back() == "coordinate" && next_pass < passes.size()) return passes[next_pass++];
      return outcome;
    };
    return DirectConnectionCoordinator(services, run, [this] { return now; }, slot);
  }
  std::optional<std::string> status() { return *slot.copy(); }
};

TEST(DirectConnectionLoop, TheSlotAlwaysShowsTheLatestStep) {
  LoopHarness h;
  // One outcome is enough because the clock only reaches 4 s; a second registration would make
  // at() throw.
  h.registrations = {std::string("Registration refused.")};
  h.passes = {std::optional<std::string>{}, std::optional<std::string>("Pairing failed."), std::nullopt};
  auto coordinator = h.coordinator();
  coordinator.pass();  // registration fails, then the pass succeeds
  EXPECT_EQ(h.status(), std::nullopt);
  EXPECT_EQ(h.calls, (Calls{"register", "coordinate"}));
  h.now += 2s;
  coordinator.pass();
  EXPECT_EQ(h.status(), "Pairing failed.");
  h.now += 2s;
  coordinator.pass();
  EXPECT_EQ(h.status(), kCoordinationTimedOut);
}

TEST(DirectConnectionLoop, RegistersAtMostOnceAMinute) {
  LoopHarness h;
  h.registrations = {std::nullopt, std::string("Unreachable."), std::nullopt};
  auto coordinator = h.coordinator();
  int registrations = 0;
  // The 66 passes fall on even seconds, so 60 and 120 are hit exactly. The failure at 60 must not
  // bring an earlier retry: the next registration is still at 120.
  for (int second = 0; second <= 130; second += 2) {
    h.now = std::chrono::steady_clock::time_point{} + std::chrono::seconds(second);
    const auto before = h.next_registration;
    coordinator.pass();
    if (h.next_registration != before) {
      ++registrations;
      EXPECT_TRUE(second == 0 || second == 60 || second == 120) << second;
    }
  }
  EXPECT_EQ(registrations, 3);
}

TEST(DirectConnectionLoop, ACallPastItsLimitIsAbandoned) {
  auto run = thread_limited_run();
  auto release = std::make_shared<std::promise<void>>();
  auto released = release->get_future().share();
  // The abandoned call goes on after run has returned, so it holds its own copy of the shared
  // future and no reference to a local.
  auto outcome = run([released] {
    released.wait();
    return std::optional<std::string>{};
  }, 50ms);
  EXPECT_FALSE(outcome);
  // Lets the abandoned call finish; the runs after it show that the same runner still works.
  release->set_value();
  auto answered = run([] { return std::optional<std::string>("Refused."); }, 5000ms);
  ASSERT_TRUE(answered);
  EXPECT_EQ(*answered, "Refused.");
  // An exception counts as an answer within the limit: its what() text becomes the failure
  // message.
  auto thrown = run([]() -> std::optional<std::string> { throw std::runtime_error("Broken pipe."); }, 5000ms);
  ASSERT_TRUE(thrown);
  EXPECT_EQ(*thrown, "Broken pipe.");
}

// The loop of this build fills the slot with the missing account service.
TEST(DirectConnectionLoop, TheLoopOfThisBuildReportsTheMissingAccountService) {
  // Declared outside the block so that it outlives the loop that fills it.
  Guarded<std::optional<std::string>> slot;
  {
    DirectConnectionLoop loop(DirectConnectionCoordinator(absent_account_services(), thread_limited_run(),
                                                          [] { return std::chrono::steady_clock::now(); }, slot));
    // Polls for at most 200 times 10 ms, about 2 s, and ends as soon as a text appears.
    for (int i = 0; i < 200 && !*slot.copy(); ++i) std::this_thread::sleep_for(10ms);
    loop.stop();
  }
  EXPECT_EQ(*slot.copy(), kAccountServiceMissing);
}

}  // namespace
}  // namespace ambrisa::desktop::shell

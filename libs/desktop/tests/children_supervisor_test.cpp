/*
 * Runs the supervisor loop on the test's own thread against a scripted world, so no process starts
 * and no real time passes. Each start takes the next step of the script, watch moves the clock by
 * the worker's lifetime, and sleep records the delay and moves the clock by it. The sleep that
 * finds the script empty requests the stop, which ends the loop. The tests then read the recorded
 * sleeps and commands and the shared status. The last test checks the command line and environment
 * built for a worker.
 */
#include <gtest/gtest.h>

#include <deque>
#include <variant>

#include "ambrisa/desktop/children/worker_supervisor.hpp"

namespace ambrisa::desktop::children {
namespace {

using namespace std::chrono_literals;

// One scripted start: a failure text, or a worker that ends after so long.
struct Fails {
  std::string message;
};
struct Runs {
  std::chrono::seconds lifetime;
};
using Step = std::variant<Fails, Runs>;

// Carries its scripted lifetime from start to watch, which casts the worker back to this type to
// read it.
struct FakeWorker : WatchedWorker {
  std::uint32_t id;
  std::chrono::seconds lifetime;
  std::uint32_t pid() const override { return id; }
};

// A clock that moves only when the supervisor sleeps or a worker runs.
struct FakeWorld : SupervisorWorld {
  // Must hold a step whenever start is called, because front() on an empty deque is undefined.
  std::deque<Step> script;
  std::vector<std::chrono::seconds> sleeps;
  std::vector<ChildSpec> commands;
  std::chrono::steady_clock::time_point clock{};
  std::stop_source stop;
  std::uint32_t next_pid = 100;

  std::chrono::steady_clock::time_point now() override { return clock; }
  void sleep(std::chrono::seconds delay, const std::stop_token&) override {
    sleeps.push_back(delay);
    clock += delay;
    // The delay is recorded before the stop is requested, so the last step's delay is also in the
    // list: seven steps give seven sleeps.
    if (script.empty()) stop.request_stop();
  }
  std::expected<std::unique_ptr<WatchedWorker>, std::string> start(const ChildSpec& command) override {
    // Recorded before the step is looked at, so failed starts count as commands too.
    commands.push_back(command);
    Step step = script.front();
    script.pop_front();
    if (auto* fails = std::get_if<Fails>(&step)) return std::unexpected(fails->message);
    auto worker = std::make_unique<FakeWorker>();
    worker->id = next_pid++;
    worker->lifetime = std::get<Runs>(step).lifetime;
    return worker;
  }
  std::optional<std::string> watch(WatchedWorker& worker, RestartSignal& restart, const std::stop_token&) override {
    // A pending restart ends the worker before the clock moves, so its run counts as 0 s. The wait
    // of 0 ms keeps the fake from blocking.
    if (restart.take(0ms)) return "worker exited with signal: 9 (SIGKILL)";
    clock += static_cast<FakeWorker&>(worker).lifetime;
    return "worker exited with exit status: 1";
  }
};

// Gives each run its own status and restart signal, so nothing carries over between cases.
SupervisorShares shares_for(WorkerConfiguration configuration) {
  return SupervisorShares{std::make_shared<Guarded<WorkerConfiguration>>(std::move(configuration)),
                          std::make_shared<Guarded<WorkerStatus>>(), std::make_shared<RestartSignal>(),
                          std::make_shared<Guarded<ChildEnvironment>>()};
}

TEST(WorkerSupervisor, FailedStartsBackOffUpToThirtySeconds) {
  FakeWorld world;
  for (int i = 0; i < 7; ++i) world.script.push_back(Fails{"No such file or directory"});
  SupervisorShares shares = shares_for({});
  run_worker_supervisor(shares, world, world.stop.get_token());
  // The delay doubles from 2 s, and the fifth would be 32 s but is held at 30 s.
  EXPECT_EQ(world.sleeps, (std::vector<std::chrono::seconds>{2s, 4s, 8s, 16s, 30s, 30s, 30s}));
  WorkerStatus status = *shares.status->copy();
  // The stop arrives during a sleep, so the state stays the one set before that sleep.
  EXPECT_EQ(status.state, "restarting");
  EXPECT_EQ(status.restarts, 7u);
  EXPECT_EQ(status.last_error, "worker spawn failed: No such file or directory");
  EXPECT_FALSE(status.pid.has_value());
}

TEST(WorkerSupervisor, BackOffFollowsHowLongTheWorkerRan) {
  struct Case {
    std::vector<Step> steps;
    std::vector<std::chrono::seconds> sleeps;
  };
  // A run shorter than 30 s or a failed start doubles the last delay, and a longer run puts it
  // back to 1 s. In the third case 5 s gives 2 s, 30 s resets to 1 s, and 29 s doubles that to 2
  // s.
  const Case cases[] = {
      // Ran 45 s: restarted after 1 s.
      {{Runs{45s}}, {1s}},
      // Failed fast twice (2 s, 4 s), then ran 10 s: 8 s.
      {{Runs{0s}, Runs{0s}, Runs{10s}}, {2s, 4s, 8s}},
      // A run of exactly 30 s counts as long.
      {{Runs{5s}, Runs{30s}, Runs{29s}}, {2s, 1s, 2s}},
      // A failed start after a long run doubles from 1 s.
      {{Runs{60s}, Fails{"Permission denied"}, Runs{1s}}, {1s, 2s, 4s}},
  };
  for (const Case& c : cases) {
    FakeWorld world;
    world.script.assign(c.steps.begin(), c.steps.end());
    SupervisorShares shares = shares_for({});
    run_worker_supervisor(shares, world, world.stop.get_token());
    EXPECT_EQ(world.sleeps, c.sleeps);
    // Failed starts and ended workers both count as restarts, the last one included, although the
    // loop stops before starting again.
    EXPECT_EQ(shares.status->copy()->restarts, c.steps.size());
  }
}

TEST(WorkerSupervisor, RestartSignalEndsTheRunningWorkerWithTheCurrentConfiguration) {
  FakeWorld world;
  world.script = {Runs{100s}, Runs{100s}};
  WorkerConfiguration configuration;
  configuration.capabilities = {"ai"};
  SupervisorShares shares = shares_for(configuration);
  // Raised before the first watch: stored, ends the first worker at once.
  shares.restart->notify();
  run_worker_supervisor(shares, world, world.stop.get_token());
  ASSERT_EQ(world.commands.size(), 2u);
  // Had the signal been lost, the first worker would have run its 100 s and the delay would be 1
  // s.
  EXPECT_EQ(world.sleeps.front(), 2s);  // the first worker ran 0 s
  EXPECT_EQ(shares.status->copy()->restarts, 2u);
}

TEST(WorkerSupervisor, BrokenConfigurationStartsNothing) {
  FakeWorld world;  // an empty script: the first sleep ends the loop
  SupervisorShares shares = shares_for({});
  // The supervisor must notice this before it calls start, which has no step to take here. The
  // failure backs off like a failed start, with 2 s first.
  shares.configuration->mark_broken();
  run_worker_supervisor(shares, world, world.stop.get_token());
  EXPECT_TRUE(world.commands.empty());
  EXPECT_EQ(world.sleeps, (std::vector<std::chrono::seconds>{2s}));
  EXPECT_EQ(shares.status->copy()->last_error, "worker configuration is unavailable");
}

TEST(WorkerCommand, EnvironmentOfTheWorker) {
  WorkerConfiguration c;
  c.executable = "/opt/ambrisa/tessit";
  c.database_url = "postgres://postgres:pw@127.0.0.1:5433/ambrisa";
  c.cache_root = "/d/cache";
  c.runtime_root = "/d/runtime";
  c.credentials_file = "/d/credentials.json";
  c.space_id = *platform::Uuid::parse("0f6b6c1e-8f0a-4f43-9a58-1d7f7f7f7f7f");
  c.capabilities = {"video", "pets"};
  c.grid_thumbnail_size = 512;
  c.preview_thumbnail_size = 1600;
  ChildSpec spec = worker_command(c, ChildEnvironment{});
  EXPECT_EQ(spec.program, "/opt/ambrisa/tessit");
  EXPECT_EQ(spec.args, (std::vector<std::string>{"--watch"}));
  // Compared as a whole, so order and number matter. Capabilities not named are written as "0" and
  // not left out, while the cache limit and the execution provider are absent because neither is
  // set.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"AMBRISA_DATABASE_URL", "postgres://postgres:pw@127.0.0.1:5433/ambrisa"},
      {"AMBRISA_CACHE_ROOT", "/d/cache"},
      {"AMBRISA_RUNTIME_ROOT", "/d/runtime"},
      {"AMBRISA_CREDENTIALS_FILE", "/d/credentials.json"},
      {"AMBRISA_SPACE_ID", "0f6b6c1e-8f0a-4f43-9a58-1d7f7f7f7f7f"},
      {"AMBRISA_ANALYSIS_ENABLE", "0"},
      {"AMBRISA_VIDEO_MOMENTS_ENABLE", "1"},
      {"AMBRISA_PET_ANALYSIS_ENABLE", "1"},
      {"AMBRISA_THUMBNAIL_GRID_SIZE", "512"},
      {"AMBRISA_THUMBNAIL_PREVIEW_SIZE", "1600"},
  };
  EXPECT_EQ(spec.env_set, expected);

  c.capabilities = {"AI", "Video"};  // names compare exactly
  // 1024 * 1024 * 1024 bytes, written out in decimal.
  c.thumbnail_cache_limit = 1073741824;
  spec = worker_command(c, ChildEnvironment{"directml"});
  // Entries 5 and 6 are the analysis and video switches. The optional entries come after the ten
  // fixed ones, at 10 and 11, so the fixed positions do not move.
  EXPECT_EQ(spec.env_set[5].second, "0");
  EXPECT_EQ(spec.env_set[6].second, "0");
  EXPECT_EQ(spec.env_set[10], (std::pair<std::string, std::string>{"AMBRISA_THUMBNAIL_CACHE_LIMIT_BYTES", "1073741824"}));
  EXPECT_EQ(spec.env_set[11], (std::pair<std::string, std::string>{"AMBRISA_ONNX_EXECUTION_PROVIDER", "directml"}));
}

}  // namespace
}  // namespace ambrisa::desktop::children

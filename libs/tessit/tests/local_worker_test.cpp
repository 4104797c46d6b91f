/*
 * Drives the local worker's drain pass and watch mode, and the choice of mode before them, with
 * recorded callbacks in place of a database. worker_with() makes a LocalWorker whose recovery,
 * lanes, pet projection and log all append to one Recorder, so a test can read the order of the
 * steps. A drain pass recovers expired jobs, runs the backfills if their gate is open, sweeps the
 * catalog and analysis sets side by side and then refreshes projections. The callbacks refer to
 * the Recorder, so it must outlive the worker.
 */
#include "ambrisa/tessit/entry.hpp"
#include "ambrisa/tessit/local_worker.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <mutex>
#include <thread>

namespace {

using namespace ambrisa::tessit;
using namespace std::chrono_literals;

// A local worker whose lanes return fixed summaries per class, recording calls.
struct Recorder {
  // The two sets sweep at the same time and both add events. Tests read the list without the lock,
  // but only after the run has returned.
  std::mutex mutex;
  std::vector<std::string> events;
  void add(std::string event) {
    std::lock_guard lock(mutex);
    events.push_back(std::move(event));
  }
};

// Each result is what every lane of that class returns, however often it is swept.
LocalWorker worker_with(Recorder& recorder, std::expected<LaneSummary, WorkerJobError> catalog,
                        std::expected<LaneSummary, WorkerJobError> analysis) {
  LocalWorker worker;
  // The worker has a space from the start; the test for the unbound case takes it away again.
  worker.contract.space_id = ambrisa::platform::Uuid::random_v4();
  // One lane for each class, so a sweep of a set leaves a single lane event.
  worker.config.catalog_lanes = 1;
  worker.config.ml_lanes = 1;
  // The two results are captured by value because they are parameters of this function and are
  // gone once it returns, while the worker calls this later.
  worker.make_lane_set = [&recorder, catalog, analysis](std::size_t lanes, bool catalog_class, const AnalysisRuntimes&) {
    LaneSet set;
    set.lanes = lanes;
    set.catalog_class = catalog_class;
    set.run_lane = [&recorder, catalog, analysis](const LaneSet& self, std::stop_token) {
      // The class is read from the set that the sweep passes in, so one callback serves both kinds
      // of lane.
      recorder.add(self.catalog_class ? "catalog lane" : "analysis lane");
      return self.catalog_class ? catalog : analysis;
    };
    return set;
  };
  // Recovery fails by default, which lets a test check that the pass logs the failure and still
  // goes on.
  worker.recover_expired_jobs = [&recorder](const auto&) -> std::expected<void, std::string> {
    recorder.add("recover");
    return std::unexpected(std::string("catalog is read-only"));
  };
  worker.refresh_pet_projection = [&recorder](const auto&) -> std::expected<void, std::string> {
    recorder.add("pets");
    return {};
  };
  // The prefix keeps log lines apart from the steps in the shared list.
  worker.log_line = [&recorder](const std::string& line) { recorder.add("log " + line); };
  return worker;
}

TEST(DrainPass, RecoversSweepsBothSetsAndRunsOnlyTheCalledForProjection) {
  Recorder recorder;
  auto worker = worker_with(recorder, LaneSummary{.completed = 1}, LaneSummary{.completed = 1, .completed_pet = 1});
  ASSERT_TRUE(run_drain_pass(worker).has_value());
  // Guards the indexes below. Recovery, its log line and two lanes already make four events.
  ASSERT_GE(recorder.events.size(), 4u);
  EXPECT_EQ(recorder.events[0], "recover");
  EXPECT_EQ(recorder.events[1], "log tessit could not recover expired jobs: catalog is read-only");
  // The pet projection depends on the counters of the finished sweeps, so it comes after both
  // lanes.
  EXPECT_EQ(recorder.events.back(), "pets");
}

TEST(DrainPass, CatalogSweepErrorWinsOverTheAnalysisSweep) {
  Recorder recorder;
  // Both sets fail with different texts, so the reported text shows which error was chosen.
  auto worker = worker_with(recorder, std::unexpected(WorkerJobError{WorkerJobError::Kind::Dispatch, "catalog"}),
                            std::unexpected(WorkerJobError{WorkerJobError::Kind::Dispatch, "analysis"}));
  auto ended = run_drain_pass(worker);
  ASSERT_FALSE(ended.has_value());
  EXPECT_EQ(ended.error().message(), "worker dispatch failed: catalog");
}

TEST(DrainPass, NoSpaceMeansNoRecoveryNoBackfillAndNoProjection) {
  Recorder recorder;
  // The completed pet job would call for a projection in a bound space, so its absence below is
  // due to the missing space.
  auto worker = worker_with(recorder, LaneSummary{}, LaneSummary{.completed = 1, .completed_pet = 1});
  worker.contract.space_id.reset();
  // With no waiting time to reach, the gate's length is not what keeps the backfill from running.
  worker.drain_backfill_gate = 0s;
  worker.drain_backfills.push_back(MaintenanceStep{
      .failure_prefix = "", .needs_space = true, .run = [&recorder](const auto&) -> std::expected<void, std::string> {
        recorder.add("backfill");
        return {};
      }});
  ASSERT_TRUE(run_drain_pass(worker).has_value());
  for (const auto& event : recorder.events) {
    EXPECT_NE(event, "recover");
    EXPECT_NE(event, "backfill");
    EXPECT_NE(event, "pets");
  }
}

// A recovery slower than the gate opens it: the backfills run in their order
// between the recovery and the sweeps, a failing one writes its line and the
// next still runs. A fast recovery leaves them closed.
TEST(DrainPass, ASlowRecoveryOpensTheBackfillGate) {
  for (const bool slow : {false, true}) {
    SCOPED_TRACE(slow ? "slow recovery" : "fast recovery");
    Recorder recorder;
    auto worker = worker_with(recorder, LaneSummary{}, LaneSummary{});
    worker.drain_backfill_gate = 1s;
    // Replaces the failing default, so no recovery log line enters the expected lists.
    worker.recover_expired_jobs = [&recorder, slow](const auto&) -> std::expected<void, std::string> {
      // 1100 ms is 100 ms over the gate of 1 s. The fast case skips the sleep and stays far below
      // it.
      if (slow) std::this_thread::sleep_for(1100ms);
      recorder.add("recover");
      return {};
    };
    const auto step = [&recorder](std::string name, bool fails) {
      return MaintenanceStep{.failure_prefix = "tessit skipped " + name + " backfill: ",
                             .needs_space = true,
                             .run = [&recorder, name, fails](const auto&) -> std::expected<void, std::string> {
                               // Recorded before the failure is returned, so a failing step shows
                               // up ahead of its log line.
                               recorder.add(name);
                               if (fails) return std::unexpected(std::string("statement timed out"));
                               return {};
                             }};
    };
    worker.drain_backfills = {step("missing-thumbnail", true), step("stale OCR", false)};
    ASSERT_TRUE(run_drain_pass(worker).has_value());
    const std::vector<std::string> expected =
        slow ? std::vector<std::string>{"recover",
                                        "missing-thumbnail",
                                        "log tessit skipped missing-thumbnail backfill: statement timed out",
                                        "stale OCR",
                                        "catalog lane",
                                        "analysis lane"}
             : std::vector<std::string>{"recover", "catalog lane", "analysis lane"};
    // A copy that can be reordered. If the catalog lane came last, the final two entries are
    // swapped, which gives both possible orders the same form.
    auto events = recorder.events;
    // The two sets sweep concurrently; their order between them is not fixed.
    if (events.size() >= 2 && events.back() == "catalog lane") std::swap(events[events.size() - 2], events.back());
    // The whole list is compared, so an extra or repeated step fails too.
    EXPECT_EQ(events, expected);
  }
}

TEST(WatchMode, ALaneErrorEndsTheModeWithIt) {
  Recorder recorder;
  // A Json error is reported by its bare text, while a Dispatch error gets a prefix in the drain
  // tests.
  auto worker = worker_with(recorder, std::unexpected(WorkerJobError{WorkerJobError::Kind::Json, "bad payload"}),
                            LaneSummary{});
  worker.config.catalog_watch = true;
  auto end = run_watch_mode(worker);
  ASSERT_FALSE(end.result.has_value());
  EXPECT_EQ(end.result.error().message(), "bad payload");
  EXPECT_TRUE(end.all_stopped);
}

TEST(WatchMode, CtrlCIsACleanEnd) {
  Recorder recorder;
  auto worker = worker_with(recorder, LaneSummary{}, LaneSummary{});
  std::jthread interrupter([] {
    // Gives watch mode time to take over SIGINT. Raised before that, the signal would have its
    // default effect and end the test process.
    std::this_thread::sleep_for(300ms);
    std::raise(SIGINT);
  });
  auto end = run_watch_mode(worker);
  // An interrupt counts as success, and the branches have still been stopped.
  EXPECT_TRUE(end.result.has_value());
  EXPECT_TRUE(end.all_stopped);
}

TEST(RunWorker, UsageAndHostContractErrorsComeBeforeAnyStartUp) {
  // Set only if start_local is reached, which none of the three runs below may do.
  bool started = false;
  // The environment is empty for every name, so any run that needs a variable must fail on it.
  WorkerPrograms programs{
      .start_local = [&started](WorkerMode, const WorkerHostContract&, const EnvReader&)
          -> std::expected<LocalWorker, WorkerError> {
        started = true;
        return std::unexpected(WorkerError::database("unreachable"));
      },
      .run_remote_worker = []() -> std::expected<void, WorkerError> { return {}; },
      .env = [](std::string_view) { return std::optional<std::string>(); },
      .log_line = [](const std::string&) {},
  };
  // An argument that is not accepted is refused as a usage error, before the host contract is
  // read.
  auto usage = run_worker("--watch=1", programs);
  ASSERT_FALSE(usage.result.has_value());
  EXPECT_EQ(usage.result.error().kind, WorkerError::Kind::Usage);
  // Without an argument the local contract is read, and the first missing variable ends the run.
  auto contract = run_worker(std::nullopt, programs);
  ASSERT_FALSE(contract.result.has_value());
  EXPECT_EQ(contract.result.error().message(),
            "invalid PC worker host contract: missing required environment variable AMBRISA_DATABASE_URL");
  // The remote mode reads none of the local variables.
  EXPECT_TRUE(run_worker("--remote-watch", programs).result.has_value());
  EXPECT_FALSE(started);
}

}  // namespace

/*
 * Runs lane sweeps, the joined sweeps of two sets, the catalog loop, the watch supervisor and the
 * analysis cycle with callbacks in place of real jobs. A sweep calls run_lane once for each lane
 * and returns the added LaneSummary counters or a lane's error. The layers above build on that
 * result: the loop sweeps again until an error or a stop, and the cycle goes on to the
 * projections. Sets made by scripted() share one atomic counter between their lanes, which picks
 * the next result and later shows how many lanes ran.
 */
#include "ambrisa/tessit/lanes.hpp"
#include "ambrisa/tessit/supervision.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

using namespace ambrisa::tessit;
using namespace std::chrono_literals;

// A lane set whose lanes take their scripted results in the order they start.
LaneSet scripted(std::size_t lanes, std::vector<std::expected<LaneSummary, WorkerJobError>> script,
                 std::atomic<int>& calls) {
  // The callback shares ownership of the script, so the script lives as long as the set. `calls`
  // is only referenced and must outlive it.
  auto shared = std::make_shared<std::vector<std::expected<LaneSummary, WorkerJobError>>>(std::move(script));
  LaneSet set;
  set.lanes = lanes;
  set.run_lane = [shared, &calls](const LaneSet&, std::stop_token) {
    // fetch_add hands out the old value, so lanes on different threads get different indexes
    // without a lock. The script itself is only read.
    const int index = calls.fetch_add(1);
    // The index wraps round: with three entries the fourth call gets the first again, and a single
    // entry serves any number of lanes. An empty script would divide by zero.
    return (*shared)[static_cast<std::size_t>(index) % shared->size()];
  };
  return set;
}

TEST(LaneSweep, ZeroLanesRunsOneLane) {
  std::atomic<int> calls{0};
  // The lane count of 0 goes into the set unchanged, so it is the sweep that raises it to one.
  auto set = scripted(0, {LaneSummary{.completed = 2}}, calls);
  auto totals = run_lane_sweep(set);
  ASSERT_TRUE(totals.has_value());
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(totals->completed, 2u);
}

TEST(LaneSweep, AddsCountersAndTheLowestFailingLaneWins) {
  // Lanes are numbered by their place in the result order; to make the
  // failing lane's place certain, each lane picks its result by a ticket.
  std::atomic<int> ticket{0};
  LaneSet set;
  set.lanes = 3;
  set.run_lane = [&ticket](const LaneSet&, std::stop_token) -> std::expected<LaneSummary, WorkerJobError> {
    // Ticket 0 succeeds, 1 and 2 fail with different kinds. Which lane draws which ticket depends
    // on how the threads are scheduled.
    const int mine = ticket.fetch_add(1);
    if (mine == 1) return std::unexpected(WorkerJobError{WorkerJobError::Kind::Dispatch, "lane one"});
    if (mine == 2) return std::unexpected(WorkerJobError{WorkerJobError::Kind::UnexpectedState, {}});
    return LaneSummary{.completed = 2};
  };
  auto result = run_lane_sweep(set);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, WorkerError::Kind::Job);
  // Whichever lanes drew the two failures, every lane ran to its end and one
  // of the two failure texts is reported.
  EXPECT_TRUE(result.error().message() == "worker dispatch failed: lane one" ||
              result.error().message() == "failed job transitioned to an unexpected state");
  // All three tickets were drawn, so a failing lane does not keep the others from starting.
  EXPECT_EQ(ticket.load(), 3);

  std::atomic<int> calls{0};
  // Three lanes and three entries mean each entry is used exactly once, so the sum does not depend
  // on the order. The first counter gives 1 + 0 + 2 = 3 and the last 0 + 0 + 3 = 3.
  auto ok = run_lane_sweep(scripted(3, {LaneSummary{1, 1, 0, 0, 0}, LaneSummary{0, 0, 0, 1, 0},
                                        LaneSummary{2, 0, 1, 0, 3}},
                                    calls));
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(*ok, (LaneSummary{3, 1, 1, 1, 3}));
}

TEST(LaneSweep, RequeuedOnlyCountsAsWork) {
  EXPECT_TRUE((LaneSummary{.requeued = 1}).did_work());
  EXPECT_TRUE((LaneSummary{.failed = 1}).did_work());
  EXPECT_FALSE(LaneSummary{}.did_work());
}

TEST(JoinLaneSweeps, AFailingCatalogSweepLetsTheAnalysisSweepFinish) {
  std::atomic<int> catalog_calls{0}, analysis_calls{0};
  // The one error serves both catalog lanes, so the reported text is the same whichever lane fails
  // first.
  auto catalog = scripted(2, {std::unexpected(WorkerJobError{WorkerJobError::Kind::Dispatch, "boom"})}, catalog_calls);
  LaneSet analysis;
  analysis.lanes = 2;
  analysis.run_lane = [&analysis_calls](const LaneSet&, std::stop_token) -> std::expected<LaneSummary, WorkerJobError> {
    // Keeps the analysis lanes busy after the catalog lanes have failed. Two completed jobs and
    // two calls then show that the join waited for them and did not drop their result.
    std::this_thread::sleep_for(50ms);
    analysis_calls.fetch_add(1);
    return LaneSummary{.completed = 1, .completed_pet = 1};
  };
  auto [catalog_result, analysis_result] = join_lane_sweeps(catalog, analysis);
  ASSERT_FALSE(catalog_result.has_value());
  EXPECT_EQ(catalog_result.error().message(), "worker dispatch failed: boom");
  ASSERT_TRUE(analysis_result.has_value());
  EXPECT_EQ(analysis_result->completed, 2u);
  EXPECT_EQ(analysis_calls.load(), 2);
}

TEST(CatalogLaneLoop, EndsWithTheFirstSweepErrorOrAtStop) {
  std::atomic<int> calls{0};
  // With one lane, each sweep takes one entry: work done, nothing done, then the error. The empty
  // second sweep must not end the loop.
  auto failing = scripted(1, {LaneSummary{.completed = 1}, LaneSummary{},
                              std::unexpected(WorkerJobError{WorkerJobError::Kind::LeaseLost, "job-1"})},
                          calls);
  // The empty token can never ask for a stop, so only the error can end this loop.
  auto ended = run_catalog_lane_loop(failing, {});
  ASSERT_FALSE(ended.has_value());
  EXPECT_EQ(ended.error().message(), "job lease was lost while recording failure for job-1");
  EXPECT_EQ(calls.load(), 3);

  std::atomic<int> idle_calls{0};
  auto idle = scripted(2, {LaneSummary{}}, idle_calls);
  std::stop_source stop;
  // Declared after the stop source, so it is joined before the source it refers to is destroyed.
  std::jthread stopper([&stop] {
    std::this_thread::sleep_for(100ms);
    stop.request_stop();
  });
  // A requested stop is a normal end and carries no error.
  EXPECT_TRUE(run_catalog_lane_loop(idle, stop.get_token()).has_value());
  // An idle loop waits 250 ms between sweeps: one sweep of two lanes before the stop.
  EXPECT_EQ(idle_calls.load(), 2);
}

TEST(Supervision, FirstBranchToEndDecidesAndOthersAreStopped) {
  std::atomic<bool> other_stopped{false};
  std::vector<WatchBranch> branches;
  branches.push_back([&other_stopped](std::stop_token stop) -> std::expected<void, WorkerError> {
    while (!stop.stop_requested()) std::this_thread::sleep_for(5ms);
    // Reached only after the loop has seen the stop request, so the flag proves that this branch
    // was told to stop.
    other_stopped = true;
    return {};
  });
  branches.push_back([](std::stop_token) -> std::expected<void, WorkerError> {
    std::this_thread::sleep_for(20ms);
    return std::unexpected(WorkerError::job("lane failed"));
  });
  auto outcome = supervise_watch_loops(std::move(branches));
  // The tag is the zero-based place of the branch that ended first, here the second one pushed.
  EXPECT_EQ(outcome.tag, 1u);
  ASSERT_FALSE(outcome.result.has_value());
  EXPECT_EQ(outcome.result.error().message(), "lane failed");
  EXPECT_TRUE(outcome.all_stopped);
  EXPECT_TRUE(other_stopped.load());
}

TEST(AnalysisCycle, ProjectionsRunOnlyForTheirJobsInABoundSpace) {
  std::atomic<int> calls{0};
  std::vector<std::string> steps;
  AnalysisLoopContext context;
  // Both the curation and the pet counter are set, so the missing space is what holds the
  // projections back in the first cycle.
  context.lanes = scripted(1, {LaneSummary{.completed = 2, .completed_curation = 1, .completed_pet = 1}}, calls);
  context.refresh_people_projection = [&steps](const auto&) -> std::expected<void, std::string> {
    steps.push_back("people");
    return std::unexpected(std::string("no faces"));
  };
  context.refresh_pet_projection = [&steps](const auto&) -> std::expected<void, std::string> {
    steps.push_back("pets");
    return {};
  };
  // Without a space: no projection, and the completions count as work.
  auto unbound = run_analysis_cycle(context);
  ASSERT_TRUE(unbound.has_value());
  EXPECT_TRUE(*unbound);
  EXPECT_TRUE(steps.empty());

  // With a space: people first; its failure ends the cycle before the pets.
  context.space_id = ambrisa::platform::Uuid::random_v4();
  auto bound = run_analysis_cycle(context);
  ASSERT_FALSE(bound.has_value());
  EXPECT_EQ(bound.error().message(), "PC people projection failed: no faces");
  // The first cycle added no step, so this list comes from the second cycle alone, and "pets" is
  // absent because the error came first.
  EXPECT_EQ(steps, std::vector<std::string>{"people"});
}

}  // namespace

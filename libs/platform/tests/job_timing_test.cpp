#include "ambrisa/platform/job_timing.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace {

using namespace ambrisa::platform;
using namespace std::chrono_literals;

void spend(JobPhase phase) {
  const PhaseScope scope(phase);
  std::this_thread::sleep_for(2ms);
}

// Off, nothing is measured. On, each phase gets its own time; a scope inside
// another counts as the outer one's phase only; a helper thread that shares
// the job's timing adds to it; a thread without it adds nothing; a timing
// opened inside another takes the stretch it covers and then hands back.
TEST(JobTiming, PhasesAddUpOnceEachWhereTheJobRuns) {
  {
    JobTiming off;
    spend(JobPhase::tool);
    EXPECT_EQ(off.times().tool, 0ns);
  }
  enable_job_timing();
  {
    JobTiming plain;
    spend(JobPhase::tool);
    spend(JobPhase::catalog);
    EXPECT_GE(plain.times().tool, 2ms);
    EXPECT_GE(plain.times().catalog, 2ms);
  }
  {
    JobTiming nested;
    {
      const PhaseScope statement(JobPhase::catalog);
      spend(JobPhase::tool);
    }
    EXPECT_EQ(nested.times().tool, 0ns);
    EXPECT_GE(nested.times().catalog, 2ms);
  }
  {
    JobTiming job;
    std::thread stranger([] { spend(JobPhase::catalog); });
    stranger.join();
    EXPECT_EQ(job.times().catalog, 0ns);
    std::thread helper([shared = JobTiming::current()] {
      const SharedJobTiming joined(shared);
      spend(JobPhase::catalog);
    });
    helper.join();
    EXPECT_GE(job.times().catalog, 2ms);
    {
      JobTiming inner;
      EXPECT_EQ(JobTiming::current(), &inner);
      spend(JobPhase::tool);
      EXPECT_GE(inner.times().tool, 2ms);
    }
    EXPECT_EQ(JobTiming::current(), &job);
    EXPECT_EQ(job.times().tool, 0ns);
  }
  EXPECT_EQ(JobTiming::current(), nullptr);
}

}  // namespace

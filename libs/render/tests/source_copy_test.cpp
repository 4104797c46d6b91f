/*
 * Checks the copying of cached source pixels: first the pure choice of worker count, then the copy
 * itself, which must be exact, must trace its timing and must stop for a cancelled token.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "ambrisa/render/source_copy.hpp"

namespace ambrisa::render {
namespace {

TEST(SourceCopy, WorkerCountsFollowTheSizeAndTheMachine) {
  struct Case {
    std::size_t values;
    unsigned threads, workers;
  };
  // One value below 4'194'304 keeps a single worker and that count allows four, but never more
  // than the machine's threads. Zero threads counts as one.
  for (const Case& c : {Case{0, 8, 1}, Case{4'194'303, 8, 1}, Case{4'194'304, 4, 4}, Case{4'194'304, 16, 4},
                        Case{5'000'000, 2, 2}, Case{50'000'000, 1, 1}, Case{50'000'000, 0, 1},
                        Case{201'326'592, 32, 8}}) {
    EXPECT_EQ(source_copy_workers(c.values, c.threads), c.workers) << c.values << " on " << c.threads;
  }
}

TEST(SourceCopy, CopiesExactlyAndHonoursTheToken) {
  // Large enough for several workers, and 5'000'003 leaves a remainder of 3 when split by 4, so a
  // lost tail would show.
  std::vector<float> values(5'000'003);
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = float(i % 9973) * 0.25f;
  auto copy = copy_cached_source_pixels(values, nullptr);
  ASSERT_TRUE(copy.has_value());
  EXPECT_EQ(*copy, values);

  ASSERT_EQ(setenv("AMBRISA_PREVIEW_TRACE_TIMINGS", "", 1), 0);
  ::testing::internal::CaptureStderr();
  auto empty = copy_cached_source_pixels({}, nullptr);
  const std::string trace = ::testing::internal::GetCapturedStderr();
  // Unset before the assertions, because a failing ASSERT returns at once and would leave the
  // variable set for later tests.
  unsetenv("AMBRISA_PREVIEW_TRACE_TIMINGS");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
  EXPECT_NE(trace.find("ambrisa-preview stage=source-cache-copy bytes=0 workers=1 ms="), std::string::npos) << trace;

  CancelToken token;
  token.cancel();
  auto refused = copy_cached_source_pixels(values, &token);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, RapidErrorKind::Cancelled);
}

}  // namespace
}  // namespace ambrisa::render

// Video moment settings from the environment and the window planner.
#include "ambrisa/tessit/video_moments.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>

namespace {

using namespace ambrisa::tessit;

// Flattens the plan into one string so that each case is a single comparison. An error becomes
// "error N", where N is the enumerator's numeric value, so reordering the error enum changes what
// these tests expect.
std::string windows_of(double duration, double chunk = 6.0, double overlap = 2.0) {
  auto windows = plan_video_moment_windows(duration, chunk, overlap);
  if (!windows) return "error " + std::to_string(static_cast<int>(windows.error()));
  std::string out;
  for (const auto& w : *windows) {
    char text[64];
    std::snprintf(text, sizeof text, "%s%g-%g", out.empty() ? "" : " ", w.start_seconds, w.end_seconds);
    out += text;
  }
  return out;
}

TEST(VideoMomentWindows, DefaultsAndRefusals) {
  // The step is chunk minus overlap, here 6 - 2 = 4. For 20 seconds the starts are 0, 4, 8, 12 and
  // 16, and the last window is cut from 22 to 20. For 10 seconds the window 4-10 already reaches
  // the end, so none starts at 8.
  EXPECT_EQ(windows_of(10), "0-6 4-10");
  EXPECT_EQ(windows_of(20), "0-6 4-10 8-14 12-18 16-20");
  EXPECT_EQ(windows_of(1), "0-1");
  EXPECT_EQ(windows_of(6), "0-6");
  EXPECT_EQ(windows_of(6.5), "0-6 4-6.5");
  // NaN compares false with everything, so a plain "duration <= 0" check would let it through.
  for (double bad : {0.0, -0.0, -3.0, std::nan("")}) EXPECT_EQ(windows_of(bad), "error 0") << bad;
  // An overlap equal to the chunk leaves a step of zero.
  EXPECT_EQ(windows_of(10, 2, 2), "error 1");
  EXPECT_EQ(windows_of(10, 6, -1), "error 1");
  EXPECT_EQ(windows_of(10, std::numeric_limits<double>::infinity(), 2), "error 1");
  // A step too small to move the start is refused instead of looping.
  EXPECT_EQ(windows_of(1e17, 2.0, 2.0 - 1e-15), "error 2");
}

TEST(VideoMomentSettings, ReadFromTheEnvironmentAtEachUse) {
  const char* names[] = {"AMBRISA_VIDEO_MOMENTS_ENABLE", "AMBRISA_VIDEO_MOMENT_CHUNK_SECONDS",
                         "AMBRISA_VIDEO_MOMENT_OVERLAP_SECONDS", "AMBRISA_VIDEO_MOMENT_SAMPLES_PER_WINDOW",
                         "AMBRISA_VIDEO_MOMENT_MAX_DIMENSION"};
  // The cases sit on both sides of the limits: 64 samples pass and 65 do not, a dimension of 4096
  // passes and 127 does not. The switch counts only as exactly "1", and one bad value turns the
  // whole feature off.
  struct Case {
    std::vector<std::pair<const char*, const char*>> set;
    bool on;
  } cases[] = {
      {{}, false},
      {{{"AMBRISA_VIDEO_MOMENTS_ENABLE", "true"}}, false},
      {{{"AMBRISA_VIDEO_MOMENTS_ENABLE", "01"}}, false},
      {{{"AMBRISA_VIDEO_MOMENTS_ENABLE", "1 "}}, false},
      {{{"AMBRISA_VIDEO_MOMENTS_ENABLE", "1"}}, true},
      {{{"AMBRISA_VIDEO_MOMENTS_ENABLE", "1"}, {"AMBRISA_VIDEO_MOMENT_CHUNK_SECONDS", "2.0"},
        {"AMBRISA_VIDEO_MOMENT_OVERLAP_SECONDS", "2.0"}},
       false},
      {{{"AMBRISA_VIDEO_MOMENTS_ENABLE", "1"}, {"AMBRISA_VIDEO_MOMENT_SAMPLES_PER_WINDOW", "65"}}, false},
      {{{"AMBRISA_VIDEO_MOMENTS_ENABLE", "1"}, {"AMBRISA_VIDEO_MOMENT_SAMPLES_PER_WINDOW", "64"},
        {"AMBRISA_VIDEO_MOMENT_MAX_DIMENSION", "4096"}},
       true},
      {{{"AMBRISA_VIDEO_MOMENTS_ENABLE", "1"}, {"AMBRISA_VIDEO_MOMENT_MAX_DIMENSION", "127"}}, false},
      {{{"AMBRISA_VIDEO_MOMENTS_ENABLE", "1"}, {"AMBRISA_VIDEO_MOMENT_CHUNK_SECONDS", "abc"}}, false},
  };
  for (const auto& c : cases) {
    // Clearing all five names first keeps the previous case, and the shell that runs the tests,
    // from leaking into this one.
    for (const char* name : names) ::unsetenv(name);
    for (const auto& [name, value] : c.set) ::setenv(name, value, 1);
    EXPECT_EQ(video_moment_settings().has_value(), c.on) << (c.set.empty() ? "" : c.set.back().second);
  }
  for (const char* name : names) ::unsetenv(name);
}

}  // namespace

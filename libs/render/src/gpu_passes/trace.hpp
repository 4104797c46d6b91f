#pragma once

// The GPU stage's timing lines: on while AMBRISA_GPU_TRACE is present, with
// any value (an empty one counts), looked up on every call.

#include <chrono>
#include <cstdio>

#include "ambrisa/platform/environment.hpp"

namespace ambrisa::render::trace {

using Clock = std::chrono::steady_clock;

inline double milliseconds_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

inline bool enabled() { return platform::env("AMBRISA_GPU_TRACE").has_value(); }

// "ambrisa-gpu <name>=<ms with three decimals>" and a line feed.
inline void elapsed(const char* name, Clock::time_point start) {
  std::fprintf(stderr, "ambrisa-gpu %s=%.3f\n", name, milliseconds_since(start));
}

}  // namespace ambrisa::render::trace

/*
 * Probes the CPU's vector extensions on first use and caches a small level, from which callers get
 * the AVX2 or the portable pixel build.
 */
#include "ambrisa/raw/cpu_features.hpp"

#include <atomic>

namespace ambrisa::raw {

namespace {

int detect_level() {
  __builtin_cpu_init();
  const bool avx2 = __builtin_cpu_supports("avx") && __builtin_cpu_supports("avx2") &&
                    __builtin_cpu_supports("sse4.1") && __builtin_cpu_supports("ssse3");
  if (!avx2) return 0;
  if (__builtin_cpu_supports("fma") && __builtin_cpu_supports("bmi") && __builtin_cpu_supports("bmi2")) return 1;
  // AVX2 without FMA, BMI1 or BMI2: the levels are labels, not a ranking.
  return 2;
}

}  // namespace

int cpu_vector_level() {
  // Racing first callers may each detect, but they store the same value, so relaxed order is
  // enough.
  static std::atomic<int> level{-1};
  int known = level.load(std::memory_order_relaxed);
  if (known < 0) {
    known = detect_level();
    level.store(known, std::memory_order_relaxed);
  }
  return known;
}

PixelBuild cpu_pixel_build() { return cpu_vector_level() != 0 ? PixelBuild::Avx2 : PixelBuild::Portable; }

}  // namespace ambrisa::raw

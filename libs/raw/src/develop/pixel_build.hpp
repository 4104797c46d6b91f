#pragma once
// Each hot development loop is one always-inlined body instantiated twice:
// compiled like the rest of the library, and for AVX2 processors with the
// loop optimiser's full vectorisation. The AVX2 target leaves FMA out, so no
// multiply and add can be fused into one rounding: both builds round every
// operation alike and give bit-identical results.
#include "ambrisa/raw/cpu_features.hpp"

// Clang vectorises such loops at the library's own level and has no optimize
// attribute.
#if defined(__clang__)
#define AMBRISA_RAW_AVX2_BUILD [[gnu::target("avx2,avx,sse4.1,ssse3")]]
#else
#define AMBRISA_RAW_AVX2_BUILD [[gnu::target("avx2,avx,sse4.1,ssse3"), gnu::optimize("O3")]]
#endif

namespace ambrisa::raw::pixel_build_detail {

// The AVX2 build only where the processor has it, whatever the caller asked.
inline bool use_avx2(PixelBuild build) {
  return build == PixelBuild::Avx2 && cpu_pixel_build() == PixelBuild::Avx2;
}

// The kernel of the build to run.
template <class Kernel>
Kernel pick(PixelBuild build, Kernel portable, Kernel avx2) {
  return use_avx2(build) ? avx2 : portable;
}

}  // namespace ambrisa::raw::pixel_build_detail

#pragma once
// The processor's vector instructions, tested once per process, and the two
// builds of the development loops that depend on them.
#include <cstdint>

namespace ambrisa::raw {

// 1: AVX2 with FMA, BMI1 and BMI2; 2: AVX2; 0: neither.
int cpu_vector_level();

// The development loops exist in a portable build and one for processors with
// 256-bit vector instructions (AVX2); both give bit-identical results.
enum class PixelBuild : std::uint8_t { Portable = 0, Avx2 = 1 };
// The build this processor runs.
PixelBuild cpu_pixel_build();

}  // namespace ambrisa::raw

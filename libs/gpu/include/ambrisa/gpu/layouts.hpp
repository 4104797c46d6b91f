#pragma once

// Parameter blocks of the compute shaders, byte for byte as the shaders read
// them (std140 uniform rules: vec4 members on 16-byte boundaries, padding
// written as zeros). The offsets are fixed here and checked against the
// compiled SPIR-V by the tests.

#include <cstddef>
#include <cstdint>

namespace ambrisa::gpu {

struct alignas(16) Vec4 {
  float x = 0, y = 0, z = 0, w = 0;
};
static_assert(sizeof(Vec4) == 16);

// Parameters of the linear-to-sRGB RGBA8 encode.
struct SrgbEncodeParams {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t _padding[2] = {0, 0};
};
static_assert(sizeof(SrgbEncodeParams) == 16);
static_assert(offsetof(SrgbEncodeParams, width) == 0);
static_assert(offsetof(SrgbEncodeParams, height) == 4);
static_assert(offsetof(SrgbEncodeParams, _padding) == 8);

// Parameters of the cube LUT pass.
struct LutPassParams {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t pixel_count = 0;
  std::uint32_t size = 0;
  Vec4 domain_min;
  Vec4 domain_max;
  float strength = 0;
  std::uint32_t shaper_size = 0;
  std::uint32_t _padding_0 = 0;
  std::uint32_t _padding_1 = 0;
  Vec4 shaper_domain_min;
  Vec4 shaper_domain_max;
};
static_assert(sizeof(LutPassParams) == 96);
static_assert(offsetof(LutPassParams, width) == 0);
static_assert(offsetof(LutPassParams, height) == 4);
static_assert(offsetof(LutPassParams, pixel_count) == 8);
static_assert(offsetof(LutPassParams, size) == 12);
static_assert(offsetof(LutPassParams, domain_min) == 16);
static_assert(offsetof(LutPassParams, domain_max) == 32);
static_assert(offsetof(LutPassParams, strength) == 48);
static_assert(offsetof(LutPassParams, shaper_size) == 52);
static_assert(offsetof(LutPassParams, _padding_0) == 56);
static_assert(offsetof(LutPassParams, _padding_1) == 60);
static_assert(offsetof(LutPassParams, shaper_domain_min) == 64);
static_assert(offsetof(LutPassParams, shaper_domain_max) == 80);

}  // namespace ambrisa::gpu

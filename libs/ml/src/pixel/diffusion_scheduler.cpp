/*
 * Numeric helpers for diffusion sampling: weighted sums of earlier estimates, scaling of samples,
 * a timestep list and conversion between float32 and float16. The sums and scalings share one
 * loop, elementwise. The array conversions rest on the scalar float_to_half and half_to_float,
 * except that f32_to_f16_extend uses F16C instructions where the processor has them. The only
 * state is the cached result of that processor check.
 */
#include "ambrisa/ml/diffusion_scheduler.hpp"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <bit>
#include <cmath>

namespace ambrisa::ml {
namespace {

// The result is as long as the shortest input, so `combine` can index each listed span without a
// bounds check. It receives an index and not values, which lets one loop serve one to four inputs.
template <class Combine>
std::vector<float> elementwise(std::initializer_list<std::span<const float>> inputs, Combine combine) {
  std::size_t length = SIZE_MAX;
  for (const auto& input : inputs) length = std::min(length, input.size());
  std::vector<float> out(length);
  for (std::size_t i = 0; i < length; ++i) out[i] = combine(i);
  return out;
}

}  // namespace

std::vector<float> multistep_average(std::span<const float> current, std::span<const float> stored) {
  return elementwise({current, stored}, [&](std::size_t i) { return (current[i] + stored[i]) * 0.5F; });
}

// Adams-Bashforth weights of order two, with e0 the newest estimate. They sum to 1, so a constant
// history passes through unchanged, while e0 = 4 and e1 = 2 give 5, continuing the trend.
std::vector<float> multistep_order2(std::span<const float> e0, std::span<const float> e1) {
  return elementwise({e0, e1}, [&](std::size_t i) { return (3.0F * e0[i] - e1[i]) * 0.5F; });
}

std::vector<float> multistep_order3(std::span<const float> e0, std::span<const float> e1, std::span<const float> e2) {
  return elementwise({e0, e1, e2}, [&](std::size_t i) {
    // Order three: 23 - 16 + 5 = 12, hence the divisor. The terms are added in a fixed order
    // because float addition is not associative, and regrouping could change the last bits.
    float sum = 23.0F * e0[i] + -16.0F * e1[i];
    sum = sum + 5.0F * e2[i];
    return sum / 12.0F;
  });
}

std::vector<float> multistep_order4(std::span<const float> e0, std::span<const float> e1, std::span<const float> e2,
                                    std::span<const float> e3) {
  return elementwise({e0, e1, e2, e3}, [&](std::size_t i) {
    // Order four, newest first: 55 - 59 + 37 - 9 = 24.
    float sum = 55.0F * e0[i] + -59.0F * e1[i];
    sum = sum + 37.0F * e2[i];
    sum = sum + -9.0F * e3[i];
    return sum / 24.0F;
  });
}

std::vector<float> add_scaled(std::span<const float> base, std::span<const float> direction, float scale) {
  return elementwise({base, direction}, [&](std::size_t i) { return direction[i] * scale + base[i]; });
}

// A sigma of 0 leaves the sample unchanged; larger values shrink it, by about 3.16 at sigma 3.
std::vector<float> scale_model_input(std::span<const float> sample, float sigma) {
  const float divisor = std::sqrt(sigma * sigma + 1.0F);
  return elementwise({sample}, [&](std::size_t i) { return sample[i] / divisor; });
}

std::vector<float> scale_values(std::span<const float> values, float factor) {
  return elementwise({values}, [&](std::size_t i) { return values[i] * factor; });
}

// Ascending steps for i from `first` up to but not including `end`, capped at 999; empty when
// first >= end. With first 0, end 4, ratio 250 and offset 1 it gives 1, 251, 501, 751.
std::vector<std::uint64_t> leading_timesteps(std::uint64_t first, std::uint64_t end, std::uint64_t step_ratio,
                                             std::uint64_t steps_offset) {
  std::vector<std::uint64_t> steps;
  for (std::uint64_t i = first; i < end; ++i) {
    std::uint64_t value = 0;
    // An overflow in either operation counts as past the cap, so a wrapped value cannot pass for a
    // small timestep.
    const bool past = __builtin_mul_overflow(i, step_ratio, &value) || __builtin_add_overflow(value, steps_offset, &value);
    steps.push_back(past ? 999 : std::min<std::uint64_t>(value, 999));
  }
  return steps;
}

std::uint16_t float_to_half(float value) {
  const auto bits = std::bit_cast<std::uint32_t>(value);
  const auto sign = static_cast<std::uint16_t>((bits >> 16) & 0x8000U);
  const std::uint32_t exponent = (bits >> 23) & 0xFFU;
  std::uint32_t mantissa = bits & 0x7F'FFFFU;
  if (exponent == 0xFF) {  // infinity or NaN
    // Setting 0x200 keeps a NaN a NaN: a payload held only in the 13 dropped bits would otherwise
    // vanish and leave infinity.
    return static_cast<std::uint16_t>(sign | 0x7C00U | (mantissa != 0 ? 0x200U | (mantissa >> 13) : 0));
  }
  const int unbiased = static_cast<int>(exponent) - 127;
  // Covers magnitudes from 65,536 up. 65,520 also ends as infinity, but through the rounding carry
  // below.
  if (unbiased > 15) return static_cast<std::uint16_t>(sign | 0x7C00U);  // past the largest half
  if (unbiased >= -14) {
    // Normal: keep 10 mantissa bits, round the 13 dropped ones to nearest, ties to even.
    std::uint32_t half = (static_cast<std::uint32_t>(unbiased + 15) << 10) | (mantissa >> 13);
    const std::uint32_t rest = mantissa & 0x1FFFU;
    if (rest > 0x1000U || (rest == 0x1000U && (half & 1U) != 0)) ++half;  // a carry may reach infinity, as it should
    return static_cast<std::uint16_t>(sign | half);
  }
  // Also takes zeros and float32 subnormals, whose exponent field of 0 gives -127; the sign is
  // kept.
  if (unbiased < -25) return sign;  // below half the smallest subnormal
  // Subnormal: the value in units of 2^-24, rounded to nearest, ties to even.
  mantissa |= 0x80'0000U;
  // The 24-bit significand counts units of 2^(unbiased - 23); in units of
  // 2^-24 that is a right shift by -(unbiased + 1), from 14 to 24 places.
  const int shift = -unbiased - 1;
  // For 2^-24 the shift is 23 and one unit is kept. For 2^-25 it is 24, nothing is kept and the
  // rest is an exact tie, which goes to the even value 0.
  const std::uint32_t kept = mantissa >> shift;
  const std::uint32_t rest = mantissa & ((1U << shift) - 1);
  const std::uint32_t halfway = 1U << (shift - 1);
  std::uint32_t half = kept;
  if (rest > halfway || (rest == halfway && (half & 1U) != 0)) ++half;
  return static_cast<std::uint16_t>(sign | half);
}

float half_to_float(std::uint16_t bits) {
  const std::uint32_t sign = static_cast<std::uint32_t>(bits & 0x8000U) << 16;
  const std::uint32_t exponent = (bits >> 10) & 0x1FU;
  const std::uint32_t mantissa = bits & 0x3FFU;
  if (exponent == 0x1F) return std::bit_cast<float>(sign | 0x7F80'0000U | (mantissa << 13));
  // 112 is the difference between the exponent biases, 127 - 15. For 0x3C00 the exponent 15
  // becomes 127, which is 1.0.
  if (exponent != 0) return std::bit_cast<float>(sign | ((exponent + 112) << 23) | (mantissa << 13));
  const float magnitude = std::ldexp(static_cast<float>(mantissa), -24);  // zero or subnormal
  return sign != 0 ? -magnitude : magnitude;
}

std::vector<std::uint16_t> floats_to_halves(std::span<const float> values) {
  std::vector<std::uint16_t> out(values.size());
  std::transform(values.begin(), values.end(), out.begin(), float_to_half);
  return out;
}

std::vector<float> halves_to_floats(std::span<const std::uint16_t> values) {
  std::vector<float> out(values.size());
  std::transform(values.begin(), values.end(), out.begin(), half_to_float);
  return out;
}

namespace {

#if defined(__x86_64__)
// Eight values at a time with the F16C instruction, rounding to nearest even
// (as the software conversion does); the tail goes through float_to_half.
__attribute__((target("avx,f16c"))) void f16c_extend(std::span<const float> values, std::uint16_t* out) {
  // Built for AVX and F16C whatever the rest of the build targets, so call it only after
  // has_f16c() returns true. `out` needs room for values.size() halves. Twenty values take two
  // blocks of eight and four scalar conversions.
  std::size_t i = 0;
  for (; i + 8 <= values.size(); i += 8) {
    const __m256 wide = _mm256_loadu_ps(values.data() + i);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm256_cvtps_ph(wide, _MM_FROUND_TO_NEAREST_INT));
  }
  for (; i < values.size(); ++i) out[i] = float_to_half(values[i]);
}

bool has_f16c() {
  static const bool available = __builtin_cpu_supports("avx") && __builtin_cpu_supports("f16c");
  return available;
}
#endif

}  // namespace

// Appends to `out` and keeps what it already holds. The write position is taken after the resize,
// which may move the storage.
void f32_to_f16_extend(std::span<const float> values, std::vector<std::uint16_t>& out) {
  const std::size_t start = out.size();
  out.resize(start + values.size());
#if defined(__x86_64__)
  if (has_f16c()) {
    f16c_extend(values, out.data() + start);
    return;
  }
#endif
  std::transform(values.begin(), values.end(), out.begin() + static_cast<std::ptrdiff_t>(start), float_to_half);
}

}  // namespace ambrisa::ml

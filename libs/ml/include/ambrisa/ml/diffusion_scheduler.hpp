#pragma once

// The element-wise arithmetic of the diffusion inpainting schedulers: the
// pseudo linear multistep combinations of the SD 1.5 pipeline's recent noise
// predictions, the Euler discrete method's input scaling, noising and
// scaling of latents and its leading training timesteps, and the
// conversions to and from IEEE 754 half precision. Every operation over
// several arrays works over their common (shortest) length and returns a new
// array; single-precision evaluation follows the order written beside each.

#include <cstdint>
#include <span>
#include <vector>

namespace ambrisa::ml {

// (current + stored) * 0.5
std::vector<float> multistep_average(std::span<const float> current, std::span<const float> stored);
// (3 e0 - e1) * 0.5
std::vector<float> multistep_order2(std::span<const float> e0, std::span<const float> e1);
// (23 e0 + (-16) e1 + 5 e2) / 12
std::vector<float> multistep_order3(std::span<const float> e0, std::span<const float> e1, std::span<const float> e2);
// (55 e0 + (-59) e1 + 37 e2 + (-9) e3) / 24
std::vector<float> multistep_order4(std::span<const float> e0, std::span<const float> e1, std::span<const float> e2,
                                    std::span<const float> e3);
// direction * scale + base
std::vector<float> add_scaled(std::span<const float> base, std::span<const float> direction, float scale);
// sample / sqrt(sigma * sigma + 1)
std::vector<float> scale_model_input(std::span<const float> sample, float sigma);
// value * factor
std::vector<float> scale_values(std::span<const float> values, float factor);
// For i = first .. end - 1: min(i * step_ratio + steps_offset, 999), in
// unsigned 64-bit arithmetic (a product or sum past its range counts as
// past 999).
std::vector<std::uint64_t> leading_timesteps(std::uint64_t first, std::uint64_t end, std::uint64_t step_ratio,
                                             std::uint64_t steps_offset);

// binary16 bits, rounded to nearest with ties to even (overflow to infinity,
// NaN kept as a quiet NaN).
std::uint16_t float_to_half(float value);
// Exact.
float half_to_float(std::uint16_t bits);
std::vector<std::uint16_t> floats_to_halves(std::span<const float> values);
// Appends every value to `out` as float_to_half gives it, through the
// processor's conversion instructions when it has them (same results).
void f32_to_f16_extend(std::span<const float> values, std::vector<std::uint16_t>& out);
std::vector<float> halves_to_floats(std::span<const std::uint16_t> values);

}  // namespace ambrisa::ml

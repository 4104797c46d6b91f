#pragma once

#include <cstdint>
#include <span>

// SPIR-V of the compute shaders, compiled from shaders/*.comp at build time
// and validated before they are embedded. Every module's entry point is "main".
namespace ambrisa::gpu::shader_words {
extern const std::span<const std::uint32_t> srgb_encode;
extern const std::span<const std::uint32_t> cube_lut;
extern const std::span<const std::uint32_t> rapid_preview;
extern const std::span<const std::uint32_t> tone_equalizer_extract;
extern const std::span<const std::uint32_t> tone_equalizer_blur;
extern const std::span<const std::uint32_t> tone_equalizer_coefficients;
extern const std::span<const std::uint32_t> tone_equalizer_apply;
extern const std::span<const std::uint32_t> post_process_diffuse;
extern const std::span<const std::uint32_t> post_process_denoise;
extern const std::span<const std::uint32_t> post_process_atmosphere;
extern const std::span<const std::uint32_t> contrast_equalizer_decompose;
extern const std::span<const std::uint32_t> contrast_equalizer_finalize;
extern const std::span<const std::uint32_t> draw_layer;
extern const std::span<const std::uint32_t> brush_raster;
}  // namespace ambrisa::gpu::shader_words

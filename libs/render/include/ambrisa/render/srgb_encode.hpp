#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "ambrisa/render/cancel_token.hpp"
#include "ambrisa/render/rapid_error.hpp"

namespace ambrisa::render {

// One linear RGBA pixel as the GPU encode packs it: the sRGB transfer curve
// on red, green and blue (alpha without it), each scaled to 0..255 with
// halves to the even neighbour, R in the low byte. The GPU pass's CPU form.
std::uint32_t encode_srgb_rgba8_word(float r, float g, float b, float a);

// The CPU form of the GPU encode over whole pixels.
std::vector<std::uint32_t> encode_srgb_rgba8_cpu(std::span<const float> pixels);

// The CPU display encode: linear RGBA values to sRGB RGBA8 bytes through a
// 2^20-entry code table, in contiguous chunks on the data-parallel pool.
// Fails with "linear preview buffer dimensions are invalid" for a length that
// is not whole pixels or a width of 0, and with Cancelled when the token is.
std::expected<std::vector<std::uint8_t>, RapidError> encode_linear_preview(std::span<const float> values,
                                                                           std::uint32_t width,
                                                                           const CancelToken* token);

// The table behind encode_linear_preview (built once per process).
std::span<const std::uint8_t> srgb_encode_table();

}  // namespace ambrisa::render

#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// Small pieces of the export and raster code: the sRGB PNG writer, the ACR
// mask sidecar's stored values, the watermark record's keys, and refusals
// shared with the raster and LUT readers.
namespace ambrisa::editing {

// Interleaved RGBA pixels, rows top to bottom: 8 bits a sample, or 16 bits a
// sample in the machine's byte order.
struct RgbaPixels {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint8_t bits = 8;
  std::vector<std::uint8_t> bytes;
};

// The serialised built-in sRGB profile of Little CMS ("sRGB built-in").
std::expected<std::vector<std::uint8_t>, std::string> srgb_profile_bytes();
// A new PNG file with `profile` embedded as its ICC profile.
std::expected<void, std::string> write_png_with_profile(const std::filesystem::path& path, RgbaPixels pixels,
                                                        std::vector<std::uint8_t> profile);
// A PNG export: the pixels with the sRGB profile embedded.
std::expected<void, std::string> write_srgb_png(const std::filesystem::path& path, RgbaPixels pixels);

// The refusals of the LUT reader, the parallel linearisation and the encoder.
inline constexpr std::string_view lut_size_overflow = "LUT size overflow";
inline constexpr std::string_view linear_rgba_range_overflow = "linear RGBA worker range overflowed";
inline constexpr std::string_view display_pixels_missing = "Display-encoded export pixels are missing";

// The index (0 to 7) of a watermark settings key, or the reader's unknown-field message.
std::expected<std::size_t, std::string> match_watermark_key(std::string_view key);

// ACR mask sidecar values: little-endian integers and fractions in millionths.
std::expected<std::uint32_t, std::string> read_acr_u32(std::span<const std::uint8_t> bytes, std::size_t offset);
std::expected<float, std::string> acr_brush_radius(std::uint32_t stored);
std::expected<float, std::string> acr_dab_coordinate(std::uint32_t stored);

}  // namespace ambrisa::editing

#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "ambrisa/editing/error.hpp"

// Masks in the managed mask folder, each stored once under the SHA-256 of
// its file: 32-bit float TIFF and OpenEXR masks keep their precision as
// one-value-per-pixel OpenEXR files ("<blob>.exr"); every other image becomes
// a 16-bit grayscale PNG ("<blob>.png"). Files are written under a temporary
// ".mask-<uuid>.tmp.<ext>" name first; identical content is stored once.
namespace ambrisa::editing {

struct StoredMask {
  std::filesystem::path path;
  std::string blob;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// A float mask: each side 1 to 16384 pixels, at most 100,000,000 pixels.
inline constexpr std::uint32_t float_mask_side_limit = 16'384;
inline constexpr std::uint64_t float_mask_pixel_limit = 100'000'000;
// The decoder's memory for an OpenEXR mask.
inline constexpr std::uint64_t exr_mask_memory_limit = 512ull * 1024 * 1024;

// Any image the image library reads, reduced to one channel (its alpha when
// some pixel is not fully opaque, else its luminance) and stored as a 16-bit
// grayscale PNG; with an expected size, another size is refused.
std::expected<StoredMask, EditingError> store_raster_mask(
    const std::filesystem::path& folder, std::span<const std::uint8_t> bytes,
    std::optional<std::pair<std::uint32_t, std::uint32_t>> expected_size = std::nullopt);

// A mask raster the desktop made (a painted brush mask as PNG bytes, any
// image the image library reads): one coverage value a pixel (the alpha when
// some pixel is not opaque, else the luminance), scaled to 0..1 and stored
// as a one-value-per-pixel OpenEXR file ("<blob>.exr"); each side 1 to 16384
// pixels, at most 100,000,000 in all, every value finite within 0..1.
std::expected<StoredMask, EditingError> store_managed_mask(const std::filesystem::path& folder,
                                                           std::span<const std::uint8_t> bytes);

// An 8-bit grey raster (one byte a pixel, rows from the top) as PNG bytes in
// memory, metadata stripped: the form a made mask takes to the store above.
std::expected<std::vector<std::uint8_t>, EditingError> encode_grey_png(std::uint32_t width, std::uint32_t height,
                                                                       std::span<const std::uint8_t> samples);

// The painted mask the web view sends with rapid_create_mask: an object (any
// member order, other members ignored) or an array of the four values.
struct RapidMaskWriteRequest {
  std::string asset_id;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::string png_base64;
};
std::expected<RapidMaskWriteRequest, EditingError> read_mask_write_request(const nlohmann::json& value);

// A mask from an imported file: `float_source` for a .tif/.tiff/.exr name,
// `exr_source` for .exr. A TIFF that is not 32-bit float goes to the PNG store.
std::expected<StoredMask, EditingError> store_float_mask(const std::filesystem::path& folder,
                                                         std::span<const std::uint8_t> bytes, bool float_source,
                                                         bool exr_source);

}  // namespace ambrisa::editing

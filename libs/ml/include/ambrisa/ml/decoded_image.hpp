#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace ambrisa::ml {

// An 8-bit RGB picture, rows top to bottom, three bytes a pixel, no padding.
// Alpha is dropped (not blended) and no orientation tag is applied: previews
// in the cache are already upright.
struct RgbImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels;

  [[nodiscard]] std::uint8_t at(std::uint32_t x, std::uint32_t y, unsigned channel) const {
    return pixels[(static_cast<std::size_t>(y) * width + x) * 3 + channel];
  }
};

// Decoders refuse any picture whose decoded form would need more than this.
inline constexpr std::size_t kDecodeAllocationLimit = std::size_t{512} * 1024 * 1024;

// Decodes encoded bytes, the format read from the bytes themselves. The error
// is the decoder's own description, for the caller to put into its message.
[[nodiscard]] std::expected<RgbImage, std::string> decode_image_bytes(
    std::span<const std::uint8_t> bytes, std::size_t allocation_limit = kDecodeAllocationLimit);

// Decodes a file, the format chosen by the file name's extension (jpg, jpeg,
// png, webp, gif, tif, tiff, heic, heif, avif; letter case ignored).
[[nodiscard]] std::expected<RgbImage, std::string> decode_image_file(
    const std::filesystem::path& path, std::size_t allocation_limit = kDecodeAllocationLimit);

// The part of the picture inside a box given in pixels, rounded outwards,
// kept inside the picture and at least one pixel each way. The picture must
// not be empty.
[[nodiscard]] RgbImage crop_pixels(const RgbImage& image, float left, float top, float right, float bottom);

}  // namespace ambrisa::ml

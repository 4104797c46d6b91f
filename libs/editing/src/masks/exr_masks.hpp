#pragma once
// OpenEXR masks: reading one from memory as RGBA floats, writing one value per
// pixel as the R, G and B channels of a tiled, RLE-compressed 32-bit float file.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace ambrisa::editing::masks {

struct ExrPixels {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<float> rgba;  // four values per pixel, rows top first
  bool float_rgba = false;  // the file has R, G, B and A, all 32-bit float
};

// The decoder's words on failure.
std::expected<ExrPixels, std::string> read_exr(std::span<const std::uint8_t> bytes, std::uint64_t memory_limit);

// The encoder's words on failure.
std::expected<void, std::string> write_exr_mask(const std::filesystem::path& path, std::uint32_t width,
                                                std::uint32_t height, const std::vector<float>& values);

}  // namespace ambrisa::editing::masks

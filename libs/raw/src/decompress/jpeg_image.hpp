#pragma once
// One JPEG stream decoded to 8-bit grey or RGB samples.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace ambrisa::raw {

struct JpegImage {
  std::size_t width = 0, height = 0, components = 0;
  std::vector<std::uint8_t> data;
};

// False with `message` set when the data is corrupt, truncated or holds more
// than `max_values` samples; `force_rgb` converts grey images to RGB too.
bool decode_jpeg(std::span<const std::uint8_t> src, std::size_t max_values, JpegImage& image, std::string& message,
                 bool force_rgb);

}  // namespace ambrisa::raw

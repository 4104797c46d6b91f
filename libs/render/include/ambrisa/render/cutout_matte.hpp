#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "ambrisa/render/cancel_token.hpp"

namespace ambrisa::render {

// An RGBA float image changed in place.
struct ImageView {
  std::span<float> pixels;
  std::uint32_t width = 0, height = 0;
};

// Removes the background's colour from partly covered edge pixels: the
// background is the mean of the nearest uncovered pixels within 4 pixels and
// the foreground solves the compositing equation. True when done (or nothing
// to do), false when refused with the image unchanged, "export canceled" when
// cancelled.
std::expected<bool, std::string> decontaminate_edge_colors(ImageView image, std::span<const float> matte,
                                                           float amount, const CancelToken* token);

// alpha = clamp(clamp(matte, 0, 1) * alpha, 0, 1); false when refused.
std::expected<bool, std::string> apply_matte_to_alpha(ImageView image, std::span<const float> matte,
                                                      const CancelToken* token);

// The RGBA pixels [start, end) of one row.
std::vector<float> copy_image_row(const ImageView& image, std::uint32_t row, std::uint32_t start, std::uint32_t end);

}  // namespace ambrisa::render

#pragma once

#include <expected>
#include <span>
#include <string>

namespace ambrisa::render {

// Converts decoded RGBA float pixels in place from the colour space of an
// embedded ICC profile (RGB or grey) into linear sRGB (Rec. 709 primaries, D65
// white, linear transfer). Alpha is never touched; on failure nothing is.
// A grey profile reads each pixel's red value.
std::expected<void, std::string> normalize_icc_to_linear_srgb(std::span<float> pixels,
                                                              std::span<const std::byte> profile);

}  // namespace ambrisa::render

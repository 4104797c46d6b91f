#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "ambrisa/render/cancel_token.hpp"
#include "ambrisa/render/rapid_error.hpp"

namespace ambrisa::render {

// A shallow depth of field: a box blur whose half-size grows with each pixel's
// depth distance from `focus_depth`, faded out where the depth varies inside
// the window. Works band by band (128 rows) over summed-area tables.
std::expected<std::vector<float>, RapidError> apply_depth_lens_blur(std::span<const float> pixels,
                                                                    std::span<const float> depth,
                                                                    std::uint32_t width, std::uint32_t height,
                                                                    float focus_depth, float radius, float feather,
                                                                    float bokeh, const CancelToken* token);

}  // namespace ambrisa::render

#pragma once

// Two coverage steps between the mask commands and the render: folding a
// painted (or erased) brush raster into a stored mask, and finishing a cutout
// by cleaning the edge colours and multiplying the alpha by its matte.

#include <expected>
#include <span>
#include <string>
#include <vector>

#include "ambrisa/render/cancel_token.hpp"
#include "ambrisa/render/cutout_matte.hpp"

namespace ambrisa::render {

// Painting keeps the larger of the two values, erasing takes the painted
// value off the base (never below 0). Both lists must be non-empty, of one
// length and within 0..1.
std::expected<std::vector<float>, std::string> merge_painted_refinement(std::span<const float> base,
                                                                         std::span<const float> painted, bool erase);

// With an amount above 0 the edge colours are decontaminated by the matte
// first; then every alpha is multiplied by its matte value. A failure may
// leave the picture partly changed; cancellation reads "export canceled".
std::expected<void, std::string> apply_cutout_matte(ImageView picture, std::span<const float> matte, float amount,
                                                    const CancelToken* token);

}  // namespace ambrisa::render

#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "ambrisa/render/cancel_token.hpp"

namespace ambrisa::render {

// The shaping values of a mask reference.
struct MaskRefinement {
  float feather = 0, contrast = 1, opacity = 1, edge = 0, edge_offset = 0;
};

// The text of every cancelled mask and cutout step.
inline constexpr const char* kExportCanceled = "export canceled";

// Dilates (amount > 0) or erodes (amount < 0) the mask with a square window of
// radius ceil(2% of the shorter side) (1..64), blended in by min(|amount|, 1).
std::expected<void, std::string> grow_shrink_mask(std::span<float> mask, std::uint32_t width, std::uint32_t height,
                                                  float amount, const CancelToken* token);

// Grow or shrink, box feather (0..8 pixels), then contrast and opacity.
std::expected<void, std::string> refine_mask(std::span<float> mask, std::uint32_t width, std::uint32_t height,
                                             const MaskRefinement& refinement, const CancelToken* token);

// Like refine_mask, but feathers along the colours of an RGBA guide image of
// the same size (falls back to refine_mask for a guide of another size).
std::expected<void, std::string> refine_mask_guided(std::span<float> mask, std::uint32_t width, std::uint32_t height,
                                                    std::span<const float> guide, std::uint32_t guide_width,
                                                    std::uint32_t guide_height, const MaskRefinement& refinement,
                                                    const CancelToken* token);

}  // namespace ambrisa::render

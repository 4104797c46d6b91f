#pragma once
// The area an edit protects from its AI restorations (RAW denoise and
// super-resolution): the masks of its RestorationProtection operations, each
// inverted when asked, weighted by its strength and folded in list order by
// its combine mode. 1 keeps the conventional pixels, 0 takes the model's.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

#include "ambrisa/editing/operation.hpp"
#include "ambrisa/render/cancel_token.hpp"
#include "ambrisa/render/images.hpp"
#include "ambrisa/render/rapid_error.hpp"
#include "ambrisa/render/stored_masks.hpp"

namespace ambrisa::render {

// One value per pixel of a width x height image in the source's own frame
// (before crop and geometry), or nothing when the edit protects nothing.
// With a generated canvas, the masks cover the placed source and the
// generated surround is unprotected. The working image guides masks that ask
// for an image-guided refinement when it has the same size.
std::expected<std::optional<std::vector<float>>, RapidError> restoration_protection_mask(
    StoredMaskCaches& masks, const std::vector<editing::ZevirOperation>& operations, std::uint32_t width,
    std::uint32_t height, const RgbaImage* working, const editing::ZevirGeneratedCanvas* canvas,
    std::span<const std::filesystem::path> roots, const CancelToken* cancel);

}  // namespace ambrisa::render

#pragma once
// The coverage of a transparent cutout export: the layers of a mask stack,
// each checked against the content the document recorded, carried through
// the same geometry and lens correction as the render, refined, and combined
// in stack order into one value per pixel of the full-quality render (0
// transparent, 1 opaque).
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "ambrisa/editing/operation.hpp"
#include "ambrisa/render/cancel_token.hpp"
#include "ambrisa/render/images.hpp"

namespace ambrisa::render {

// Fails with a sentence of its own ("export canceled" when cancelled); mask
// files must lie inside the readable roots.
std::expected<std::vector<float>, std::string> build_cutout_coverage(
    const std::vector<editing::ZevirCutoutMaskLayer>& stack, const std::vector<editing::ZevirOperation>& operations,
    const RgbaImage& guide, std::span<const std::filesystem::path> roots, const CancelToken* cancel);

}  // namespace ambrisa::render

#pragma once

// The steps the mask layers and the range layers of a mask overlay share.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ambrisa/render/mask_overlay.hpp"

namespace ambrisa::render::overlays {

using Failure = std::expected<std::vector<float>, std::string>;

// What every layer of one request reads.
struct OverlayContext {
  const std::filesystem::path& masks_folder;
  const std::string& source_identity;
  const RapidMaskOverlayGeometry& geometry;
  const CancelToken* token;
};

// The canvas, fixed by the first layer, and the canvas pixels spent so far.
struct OverlayCanvas {
  std::optional<OverlaySize> size;
  std::uint64_t spent = 0;
  // Adds (saturating) and tells whether the budget still holds.
  bool spend(std::uint64_t pixels);
};

// The messages of one kind of stored raster.
struct StoredRasterTexts {
  const char* too_large;
  const char* hash_mismatch;
  const char* decode_prefix;
};

// A stored raster proved against its blob (size limit before hashing) and
// decoded to one luminance value per pixel.
std::expected<FloatMask, std::string> read_stored_raster(const std::filesystem::path& path, const std::string& blob,
                                                         const CancelToken* token, const StoredRasterTexts& texts);

// The raster in the edited frame: the request's geometry with its manual
// perspective, and the mask's own transform.
std::expected<FloatMask, std::string> warp_for_overlay(FloatMask raster, const editing::AffineTransform& transform,
                                                       const OverlayContext& request);
// Resized to the canvas with the triangle filter unless it has its size.
Failure fit_to_canvas(const FloatMask& mask, std::uint32_t width, std::uint32_t height, const CancelToken* token);
Failure place_on_canvas(FloatMask raster, const editing::AffineTransform& transform, const OverlayContext& request,
                        std::uint32_t width, std::uint32_t height);

// Shapes in place by the reference's refinement values, along the guide when one is given.
std::expected<void, std::string> shape_coverage(std::vector<float>& values, std::uint32_t width, std::uint32_t height,
                                                const editing::ZevirMaskRef& mask, const RgbaImage* guide,
                                                const CancelToken* token);

// The reference belongs to the source and its size and refinement values are in range.
bool mask_reference_valid(const editing::ZevirMaskRef& mask, const std::string& source_identity);

// v becomes 1 - clamp(v, 0, 1).
Failure invert_coverage(std::vector<float> values, const CancelToken* token);

// The combine rules over the shorter of the two lists.
std::vector<float> combine_values(std::span<const float> accumulator, std::span<const float> layer,
                                  editing::ZevirMaskCombineMode mode);

std::expected<RgbaImage, std::string> resize_guide(const RgbaImage& guide, std::uint32_t width, std::uint32_t height);

// The range layers over the canvas, narrowed by the painted mask of the mask
// layers when there is one: the coverage to draw.
Failure range_stage(const RapidRangeOverlay& stack, const std::optional<RgbaImage>& guide, OverlayCanvas& canvas,
                    std::optional<std::vector<float>> painted, const OverlayContext& request);

}  // namespace ambrisa::render::overlays

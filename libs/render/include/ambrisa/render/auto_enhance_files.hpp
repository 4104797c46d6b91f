#pragma once

// Auto enhance over an image file: the whole image, the region of one layer
// of a saved mask stack, or the region a mask image selects. The image is
// decoded as a render source (RAW development, else the raster decoders with
// their colour profile); failures come back as the texts the desktop shows.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <span>
#include <string>

#include "ambrisa/editing/masks.hpp"
#include "ambrisa/render/auto_enhance.hpp"
#include "ambrisa/render/images.hpp"

namespace ambrisa::render {

// One layer of a mask stack: the saved mask, whether it is inverted and how it
// folds into the layers before it.
struct ZevirAutoEnhanceMaskLayer {
  editing::ZevirMaskRef mask;
  bool invert = false;
  editing::ZevirMaskCombineMode combine = editing::ZevirMaskCombineMode::replace;
};

// The image decoded as linear RGBA floats: as a RAW file first, then as a
// raster image; the text of the second failure when both fail.
std::expected<RgbaImage, std::string> decode_auto_enhance_source(const std::filesystem::path& path);

// Every pixel of an image of at most 2^20 pixels, else the sampling grid.
std::expected<AutoEnhanceAnalysis, std::string> auto_enhance_image_file(const std::filesystem::path& path);

// Layers 0 to `target_index` combined into one mask (each proved against its
// blob, decoded, transformed, resampled to the image, refined and inverted as
// saved), then the grid pixels the mask selects (value at least 0.5).
std::expected<AutoEnhanceAnalysis, std::string> auto_enhance_mask_stack_layer(
    const std::filesystem::path& path, std::span<const ZevirAutoEnhanceMaskLayer> layers, std::size_t target_index);

// The pixels a mask selects (value at least 32/255) after resampling it to
// the image, thinned to about 2^20.
std::expected<AutoEnhanceAnalysis, std::string> auto_enhance_masked_region(const std::filesystem::path& path,
                                                                           const FloatMask& mask);

}  // namespace ambrisa::render

#pragma once

// Draw layers: a painted raster placed over the image by an offset, a scale,
// an opacity and a blend mode, with the brush strokes painted since drawn on
// top of it. The strokes become elliptical stamps binned into 32 x 32 tiles;
// the GPU chain and the CPU forms share one arithmetic.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "ambrisa/editing/operation_checks.hpp"
#include "ambrisa/editing/color_records.hpp"
#include "ambrisa/gpu/layouts.hpp"
#include "ambrisa/render/cancel_token.hpp"
#include "ambrisa/render/gpu_context.hpp"

namespace ambrisa::render {

inline constexpr std::uint32_t kBrushTileSize = 32;
inline constexpr std::size_t kMaxBrushStamps = 262'144;
inline constexpr std::size_t kMaxBrushTileEntries = 4'194'304;
inline constexpr std::uint64_t kMaxBrushTiles = 1'048'576;

// A layer with its decoded raster (width x height RGBA floats).
struct PreparedDrawLayer {
  editing::ZevirDrawLayer layer;
  std::vector<float> raster;
  std::uint32_t width = 0, height = 0;
};

// The stamps of a layer's strokes and their tile lists as the brush pass
// reads them.
struct BrushStamps {
  std::vector<gpu::DrawStrokeStamp> stamps;
  std::vector<std::uint32_t> tile_offsets;  // one per tile and one more
  std::vector<std::uint32_t> tile_stamp_indices;
  std::vector<std::uint32_t> active_tiles;
  std::uint32_t tiles_x = 0, tiles_y = 0;
};

// Refuses too many tiles, stamps or tile entries, and strokes that give no
// stamp at all, with a sentence.
std::expected<BrushStamps, std::string> brush_stamps(const editing::ZevirDrawLayer& layer, std::uint32_t width,
                                                     std::uint32_t height);

// The layer raster with the stamps painted on, on the CPU.
std::vector<float> paint_stamps_cpu(std::span<const float> raster, std::uint32_t width, std::uint32_t height,
                                    const BrushStamps& stamps, editing::ZevirBlendMode mode);

// A layer with no strokes and a scale within 1e-4 of 1 is placed from its
// raster alone, pixel for pixel (scale exactly 1, nothing painted); any
// other layer from its strokes and raster at its own scale.
bool draw_layer_from_raster_alone(const PreparedDrawLayer& layer);
// The scale a layer is composited at.
float draw_layer_scale(const PreparedDrawLayer& layer);

// The base rectangle (x, y, width, height) a layer of this size can touch;
// (0, 0, 1, 1) when it lies wholly outside.
std::array<std::uint32_t, 4> draw_layer_rect(std::uint32_t width, std::uint32_t height, const PreparedDrawLayer& layer);

// One layer composited onto width x height RGBA pixels on the CPU, given the
// layer image (its raster, with the strokes painted when it has any).
std::vector<float> composite_draw_layer_cpu(std::span<const float> pixels, std::uint32_t width, std::uint32_t height,
                                            const PreparedDrawLayer& layer, std::span<const float> layer_image);

// Every layer in order on the CPU, strokes included.
std::expected<std::vector<float>, std::string> draw_layers_cpu(std::span<const float> pixels, std::uint32_t width,
                                                               std::uint32_t height,
                                                               std::span<const PreparedDrawLayer> layers);

// Every layer in order on the device in one submission: the rasters come
// from the context's draw layer cache, strokes are painted by the brush
// pass, and the result is read back.
std::expected<std::vector<float>, gpu::GpuPreviewError> encode_draw_layer_chain(
    RapidGpuContext& context, std::span<const float> pixels, std::uint32_t width, std::uint32_t height,
    std::span<const PreparedDrawLayer> layers, const CancelToken* cancel);

}  // namespace ambrisa::render

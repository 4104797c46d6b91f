/*
 * Composites a stack of draw layers over a base image on the device and returns the result as
 * floats. For each layer, encode_draw_layer_chain gets the source pixels from the context's draw
 * layer cache, has rasterize_layer_strokes paint any strokes over a copy of them, and records a
 * composite pass that reads the previous result and writes the next. Passes and copies go into one
 * recorder, submitted once at the end, so an earlier error or cancellation drops them unsubmitted.
 * The cache's source uploads are submitted on their own, before that stream.
 */
#include <cstring>
#include <limits>

#include "ambrisa/gpu/dispatch.hpp"
#include "ambrisa/render/draw_layers.hpp"

namespace ambrisa::render {
namespace {

using gpu::BufferKind;
using gpu::GpuErrorKind;
using gpu::GpuPreviewError;
using gpu::gpu_error;

std::unexpected<GpuPreviewError> failure(GpuErrorKind kind, std::string detail = {}) {
  return std::unexpected(gpu_error(kind, std::move(detail)));
}

// The contents are tied to the given recorder, so it must be the one that records the pass reading
// the buffer.
template <typename T>
std::expected<gpu::BufferHandle, GpuPreviewError> storage_with(const gpu::Device& device,
                                                               gpu::CommandRecorder& recorder, const char* label,
                                                               const std::vector<T>& values) {
  return device.create_buffer_with(label, BufferKind::Storage, std::as_bytes(std::span(values)), recorder);
}

// Paints the layer's strokes into its painted raster; returns that buffer.
std::expected<gpu::BufferHandle, GpuPreviewError> rasterize_layer_strokes(RapidGpuContext& context,
                                                                          gpu::CommandRecorder& recorder,
                                                                          const PreparedDrawLayer& layer,
                                                                          const gpu::BufferHandle& source,
                                                                          const CancelToken* cancel) {
  // Turns the strokes into stamps sorted by tile: the offsets and the index list tell which stamps
  // touch a tile, and active_tiles lists the tiles to run.
  auto stamps = brush_stamps(layer.layer, layer.width, layer.height);
  if (!stamps) return failure(GpuErrorKind::InvalidInput, stamps.error());
  const gpu::Device& device = context.device();
  const std::uint64_t raster_bytes = std::uint64_t{layer.width} * layer.height * 16;
  // Sizes are checked before any buffer is made: 4 bytes per index or offset, 16 per pixel and 64
  // per stamp.
  for (std::uint64_t bytes : {std::uint64_t{stamps->active_tiles.size()} * 4,
                              std::uint64_t{stamps->tile_stamp_indices.size()} * 4,
                              std::uint64_t{stamps->tile_offsets.size()} * 4, raster_bytes,
                              std::uint64_t{stamps->stamps.size()} * 64}) {
    if (auto fits = device.check_storage_size(bytes); !fits) {
      // A cancelled request reports the cancellation rather than the size error, which nobody is
      // waiting for any more.
      if (cancelled(cancel)) return failure(GpuErrorKind::Cancelled);
      return std::unexpected(fits.error());
    }
  }
  if (cancelled(cancel)) return failure(GpuErrorKind::Cancelled);
  // Uses the same blob key as source(), so the painted buffer lands on the entry that holds this
  // layer's pixels.
  auto painted = context.draw_layers().painted_raster(device, layer.layer.layer_blob, layer.width, layer.height);
  if (!painted) return std::unexpected(painted.error());
  auto stamp_buffer = storage_with(device, recorder, "Ambrisa brush stamps", stamps->stamps);
  auto offsets = storage_with(device, recorder, "Ambrisa brush tile offsets", stamps->tile_offsets);
  auto indices = storage_with(device, recorder, "Ambrisa brush tile stamp index", stamps->tile_stamp_indices);
  auto active = storage_with(device, recorder, "Ambrisa brush active tile index", stamps->active_tiles);
  // All four are created first and checked together; the first failure in this order is the one
  // returned.
  for (const auto* made : {&stamp_buffer, &offsets, &indices, &active}) {
    if (!*made) return std::unexpected(made->error());
  }
  gpu::DrawStrokeParams params;
  params.width = layer.width;
  params.height = layer.height;
  params.tiles_x = stamps->tiles_x;
  params.tiles_y = stamps->tiles_y;
  params.blend_mode = static_cast<std::uint32_t>(layer.layer.blend_mode);
  params.stamp_count = static_cast<std::uint32_t>(stamps->stamps.size());
  params.tile_size = kBrushTileSize;
  params.active_tile_count = static_cast<std::uint32_t>(stamps->active_tiles.size());
  auto uniform = device.create_buffer_with("Ambrisa brush raster parameters", BufferKind::Uniform,
                                           std::as_bytes(std::span(&params, 1)), recorder);
  if (!uniform) return std::unexpected(uniform.error());
  // The painted buffer may come from the cache with older strokes in it. Copying the source over
  // it before the dispatch keeps strokes from piling up from one render to the next.
  recorder.copy_buffer(source, *painted, raster_bytes);
  // Each active tile takes 16 workgroups, so 100 tiles need 1,600.
  const std::uint64_t groups = std::uint64_t{params.active_tile_count} * 16;
  // Rounds up: one group more than a row holds makes two rows.
  const std::uint64_t rows = (groups + gpu::kMaxWorkgroupsPerRow - 1) / gpu::kMaxWorkgroupsPerRow;
  if (rows > gpu::kMaxWorkgroupsPerRow) return failure(GpuErrorKind::InvalidBufferSize, "too many brush tiles");
  // A count that fits one row gives groups by 1. A larger one fills whole rows, so the grid can
  // hold more groups than there are tiles to paint.
  const gpu::DispatchGrid grid{static_cast<std::uint32_t>(std::min<std::uint64_t>(groups, gpu::kMaxWorkgroupsPerRow)),
                               static_cast<std::uint32_t>(std::max<std::uint64_t>(rows, 1))};
  const gpu::BufferHandle bindings[] = {source, *painted, *stamp_buffer, *offsets, *indices, *uniform, *active};
  if (auto dispatched =
          recorder.dispatch("Ambrisa GPU brush raster pass", *context.draw_layer_shaders().brush, bindings, grid);
      !dispatched) {
    return std::unexpected(dispatched.error());
  }
  return *painted;
}

}  // namespace

std::expected<std::vector<float>, GpuPreviewError> encode_draw_layer_chain(RapidGpuContext& context,
                                                                          std::span<const float> pixels,
                                                                          std::uint32_t width, std::uint32_t height,
                                                                          std::span<const PreparedDrawLayer> layers,
                                                                          const CancelToken* cancel) {
  if (cancelled(cancel)) return failure(GpuErrorKind::Cancelled);
  const std::uint64_t count = std::uint64_t{width} * height;
  // The count is formed in 64 bits, so 65536 x 65536 is seen as 2^32 and refused instead of
  // wrapping to 0.
  if (count == 0 || count > std::numeric_limits<std::uint32_t>::max() || pixels.size() != count * 4 ||
      layers.empty()) {
    return failure(GpuErrorKind::InvalidInput, "the draw layer chain needs pixels of its size and a layer");
  }
  // All layers are checked before anything is recorded or uploaded, so a bad last layer does not
  // leave the cache updated for the ones before it.
  for (const PreparedDrawLayer& l : layers) {
    if (!validate_draw_layer(l.layer) || l.width == 0 || l.height == 0 ||
        l.raster.size() != std::uint64_t{l.width} * l.height * 4) {
      return failure(GpuErrorKind::InvalidInput, "a draw layer is invalid or its raster does not match its size");
    }
  }
  const gpu::Device& device = context.device();
  const std::uint64_t bytes = count * 16;
  if (auto fits = device.check_storage_size(bytes); !fits) return std::unexpected(fits.error());
  gpu::CommandRecorder recorder = device.begin("Ambrisa draw layer chain encoder");
  auto base = device.create_buffer_with("Ambrisa draw layer base", BufferKind::Storage, std::as_bytes(pixels), recorder);
  // Two buffers serve any number of layers, because a pass needs just the result before it.
  auto ping_a = device.create_buffer("Ambrisa draw layer ping A", BufferKind::Storage, bytes);
  auto ping_b = device.create_buffer("Ambrisa draw layer ping B", BufferKind::Storage, bytes);
  auto readback = device.create_buffer("Ambrisa draw layer readback", BufferKind::Readback, bytes);
  for (const auto* made : {&base, &ping_a, &ping_b, &readback}) {
    if (!*made) return std::unexpected(made->error());
  }
  gpu::BufferHandle input = *base;
  for (std::size_t k = 0; k < layers.size(); ++k) {
    const PreparedDrawLayer& l = layers[k];
    // Three layers run base to A, A to B, B to A, so input and output are different buffers in
    // each pass. The base is read by the first pass and not written by any.
    const gpu::BufferHandle& output = k % 2 == 0 ? *ping_a : *ping_b;
    // Submits its upload at once, so the pixels are on the device before the chain that reads them
    // runs.
    auto source = context.draw_layers().source(device, l.layer.layer_blob, l.raster, l.width, l.height,
                                               !l.layer.strokes.empty());
    if (!source) return std::unexpected(source.error());
    // A layer without strokes is composited straight from its cached source.
    gpu::BufferHandle layer_image = source->buffer;
    if (!l.layer.strokes.empty()) {
      auto painted = rasterize_layer_strokes(context, recorder, l, source->buffer, cancel);
      if (!painted) return std::unexpected(painted.error());
      layer_image = *painted;
    }
    const auto rect = draw_layer_rect(width, height, l);
    gpu::DrawLayerParams params;
    params.width = width;
    params.height = height;
    params.layer_width = l.width;
    params.layer_height = l.height;
    params.transform = {float(l.layer.offset[0]), float(l.layer.offset[1]), draw_layer_scale(l), l.layer.opacity};
    params.blend_mode = static_cast<std::uint32_t>(l.layer.blend_mode);
    std::copy(rect.begin(), rect.end(), params.rect);
    auto uniform = device.create_buffer_with("Ambrisa draw layer parameters", BufferKind::Uniform,
                                             std::as_bytes(std::span(&params, 1)), recorder);
    if (!uniform) return std::unexpected(uniform.error());
    // The dispatch below covers the layer's rectangle alone. This copy carries over the pixels
    // outside it, which would otherwise be left from an earlier pass or unset.
    recorder.copy_buffer(input, output, bytes);
    // Sized by the rectangle's area, not the image's: a 200 x 100 rectangle asks for 20,000 pixels
    // whatever the image size.
    auto grid = gpu::dispatch_grid(std::uint64_t{rect[2]} * rect[3]);
    if (!grid) return std::unexpected(grid.error());
    const gpu::BufferHandle bindings[] = {input, layer_image, output, *uniform};
    if (auto dispatched =
            recorder.dispatch("Ambrisa draw layer pass", *context.draw_layer_shaders().composite, bindings, *grid);
        !dispatched) {
      return std::unexpected(dispatched.error());
    }
    // Makes this layer's result the next one's background, so the order of layers is the order of
    // stacking, bottom first.
    input = output;
  }
  // Copies whichever buffer the last layer wrote: A for an odd number of layers, B for an even
  // one.
  recorder.copy_buffer(input, *readback, bytes);
  if (auto ran = device.run(std::move(recorder)); !ran) return std::unexpected(ran.error());
  // The device work is done by now; a late cancellation just discards the result.
  if (cancelled(cancel)) return failure(GpuErrorKind::Cancelled);
  std::vector<float> out(pixels.size());
  // bytes is count * 16 and out holds count * 4 floats, so the copy fills it exactly.
  std::memcpy(out.data(), (*readback)->mapped().data(), bytes);
  return out;
}

}  // namespace ambrisa::render

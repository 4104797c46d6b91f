// Draw layers on the CPU: stamps from strokes, their tile lists, the brush
// and the composite, with the arithmetic of the draw layer and brush shaders.

#include "ambrisa/render/draw_layers.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace ambrisa::render {
namespace {

// Blends the colour l onto the backdrop b for one channel. Results may leave 0..1, so the callers
// clamp them: the brush on both sides, the composite only at zero.
float blend(editing::ZevirBlendMode mode, float b, float l) {
  switch (mode) {
    case editing::ZevirBlendMode::multiply: return b * l;
    case editing::ZevirBlendMode::screen: return 1.0f - (1.0f - b) * (1.0f - l);
    case editing::ZevirBlendMode::overlay: return b <= 0.5f ? 2.0f * b * l : 1.0f - 2.0f * (1.0f - b) * (1.0f - l);
    // l = 0.5 leaves b as it is and l = 1 gives its square root; the max keeps a negative backdrop
    // out of the root.
    case editing::ZevirBlendMode::soft_light: return b + (2.0f * l - 1.0f) * (std::sqrt(std::max(b, 0.0f)) - b);
    case editing::ZevirBlendMode::add: return b + l;
    case editing::ZevirBlendMode::subtract: return b - l;
    case editing::ZevirBlendMode::normal: break;
  }
  return l;
}

std::uint32_t to_u32(float v) {
  // The negated test sends NaN to 0 too. Casting a float outside the integer's range is undefined,
  // hence the cap below.
  if (!(v > 0)) return 0;
  if (v >= 4294967295.0f) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(v);
}

// Collects stamps in painting order, with a (tile, stamp) pair for each tile that a stamp's
// bounding box touches. A stamp is stored before its tiles, so after push returns false the
// contents can be incomplete and must be dropped.
struct Binner {
  std::uint32_t width, height, tiles_x, tiles_y;
  std::vector<gpu::DrawStrokeStamp> stamps;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> entries;  // (tile, stamp), in stamp order

  // Adds one stamp and its tile entries; false when a limit is reached.
  bool push(float cx, float cy, float radius, float opacity, editing::Float2 tilt, const editing::ZevirDrawStroke& s) {
    if (stamps.size() >= kMaxBrushStamps) return false;
    // Tilt stretches the round stamp into an ellipse along the tilt direction, up to 2.5 times the
    // radius at a tilt length of 90. A length of 45 gives 1.75 times.
    const float m = std::min(std::sqrt(tilt[0] * tilt[0] + tilt[1] * tilt[1]) / 90.0f, 1.0f);
    const float major = (1.0f + 1.5f * m) * radius;
    const float theta = std::atan2(tilt[1], tilt[0]);
    const float c = std::cos(theta), sn = std::sin(theta);
    // Half width and half height of the box around the rotated ellipse; without tilt both equal
    // the radius.
    const float ex = std::sqrt((major * c) * (major * c) + (radius * sn) * (radius * sn));
    const float ey = std::sqrt((radius * c) * (radius * c) + (major * sn) * (major * sn));
    const float fx0 = std::max(std::floor(cx - ex), 0.0f), fx1 = std::min(std::ceil(cx + ex), float(width - 1));
    const float fy0 = std::max(std::floor(cy - ey), 0.0f), fy1 = std::min(std::ceil(cy + ey), float(height - 1));
    // A stamp outside the raster is no failure and takes no place in the list. The last two tests
    // are needed because a right edge at -0.5 rounds up to 0 and would look as if it touched
    // column 0.
    if (fx0 > fx1 || fy0 > fy1 || cx + ex < 0 || cy + ey < 0) return true;
    const std::uint32_t x0 = to_u32(fx0), x1 = to_u32(fx1), y0 = to_u32(fy0), y1 = to_u32(fy1);
    const auto index = static_cast<std::uint32_t>(stamps.size());
    gpu::DrawStrokeStamp stamp;
    stamp.center_radius_major = {cx, cy, radius, major};
    stamp.orientation_opacity = {c, sn, opacity * s.color[3], 0};
    stamp.color = {s.color[0], s.color[1], s.color[2], s.color[3]};
    stamp.flags[0] = s.eraser ? 1u : 0u;
    stamps.push_back(stamp);
    // The box can touch tiles that the ellipse itself misses; the distance test while painting
    // sorts those out.
    for (std::uint32_t ty = y0 / kBrushTileSize; ty <= y1 / kBrushTileSize; ++ty) {
      for (std::uint32_t tx = x0 / kBrushTileSize; tx <= x1 / kBrushTileSize; ++tx) {
        const std::uint64_t tile = std::uint64_t{ty} * tiles_x + tx;
        if (tile >= std::uint64_t{tiles_x} * tiles_y || entries.size() >= kMaxBrushTileEntries) return false;
        entries.emplace_back(static_cast<std::uint32_t>(tile), index);
      }
    }
    return true;
  }
};

}  // namespace

// Walks along the strokes to place stamps, then groups the pairs by tile. The stamps of tile t are
// tile_stamp_indices from tile_offsets[t] up to, but not including, tile_offsets[t + 1], in
// painting order. Fails for an empty or too large raster, when a limit is reached, and when no
// stamp lands on the raster.
std::expected<BrushStamps, std::string> brush_stamps(const editing::ZevirDrawLayer& layer, std::uint32_t width,
                                                     std::uint32_t height) {
  // Rounded up, so a partly filled tile at the right or bottom edge counts as a tile.
  const std::uint32_t tiles_x = (width + kBrushTileSize - 1) / kBrushTileSize;
  const std::uint32_t tiles_y = (height + kBrushTileSize - 1) / kBrushTileSize;
  if (width == 0 || height == 0 || std::uint64_t{tiles_x} * tiles_y > kMaxBrushTiles) {
    return std::unexpected("A draw layer's raster has no pixels or more than 1,048,576 brush tiles.");
  }
  Binner binner{width, height, tiles_x, tiles_y, {}, {}};
  const auto limit = std::unexpected(std::string("A draw layer's strokes give more brush stamps than can be painted."));
  for (const editing::ZevirDrawStroke& s : layer.strokes) {
    if (s.points.empty()) continue;
    // Size is the brush diameter as a fraction of the shorter side: 0.1 on a 2000 x 1000 raster
    // gives a radius of 50 and a spacing of 22.5 pixels.
    const float radius = std::max(s.size * float(std::min(width, height)) * 0.5f, 1.0f);
    const float spacing = std::max(radius * 0.45f, 1.0f);
    const auto position = [&](std::size_t i) {
      // Points are relative to the raster, with 0 on the first and 1 on the last pixel of an axis.
      return editing::Float2{s.points[i][0] * float(width - 1), s.points[i][1] * float(height - 1)};
    };
    // A stroke without pressures is painted at full pressure. If pressures or tilts are given,
    // there must be one for each point, since they share the point's index.
    const auto pressure = [&](std::size_t i) {
      return std::clamp(s.pressures.empty() ? 1.0f : s.pressures[i], 0.05f, 1.0f);
    };
    const auto tilt = [&](std::size_t i) { return s.tilts.empty() ? editing::Float2{0, 0} : s.tilts[i]; };
    editing::Float2 p0 = position(0);
    // The first point gets its stamp here. The segments below start at k = 1, so a point shared by
    // two segments is not stamped twice.
    if (!binner.push(p0[0], p0[1], radius * pressure(0), s.opacity * pressure(0), tilt(0), s)) return limit;
    for (std::size_t i = 1; i < s.points.size(); ++i) {
      const editing::Float2 a = position(i - 1), b = position(i), ta = tilt(i - 1), tb = tilt(i);
      const float pa = pressure(i - 1), pb = pressure(i);
      const float d = std::hypot(b[0] - a[0], b[1] - a[1]);
      // A segment of 100 pixels at spacing 22.5 gets ceil(4.44) = 5 steps of 20 pixels. The
      // minimum of 1 still stamps a point that repeats the position before it.
      const std::uint32_t n = std::max<std::uint32_t>(to_u32(std::ceil(d / spacing)), 1);
      for (std::uint32_t k = 1; k <= n; ++k) {
        const float f = float(k) / float(n);
        const float q = pa + (pb - pa) * f;
        const editing::Float2 t{ta[0] + (tb[0] - ta[0]) * f, ta[1] + (tb[1] - ta[1]) * f};
        if (!binner.push(a[0] + (b[0] - a[0]) * f, a[1] + (b[1] - a[1]) * f, radius * q, s.opacity * q, t, s)) {
          return limit;
        }
      }
    }
  }
  if (binner.stamps.empty()) return std::unexpected("A draw layer's strokes give no brush stamp.");
  BrushStamps out;
  out.tiles_x = tiles_x;
  out.tiles_y = tiles_y;
  const std::size_t tiles = std::size_t{tiles_x} * tiles_y;
  out.tile_offsets.assign(tiles + 1, 0);
  // Counts are stored one slot further on, so that the running sum below turns them into start
  // offsets. Tiles with 2, 0 and 3 entries give 0, 2, 0, 3 and then 0, 2, 2, 5.
  for (const auto& [tile, stamp] : binner.entries) ++out.tile_offsets[tile + 1];
  for (std::size_t t = 0; t < tiles; ++t) {
    // This test must come before the addition, while the slot still holds the tile's own count.
    if (out.tile_offsets[t + 1] > 0) out.active_tiles.push_back(static_cast<std::uint32_t>(t));
    out.tile_offsets[t + 1] += out.tile_offsets[t];
  }
  out.tile_stamp_indices.resize(binner.entries.size());
  // The cursors advance as the entries are placed, so they work on a copy and the offsets stay
  // intact. Taking the entries in order keeps each tile's stamps in painting order.
  std::vector<std::uint32_t> cursor(out.tile_offsets.begin(), out.tile_offsets.end() - 1);
  for (const auto& [tile, stamp] : binner.entries) out.tile_stamp_indices[cursor[tile]++] = stamp;
  out.stamps = std::move(binner.stamps);
  return out;
}

// Paints onto a copy of the raster. A pixel belongs to one tile, so the order of tiles does not
// matter, but the stamps within a tile build on each other and must run in list order.
std::vector<float> paint_stamps_cpu(std::span<const float> raster, std::uint32_t width, std::uint32_t height,
                                    const BrushStamps& b, editing::ZevirBlendMode mode) {
  std::vector<float> out(raster.begin(), raster.end());
  for (std::uint32_t tile : b.active_tiles) {
    const std::uint32_t tx = tile % b.tiles_x, ty = tile / b.tiles_x;
    for (std::uint32_t local = 0; local < kBrushTileSize * kBrushTileSize; ++local) {
      const std::uint32_t x = tx * kBrushTileSize + local % kBrushTileSize;
      const std::uint32_t y = ty * kBrushTileSize + local / kBrushTileSize;
      // Tiles at the right and bottom edges can extend past the raster.
      if (x >= width || y >= height) continue;
      float* pixel = &out[(std::size_t{y} * width + x) * 4];
      for (std::uint32_t e = b.tile_offsets[tile]; e < b.tile_offsets[tile + 1]; ++e) {
        const std::uint32_t s = b.tile_stamp_indices[e];
        if (s >= b.stamps.size()) continue;
        const gpu::DrawStrokeStamp& st = b.stamps[s];
        const float r = std::max(st.center_radius_major.z, 0.000001f);
        const float major = std::max(st.center_radius_major.w, r);
        const float dx = float(x) - st.center_radius_major.x, dy = float(y) - st.center_radius_major.y;
        const float c = st.orientation_opacity.x, sn = st.orientation_opacity.y;
        // Rotates the offset into the axes of the ellipse, so that dist is 0 at the centre and 1
        // on the rim.
        const float along = dx * c + dy * sn, across = -dx * sn + dy * c;
        const float dist = std::sqrt((along / major) * (along / major) + (across / r) * (across / r));
        if (dist > 1.0f) continue;
        // Strength falls linearly to the rim: halfway out, an opacity of 0.8 leaves 0.4.
        const float falloff = (1.0f - dist) * st.orientation_opacity.z;
        if (st.flags[0] == 1u) {
          const float keep = std::clamp(1.0f - falloff, 0.0f, 1.0f);
          // The eraser scales colour and alpha together, so a fully erased pixel becomes zero in
          // all four channels.
          for (int k = 0; k < 4; ++k) pixel[k] *= keep;
          continue;
        }
        const float colour[3] = {st.color.x, st.color.y, st.color.z};
        for (int k = 0; k < 3; ++k) {
          const float mixed = std::clamp(blend(mode, pixel[k], colour[k]), 0.0f, 1.0f);
          pixel[k] += (mixed - pixel[k]) * falloff;
        }
        // Alpha moves towards the stroke's alpha instead of adding up: from 0 towards 1, a falloff
        // of 0.4 gives 0.4 and a second one 0.64.
        pixel[3] = std::clamp(pixel[3] + (st.color.w - pixel[3]) * falloff, 0.0f, 1.0f);
      }
    }
  }
  return out;
}

// True if the raster can be used unpainted and unscaled. draw_layer_scale then returns exactly 1,
// so a scale such as 1.00005 does not shift the sampling.
bool draw_layer_from_raster_alone(const PreparedDrawLayer& l) {
  return l.layer.strokes.empty() && std::abs(l.layer.scale - 1.0f) <= 1e-4f;
}

float draw_layer_scale(const PreparedDrawLayer& l) { return draw_layer_from_raster_alone(l) ? 1.0f : l.layer.scale; }

// Gives x, y, width and height of the part of the canvas that the scaled layer covers. Offset -50
// with size 300 at scale 0.5 spans -50 to 100 and is cut to 0 to 100. The 64-bit sums leave room
// for negative offsets and large extents.
std::array<std::uint32_t, 4> draw_layer_rect(std::uint32_t width, std::uint32_t height, const PreparedDrawLayer& l) {
  const auto span = [](std::int64_t offset, std::uint32_t size, float scale, std::uint32_t limit) {
    const std::int64_t extent = std::max<std::int64_t>(to_u32(std::ceil(float(size) * scale)), 1);
    const std::int64_t lo = std::clamp<std::int64_t>(offset, 0, limit);
    const std::int64_t hi = std::clamp<std::int64_t>(offset + extent, 0, limit);
    return std::pair{lo, hi};
  };
  const float scale = draw_layer_scale(l);
  const auto [x0, x1] = span(l.layer.offset[0], l.width, scale, width);
  const auto [y0, y1] = span(l.layer.offset[1], l.height, scale, height);
  // A layer beside the canvas still gets a rectangle of one pixel; the bounds test in
  // composite_draw_layer_cpu then skips that pixel.
  if (x1 <= x0 || y1 <= y0) return {0, 0, 1, 1};
  return {std::uint32_t(x0), std::uint32_t(y0), std::uint32_t(x1 - x0), std::uint32_t(y1 - y0)};
}

std::vector<float> composite_draw_layer_cpu(std::span<const float> pixels, std::uint32_t width, std::uint32_t height,
                                            const PreparedDrawLayer& l, std::span<const float> layer_image) {
  std::vector<float> out(pixels.begin(), pixels.end());
  const auto rect = draw_layer_rect(width, height, l);
  const float scale = std::max(draw_layer_scale(l), 0.000001f);
  const float ox = float(l.layer.offset[0]), oy = float(l.layer.offset[1]);
  for (std::uint32_t y = rect[1]; y < rect[1] + rect[3]; ++y) {
    for (std::uint32_t x = rect[0]; x < rect[0] + rect[2]; ++x) {
      // Maps the canvas pixel back to the nearest lower layer pixel: x = 13 with offset 10 and
      // scale 2 reads column 1. The extent was rounded up, so the last column or row can fall
      // outside the layer and is skipped.
      const float sx = std::floor((float(x) - ox) / scale), sy = std::floor((float(y) - oy) / scale);
      if (sx < 0 || sy < 0 || sx >= float(l.width) || sy >= float(l.height)) continue;
      const float* source = &layer_image[(std::size_t(sy) * l.width + std::size_t(sx)) * 4];
      const float alpha = std::clamp(source[3] * l.layer.opacity, 0.0f, 1.0f);
      if (alpha <= 0.000001f) continue;
      float* o = &out[(std::size_t{y} * width + x) * 4];
      for (int k = 0; k < 3; ++k) {
        // There is no upper limit here, so canvas values above 1 are kept. The canvas alpha is not
        // changed.
        const float mixed = std::max(blend(l.layer.blend_mode, o[k], source[k]), 0.0f);
        o[k] = o[k] + (mixed - o[k]) * alpha;
      }
    }
  }
  return out;
}

// Applies the layers in order, each on the result of those before it. The first invalid layer or
// failed stroke ends the whole call with an error and no image.
std::expected<std::vector<float>, std::string> draw_layers_cpu(std::span<const float> pixels, std::uint32_t width,
                                                               std::uint32_t height,
                                                               std::span<const PreparedDrawLayer> layers) {
  std::vector<float> image(pixels.begin(), pixels.end());
  for (const PreparedDrawLayer& l : layers) {
    if (!validate_draw_layer(l.layer)) return std::unexpected("The draw layer parameters are invalid.");
    std::vector<float> layer_image = l.raster;
    // The second test matters for a scaled layer without strokes: it is not used from its raster
    // alone, yet brush_stamps would fail for it because it gives no stamp.
    if (!draw_layer_from_raster_alone(l) && !l.layer.strokes.empty()) {
      auto stamps = brush_stamps(l.layer, l.width, l.height);
      if (!stamps) return std::unexpected(stamps.error());
      // The blend mode acts twice for painted layers: here between stamp and raster, and below
      // between layer and canvas.
      layer_image = paint_stamps_cpu(l.raster, l.width, l.height, *stamps, l.layer.blend_mode);
    }
    image = composite_draw_layer_cpu(image, width, height, l, layer_image);
  }
  return image;
}

}  // namespace ambrisa::render

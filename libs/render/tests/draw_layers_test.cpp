/*
 * Tests drawing layers from stroke points to the finished composite. Strokes become stamps sorted
 * into tiles, the stamps are painted onto the layer's raster, and the result is placed by offset
 * and scale and blended over the base. The CPU form is checked against values worked out by hand
 * and then serves as the reference for the GPU chain. The GPU tests also look into the context's
 * cache, since a second render should reuse what the first one stored.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "ambrisa/render/draw_layers.hpp"
#include "gpu_context_test.hpp"
#include "test_images.hpp"

namespace ambrisa::render {
namespace {

using editing::ZevirBlendMode;
using gpu::GpuErrorKind;

// Keys made here are 64 characters long; the refusal test passes a shorter one and expects
// InvalidInput.
std::string blob(char c) { return std::string(64, c); }

// The size is a fraction of the layer, not pixels, and becomes a diameter: 0.1 on a layer of 100
// gives radius 5. Pressures and tilts stay empty unless a test sets them.
editing::ZevirDrawStroke stroke(std::vector<editing::Float2> points, float size = 0.1f) {
  editing::ZevirDrawStroke s;
  s.points = std::move(points);
  s.color = {0.9f, 0.2f, 0.1f, 1};
  s.size = size;
  s.opacity = 0.8f;
  return s;
}

// The raster alpha comes from the ramp as well, so a test that needs an opaque layer has to set
// it. Different seeds keep stacked layers from looking alike.
PreparedDrawLayer layer(std::uint32_t w, std::uint32_t h, char key, std::uint32_t seed = 1) {
  PreparedDrawLayer l;
  l.layer.layer_blob = blob(key);
  l.layer.opacity = 0.9f;
  l.layer.scale = 1;
  l.width = w;
  l.height = h;
  l.raster = testing::ramp_pixels(std::size_t{w} * h, 0.0f, 1.0f, seed);
  return l;
}

TEST(BrushStamps, StampsFollowTheStrokeSpacingPressureAndTilt) {
  editing::ZevirDrawLayer l;
  l.strokes = {stroke({{0.5f, 0.5f}})};
  auto one = brush_stamps(l, 100, 100);
  ASSERT_TRUE(one.has_value());
  ASSERT_EQ(one->stamps.size(), 1u);
  // Points map to pixel centres through size - 1: 0.5 * 99 = 49.5.
  EXPECT_FLOAT_EQ(one->stamps[0].center_radius_major.x, 49.5f);
  EXPECT_FLOAT_EQ(one->stamps[0].center_radius_major.z, 5.0f);  // 0.1 x 100 / 2

  // Spacing is 0.45 x 5 = 2.25 pixels: a step of 0.01 (0.99 px) gives one stamp,
  // ten spacings give ten with the last on the later point.
  l.strokes = {stroke({{0.5f, 0.5f}, {0.51f, 0.5f}})};
  // The first point gives a stamp of its own, and a step shorter than the spacing still adds one
  // for the later point.
  EXPECT_EQ(brush_stamps(l, 100, 100)->stamps.size(), 2u);
  // 22.5 pixels is ten spacings of 2.25, written as a fraction of the 99-pixel span; with the
  // starting stamp that makes 11.
  const float far = 0.5f + 22.5f / 99.0f;
  l.strokes = {stroke({{0.5f, 0.5f}, {far, 0.5f}})};
  auto ten = brush_stamps(l, 100, 100);
  ASSERT_EQ(ten->stamps.size(), 11u);
  EXPECT_NEAR(ten->stamps.back().center_radius_major.x, far * 99, 1e-3f);

  // Pressure 0 paints at 0.05; a tilt of 90 degrees along x stretches 2.5 times along x.
  auto s = stroke({{0.5f, 0.5f}, {0.5f, 0.5f}});
  s.pressures = {0, 1};
  s.tilts = {{90, 0}, {0, 90}};
  l.strokes = {s};
  auto tilted = brush_stamps(l, 100, 100);
  ASSERT_EQ(tilted->stamps.size(), 2u);  // coinciding points: one stamp more
  // Pressure scales both size and opacity: the radius is 5 * 0.05 = 0.25, the long axis 2.5 * 0.25
  // = 0.625 and the opacity 0.8 * 0.05 = 0.04.
  EXPECT_FLOAT_EQ(tilted->stamps[0].center_radius_major.z, 5.0f * 0.05f);
  EXPECT_FLOAT_EQ(tilted->stamps[0].center_radius_major.w, 2.5f * 5.0f * 0.05f);
  EXPECT_FLOAT_EQ(tilted->stamps[0].orientation_opacity.x, 1.0f);
  EXPECT_NEAR(tilted->stamps[1].orientation_opacity.y, 1.0f, 1e-6f);
  EXPECT_FLOAT_EQ(tilted->stamps[0].orientation_opacity.z, 0.8f * 0.05f);

  // Tiles: 33 x 33 is 2 x 2; a stamp at the corner lives in tile 0 only.
  l.strokes = {stroke({{0, 0}}, 0.01f)};
  auto corner = brush_stamps(l, 33, 33);
  ASSERT_TRUE(corner.has_value());
  EXPECT_EQ(corner->tiles_x, 2u);
  EXPECT_EQ(corner->active_tiles, (std::vector<std::uint32_t>{0}));
  // Running totals, one more entry than there are tiles: the stamps of tile i lie from offsets[i]
  // up to offsets[i + 1]. Tile 0 has [0, 1), and the other three are empty.
  EXPECT_EQ(corner->tile_offsets, (std::vector<std::uint32_t>{0, 1, 1, 1, 1}));

  // A layer without strokes has no stamps to build and is refused, so callers have to check for
  // strokes first.
  l.strokes.clear();
  EXPECT_FALSE(brush_stamps(l, 33, 33).has_value());
  // 262,145 stamps are refused.
  std::vector<editing::Float2> many(262'145, editing::Float2{0.5f, 0.5f});
  l.strokes = {stroke(many)};
  EXPECT_FALSE(brush_stamps(l, 64, 64).has_value());
}

TEST(DrawLayerCpu, CompositeRules) {
  const std::vector<float> base = testing::ramp_pixels(8 * 6, 0.0f, 1.0f, 4);
  PreparedDrawLayer l = layer(2, 2, 'a');
  l.layer.offset = {20, 3};  // wholly outside
  // A layer that misses the image still reports a rectangle of 1 x 1 at the origin, not an empty
  // one, and compositing must then leave that pixel alone.
  EXPECT_EQ(draw_layer_rect(8, 6, l), (std::array<std::uint32_t, 4>{0, 0, 1, 1}));
  EXPECT_EQ(composite_draw_layer_cpu(base, 8, 6, l, l.raster), base);
  l.layer.offset = {1, 1};
  l.layer.opacity = 0;
  EXPECT_EQ(composite_draw_layer_cpu(base, 8, 6, l, l.raster), base);

  // Scale 2: each layer pixel covers a 2 x 2 block; normal blend at full alpha.
  l.layer.opacity = 1;
  l.layer.scale = 2;
  // An opaque layer at full opacity makes normal blending return the layer colour itself, so each
  // output pixel can be traced to one source pixel.
  for (std::size_t i = 3; i < l.raster.size(); i += 4) l.raster[i] = 1;
  // The rectangle is x, y, width, height: 2 x 2 pixels at scale 2 starting at (1, 1).
  EXPECT_EQ(draw_layer_rect(8, 6, l), (std::array<std::uint32_t, 4>{1, 1, 4, 4}));
  const std::vector<float> out = composite_draw_layer_cpu(base, 8, 6, l, l.raster);
  for (int y = 1; y < 5; ++y) {
    for (int x = 1; x < 5; ++x) {
      // Undoes offset and scale with whole-number division: (3, 2) gives row 0 and column 1, so
      // source pixel 1.
      const int s = ((y - 1) / 2) * 2 + (x - 1) / 2;
      EXPECT_FLOAT_EQ(out[(y * 8 + x) * 4], l.raster[s * 4]) << x << "," << y;
      // The base alpha is kept even under an opaque layer.
      EXPECT_FLOAT_EQ(out[(y * 8 + x) * 4 + 3], base[(y * 8 + x) * 4 + 3]);
    }
  }

  // Overlay at a base of exactly 0.5 takes the 2 b l branch.
  PreparedDrawLayer o = layer(1, 1, 'b');
  o.layer.opacity = 1;
  o.layer.blend_mode = ZevirBlendMode::overlay;
  o.raster = {0.3f, 0.3f, 0.3f, 1};
  const std::vector<float> half = {0.5f, 0.5f, 0.5f, 1};
  EXPECT_FLOAT_EQ(composite_draw_layer_cpu(half, 1, 1, o, o.raster)[0], 0.3f);
}

// A layer without strokes at a scale within 1e-4 of 1 is placed pixel for
// pixel; at its own scale the last column would spill into a fifth pixel.
PreparedDrawLayer nearly_unscaled() {
  PreparedDrawLayer l = layer(4, 1, 'e');
  l.layer.opacity = 1;
  // 4 * 1.00005 = 4.0002, which rounds up to five columns unless the scale is treated as 1.
  l.layer.scale = 1.00005f;
  // Each red value is 0.1 times the column plus one, so a shifted or blended column would show.
  l.raster = {0.1f, 0, 0, 1, 0.2f, 0, 0, 1, 0.3f, 0, 0, 1, 0.4f, 0, 0, 1};
  return l;
}

TEST(DrawLayerCpu, RasterAloneIsPlacedPixelForPixel) {
  const PreparedDrawLayer l = nearly_unscaled();
  EXPECT_TRUE(draw_layer_from_raster_alone(l));
  EXPECT_EQ(draw_layer_rect(8, 1, l), (std::array<std::uint32_t, 4>{0, 0, 4, 1}));
  const std::vector<float> base(8 * 4, 0.0f);
  auto out = draw_layers_cpu(base, 8, 1, std::vector<PreparedDrawLayer>{l});
  ASSERT_TRUE(out.has_value()) << out.error();
  for (int x = 0; x < 4; ++x) EXPECT_FLOAT_EQ((*out)[x * 4], 0.1f * float(x + 1)) << x;
  // The fifth column stays at the base value, as the layer ends after four.
  EXPECT_FLOAT_EQ((*out)[4 * 4], 0.0f);
  // Scale 1.0002, or any stroke, keeps the layer's own scale.
  PreparedDrawLayer scaled = l;
  scaled.layer.scale = 1.0002f;
  EXPECT_FALSE(draw_layer_from_raster_alone(scaled));
  EXPECT_EQ(draw_layer_rect(8, 1, scaled), (std::array<std::uint32_t, 4>{0, 0, 5, 1}));
  PreparedDrawLayer stroked = l;
  // One stroke is enough to rule out pixel-for-pixel placement, even though the scale is the same
  // as before.
  stroked.layer.strokes = {stroke({{0, 0}})};
  EXPECT_FALSE(draw_layer_from_raster_alone(stroked));
  EXPECT_EQ(draw_layer_rect(8, 1, stroked), (std::array<std::uint32_t, 4>{0, 0, 5, 1}));
}

TEST(DrawLayerCpu, AnEraserAtItsCentreClearsThePixel) {
  PreparedDrawLayer l = layer(9, 9, 'c');
  // The centre is 0.5 * 8 = 4, exactly on pixel (4, 4), and the radius is 0.5 * 9 / 2 = 2.25.
  // Opacity 1 is needed because the helper's 0.8 would leave part of the pixel behind.
  auto s = stroke({{0.5f, 0.5f}}, 0.5f);
  s.opacity = 1;
  s.eraser = true;
  l.layer.strokes = {s};
  auto stamps = brush_stamps(l.layer, 9, 9);
  ASSERT_TRUE(stamps.has_value());
  const std::vector<float> painted = paint_stamps_cpu(l.raster, 9, 9, *stamps, ZevirBlendMode::normal);
  // Erasing clears colour along with alpha, so all four channels are exactly 0.
  for (int k = 0; k < 4; ++k) EXPECT_EQ(painted[(4 * 9 + 4) * 4 + k], 0.0f);
  EXPECT_EQ(painted[0], l.raster[0]);  // beyond the rim
}

using DrawLayerGpu = testing::GpuContextTest;

// Layers that differ in as many ways as possible: a hangs over the left edge, with tilted,
// pressured paint and an eraser stroke after it; b has no strokes, is enlarged and sticks out at
// the top; c is shrunk to half with a single line. Each uses another blend mode, so an error in
// one step of the chain is unlikely to cancel out.
std::vector<PreparedDrawLayer> three_layers() {
  std::vector<PreparedDrawLayer> layers;
  PreparedDrawLayer a = layer(50, 40, 'a', 2);
  auto paint = stroke({{0.1f, 0.2f}, {0.7f, 0.6f}, {0.9f, 0.1f}}, 0.2f);
  paint.pressures = {0.3f, 1.0f, 0.6f};
  paint.tilts = {{20, -40}, {60, 10}, {-30, 80}};
  auto erase = stroke({{0.5f, 0.9f}, {0.2f, 0.4f}}, 0.15f);
  erase.eraser = true;
  a.layer.strokes = {paint, erase};
  a.layer.offset = {-5, 7};
  a.layer.blend_mode = ZevirBlendMode::soft_light;
  layers.push_back(a);
  PreparedDrawLayer b = layer(20, 15, 'b', 3);
  b.layer.scale = 1.7f;
  b.layer.offset = {30, -4};
  b.layer.blend_mode = ZevirBlendMode::screen;
  layers.push_back(b);
  PreparedDrawLayer c = layer(70, 70, 'c', 4);
  c.layer.scale = 0.5f;
  c.layer.opacity = 0.6f;
  c.layer.blend_mode = ZevirBlendMode::overlay;
  auto line = stroke({{0, 0.5f}, {1, 0.5f}}, 0.05f);
  c.layer.strokes = {line};
  layers.push_back(c);
  return layers;
}

TEST_F(DrawLayerGpu, TheChainMatchesTheCpuFormAndReusesItsCachedRasters) {
  const std::uint32_t w = 61, h = 47;
  // The base goes up to 1.2, so values above 1 pass through the blend modes too.
  const std::vector<float> base = testing::ramp_pixels(std::size_t{w} * h, 0.0f, 1.2f, 9);
  const std::vector<PreparedDrawLayer> layers = three_layers();
  const auto expected = draw_layers_cpu(base, w, h, layers);
  ASSERT_TRUE(expected.has_value()) << expected.error();
  auto gpu = encode_draw_layer_chain(*context_, base, w, h, layers, nullptr);
  ASSERT_TRUE(gpu.has_value()) << gpu.error().message();
  std::size_t off = 0;
  for (std::size_t i = 0; i < base.size(); ++i) {
    // The tolerance is relative above 1 and absolute below it. Up to one value in a thousand may
    // miss it, which here is 11 of 61 * 47 * 4 = 11,468.
    if (std::abs((*gpu)[i] - (*expected)[i]) > 1e-4f * std::max(1.0f, std::abs((*expected)[i]))) ++off;
  }
  EXPECT_LE(off, base.size() / 1000) << "values apart";
  // Guards against a match that proves nothing because no layer changed the base.
  EXPECT_NE(*expected, base);

  // A second render: the rasters are current and the painted raster allocation is the cached one.
  EXPECT_EQ(context_->draw_layers().size(), 3u);
  auto again = encode_draw_layer_chain(*context_, base, w, h, layers, nullptr);
  ASSERT_TRUE(again.has_value());
  // Exact equality, unlike the CPU comparison: the same cached inputs must give the same bits.
  EXPECT_EQ(*again, *gpu);
  // Asks with the key, raster and stroke flag of layer a, so zero bytes written means that the
  // chain left this entry up to date.
  auto source = context_->draw_layers().source(context_->device(), layers[0].layer.layer_blob, layers[0].raster,
                                               layers[0].width, layers[0].height, true);
  ASSERT_TRUE(source.has_value());
  EXPECT_EQ(source->bytes_written, 0u);
  auto painted = context_->draw_layers().painted_raster(context_->device(), layers[0].layer.layer_blob,
                                                        layers[0].width, layers[0].height);
  ASSERT_TRUE(painted.has_value());
  EXPECT_EQ((*painted)->label(), "Ambrisa cached GPU brush raster");
}

TEST_F(DrawLayerGpu, RasterAloneMatchesTheCpuForm) {
  const std::vector<float> base = testing::ramp_pixels(8, 0.0f, 1.0f, 5);
  // Covers the GPU path for a raster alone, where one row and a single layer keep any shift by a
  // column visible.
  const std::vector<PreparedDrawLayer> layers = {nearly_unscaled()};
  const auto expected = draw_layers_cpu(base, 8, 1, layers);
  ASSERT_TRUE(expected.has_value()) << expected.error();
  auto gpu = encode_draw_layer_chain(*context_, base, 8, 1, layers, nullptr);
  ASSERT_TRUE(gpu.has_value()) << gpu.error().message();
  for (std::size_t i = 0; i < base.size(); ++i) EXPECT_NEAR((*gpu)[i], (*expected)[i], 1e-5f) << i;
}

TEST_F(DrawLayerGpu, RefusalsAndCancellation) {
  const std::vector<float> base = testing::ramp_pixels(16 * 16, 0.0f, 1.0f);
  std::vector<PreparedDrawLayer> layers = {layer(8, 8, 'd')};
  CancelToken token;
  token.cancel();
  // The layers are valid at this point, so the canceled token is the sole cause of the error.
  auto cancelled_chain = encode_draw_layer_chain(*context_, base, 16, 16, layers, &token);
  ASSERT_FALSE(cancelled_chain.has_value());
  EXPECT_EQ(cancelled_chain.error().kind, GpuErrorKind::Cancelled);
  layers[0].layer.layer_blob = "short";
  auto invalid = encode_draw_layer_chain(*context_, base, 16, 16, layers, nullptr);
  ASSERT_FALSE(invalid.has_value());
  EXPECT_EQ(invalid.error().kind, GpuErrorKind::InvalidInput);
  EXPECT_EQ(encode_draw_layer_chain(*context_, base, 16, 16, {}, nullptr).error().kind, GpuErrorKind::InvalidInput);
  // None of the refused calls may leave an entry behind in the cache.
  EXPECT_EQ(context_->draw_layers().size(), 0u);
}

}  // namespace
}  // namespace ambrisa::render

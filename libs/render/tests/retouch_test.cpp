#include "ambrisa/render/retouch.hpp"

#include <gtest/gtest.h>

namespace ambrisa::render {
namespace {

// Left half grey 0.2, right half 0.8, opaque.
RgbaImage halves(std::uint32_t w, std::uint32_t h) {
  RgbaImage image{w, h, {}};
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      const float v = x < w / 2 ? 0.2f : 0.8f;
      image.pixels.insert(image.pixels.end(), {v, v, v, 1});
    }
  return image;
}

float red_at(const RgbaImage& image, std::uint32_t x, std::uint32_t y) { return image.pixels[(y * image.width + x) * 4]; }

TEST(Retouch, CloneOpacityAndFeather) {
  // Target in the bright half, source in the dark half: 40 x 20 image, radius 0.25 of 20 = 5 pixels.
  const Retouch base{RetouchMode::Clone, {0.25f, 0.5f}, {0.75f, 0.5f}, 0.25f, std::nullopt, 0, 1};
  RgbaImage full = halves(40, 20);
  apply_retouch(full, base, std::nullopt);
  EXPECT_FLOAT_EQ(red_at(full, 30, 10), 0.2f);
  EXPECT_FLOAT_EQ(red_at(full, 34, 10), 0.2f);  // rho 0.8
  EXPECT_FLOAT_EQ(red_at(full, 35, 10), 0.8f);  // rho 1: outside
  EXPECT_EQ(full.pixels[(10 * 40 + 30) * 4 + 3], 1.0f);

  Retouch none = base;
  none.opacity = 0;
  RgbaImage untouched = halves(40, 20);
  apply_retouch(untouched, none, std::nullopt);
  EXPECT_EQ(untouched.pixels, halves(40, 20).pixels);

  Retouch linear = base;
  linear.feather = 1;  // weight 1 - rho
  RgbaImage soft = halves(40, 20);
  apply_retouch(soft, linear, std::nullopt);
  EXPECT_NEAR(red_at(soft, 32, 10) + 0, 0.8f + 0.6f * (0.2f - 0.8f), 1e-5f);  // rho 0.4

  Retouch quarter = base;
  quarter.feather = 0.25f;  // full weight up to three quarters of the radius
  RgbaImage firm = halves(40, 20);
  apply_retouch(firm, quarter, std::nullopt);
  EXPECT_FLOAT_EQ(red_at(firm, 33, 10), 0.2f);                           // rho 0.6
  EXPECT_NEAR(red_at(firm, 34, 10), 0.8f + 0.8f * (0.2f - 0.8f), 1e-5f);  // rho 0.8: t 0.2 -> 0.8
}

TEST(Retouch, OverlappingCloneReadsOnlyTheOriginalPixels) {
  RgbaImage ramp{20, 1, {}};
  for (int x = 0; x < 20; ++x) ramp.pixels.insert(ramp.pixels.end(), {x / 20.0f, 0, 0, 1});
  // Source one pixel left of the target, radius 5 of the shorter side (1) -> 1 pixel... use a mask instead.
  std::vector<float> mask(20, 0.0f);
  for (int x = 8; x < 14; ++x) mask[x] = 1.0f;
  const Retouch shift{RetouchMode::Clone, {0.45f, 0}, {0.5f, 0}, 0.05f, std::nullopt, 0, 1};
  apply_retouch(ramp, shift, std::span<const float>(mask));
  for (int x = 8; x < 14; ++x) EXPECT_NEAR(red_at(ramp, x, 0), (x - 1) / 20.0f, 1e-6f) << x;
  EXPECT_FLOAT_EQ(red_at(ramp, 14, 0), 14 / 20.0f);
}

TEST(Retouch, HealMatchesTheTargetColour) {
  RgbaImage image{40, 20, {}};
  for (std::uint32_t y = 0; y < 20; ++y)
    for (std::uint32_t x = 0; x < 40; ++x)
      image.pixels.insert(image.pixels.end(), x < 20 ? std::initializer_list<float>{0.5f, 0.5f, 0.5f, 1}
                                                     : std::initializer_list<float>{0.9f, 0.1f, 0.1f, 1});
  apply_retouch(image, {RetouchMode::Heal, {0.25f, 0.5f}, {0.75f, 0.5f}, 0.25f, std::nullopt, 0, 1}, std::nullopt);
  EXPECT_NEAR(image.pixels[(10 * 40 + 30) * 4], 0.9f, 1e-6f);
  EXPECT_NEAR(image.pixels[(10 * 40 + 30) * 4 + 1], 0.1f, 1e-6f);
}

TEST(Retouch, ContentAwareFillsADiskOfAtMostEightPercent) {
  RgbaImage image{1000, 800, std::vector<float>(1000 * 800 * 4, 0.3f)};
  auto set = [&](std::uint32_t x, std::uint32_t y, float v) { image.pixels[(y * 1000 + x) * 4] = v; };
  for (std::uint32_t y = 330; y < 470; ++y)
    for (std::uint32_t x = 430; x < 570; ++x) set(x, y, 0.9f);  // a bright square around the centre
  apply_retouch(image, {RetouchMode::ContentAware, {0, 0}, {0.5f, 0.5f}, 0.5f, std::nullopt, 0, 1}, std::nullopt);
  // radius 64: inside the disk the fill spreads the square's own bright rim.
  EXPECT_FLOAT_EQ(red_at(image, 500, 400), 0.9f);
  EXPECT_FLOAT_EQ(red_at(image, 500 + 66, 400), 0.9f);  // outside the disk, inside the square: kept
  // A spot at the centre of the disk is replaced by its surroundings: every
  // hole pixel is filled, not only those of the rim.
  RgbaImage spot{200, 200, std::vector<float>(200 * 200 * 4, 0.3f)};
  spot.pixels[(100 * 200 + 100) * 4] = 5.0f;
  apply_retouch(spot, {RetouchMode::ContentAware, {0, 0}, {0.5f, 0.5f}, 0.02f, std::nullopt, 0, 1}, std::nullopt);
  EXPECT_NEAR(red_at(spot, 100, 100), 0.3f, 1e-6f);
  RgbaImage blotch{200, 200, std::vector<float>(200 * 200 * 4, 0.3f)};
  for (std::uint32_t y = 90; y <= 110; ++y)
    for (std::uint32_t x = 90; x <= 110; ++x) blotch.pixels[(y * 200 + x) * 4] = 5.0f;
  apply_retouch(blotch, {RetouchMode::ContentAware, {0, 0}, {0.5f, 0.5f}, 0.08f, std::nullopt, 0, 1}, std::nullopt);
  for (std::uint32_t x = 95; x <= 105; ++x) EXPECT_NEAR(red_at(blotch, x, 100), 0.3f, 1e-5f) << x;
}

TEST(Retouch, UnusableMasksChangeNothing) {
  const Retouch clone{RetouchMode::Clone, {0.25f, 0.5f}, {0.75f, 0.5f}, 0.25f, std::nullopt, 0, 1};
  RgbaImage image = halves(10, 10);
  std::vector<float> wrong(99, 1.0f), empty(100, 1e-8f);
  apply_retouch(image, clone, std::span<const float>(wrong));
  apply_retouch(image, clone, std::span<const float>(empty));
  EXPECT_EQ(image.pixels, halves(10, 10).pixels);
}

}  // namespace
}  // namespace ambrisa::render

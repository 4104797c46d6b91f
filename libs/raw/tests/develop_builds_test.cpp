// The AVX2 builds of the development loops give the portable build's bits.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>

#include "ambrisa/raw/demosaic.hpp"

namespace ambrisa::raw {
namespace {

// Samples of every kind the loops meet: ordinary values, values below black,
// above white, negative, zero of both signs, tiny and huge ones.
std::vector<float> awkward_floats(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> unit(-0.25f, 1.25f);
  const float specials[] = {0.0f, -0.0f, 1.0f, 1e-30f, -1e-30f, 3e38f, 65535.0f, 0.5f};
  std::vector<float> v(n);
  // Every 17th sample comes from the table, so index 0 is 0.0, index 17 is -0.0 and index 136
  // starts the table again. An array needs at least 120 samples to hold all eight; a shorter one
  // gets only the first few.
  for (std::size_t i = 0; i < n; ++i) v[i] = i % 17 == 0 ? specials[(i / 17) % 8] : unit(rng);
  return v;
}

// Compares bytes, not values: 0.0 and -0.0 count as different, while NaNs with the same bits count
// as equal, which operator== would reject.
template <class T>
bool same_bits(const std::vector<T>& a, const std::vector<T>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(T)) == 0;
}

// Packs a flat list into pixels of N channels. The division rounds down, so a tail shorter than N
// is dropped; callers pass a multiple of N.
template <std::size_t N>
std::vector<std::array<float, N>> grouped(const std::vector<float>& v) {
  std::vector<std::array<float, N>> out(v.size() / N);
  std::memcpy(out.data(), v.data(), out.size() * sizeof(out[0]));
  return out;
}

class VectorBuilds : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running, so no test asks for the Avx2 build on
    // a processor without it.
    if (cpu_pixel_build() != PixelBuild::Avx2) GTEST_SKIP() << "this processor has no AVX2";
  }
};

TEST_F(VectorBuilds, ConversionAndLevels) {
  // 40503 is odd, so the products modulo 65536 run through every 16-bit value within the first
  // 65536 samples. The odd length leaves a remainder after any vector width.
  std::vector<std::uint16_t> u16(70001);
  for (std::size_t i = 0; i < u16.size(); ++i) u16[i] = static_cast<std::uint16_t>(i * 40503u);
  const auto portable = samples_to_f32(u16, PixelBuild::Portable);
  EXPECT_TRUE(same_bits(portable, samples_to_f32(u16, PixelBuild::Avx2)));
  // Ties the result to a known number, since two builds that were wrong alike would still match.
  EXPECT_EQ(portable[1], 40503.0f);
  // Widths 1 and 2 are narrower than a vector of eight floats, 37 leaves five over and 640 divides
  // evenly.
  for (std::size_t width : {1u, 2u, 37u, 640u}) {
    SCOPED_TRACE(width);
    const std::size_t height = 9;
    auto a = awkward_floats(width * height, 7);
    auto b = a;
    const std::array<float, 4> black{0.1f, 0.05f, 0.0f, 0.2f}, white{1.0f, 0.9f, 1.1f, 0.95f};
    normalize_levels_cfa(a, width, height, black, white, PixelBuild::Portable);
    normalize_levels_cfa(b, width, height, black, white, PixelBuild::Avx2);
    EXPECT_TRUE(same_bits(a, b));
  }
}

TEST_F(VectorBuilds, Calibration) {
  const Matrix43 xyz2cam{{{0.7637f, -0.2199f, -0.0599f}, {-0.4163f, 1.1952f, 0.2441f}, {-0.0706f, 0.1629f, 0.6203f},
                          {0.1f, 0.2f, 0.3f}}};
  const std::array<float, 4> wb{2.1f, 1.0f, 1.6f, 0.9f};
  for (std::size_t pixels : {1u, 7u, 513u, 5000u}) {
    SCOPED_TRACE(pixels);
    const RgbArray rgb{grouped<3>(awkward_floats(pixels * 3, 11)), pixels, 1};
    const RgbArray portable = calibrate_rgb(rgb, wb, xyz2cam, PixelBuild::Portable);
    EXPECT_TRUE(same_bits(portable.data, calibrate_rgb(rgb, wb, xyz2cam, PixelBuild::Avx2).data));
    // The in-place form overwrites its input, so it gets a copy and rgb stays intact.
    RgbArray in_place = rgb;
    calibrate_rgb_in_place(in_place, wb, xyz2cam, PixelBuild::Avx2);
    EXPECT_TRUE(same_bits(portable.data, in_place.data));
    const FourArray four{grouped<4>(awkward_floats(pixels * 4, 13)), pixels, 1};
    EXPECT_TRUE(same_bits(calibrate_four(four, wb, xyz2cam, PixelBuild::Portable).data,
                          calibrate_four(four, wb, xyz2cam, PixelBuild::Avx2).data));
  }
}

TEST_F(VectorBuilds, PpgAndFourColourBilinear) {
  const std::size_t w = 61, h = 23;
  const PixelArrayF32 mosaic{awkward_floats(w * h, 17), w, h, true};
  for (const char* text : {"RGGB", "GBRG", "RGBGGBRGRGBGGBRG"}) {
    SCOPED_TRACE(text);
    const CFA cfa = *parse_cfa_pattern(text);
    // The second region starts at an odd column and row, which shifts the pattern's phase.
    for (const Rect& region : {Rect{0, 0, w, h}, Rect{3, 1, 50, 20}, Rect{1, 1, 6, 6}}) {
      auto a = demosaic_ppg(mosaic, cfa, region, PixelBuild::Portable);
      auto b = demosaic_ppg(mosaic, cfa, region, PixelBuild::Avx2);
      ASSERT_TRUE(a && b);
      EXPECT_TRUE(same_bits(a->data, b->data));
    }
  }
  const CFA cygm = *parse_cfa_pattern("CYGM");
  const std::vector<std::uint8_t> planes{3, 5, 1, 4};
  // The 3 x 3 region has one pixel off its edge, the 2 x 9 region none.
  for (const Rect& region : {Rect{0, 0, w, h}, Rect{1, 2, 3, 3}, Rect{5, 5, 2, 9}}) {
    auto a = demosaic_bilinear_4ch(mosaic, cygm, planes, region, PixelBuild::Portable);
    auto b = demosaic_bilinear_4ch(mosaic, cygm, planes, region, PixelBuild::Avx2);
    ASSERT_TRUE(a && b);
    EXPECT_TRUE(same_bits(a->data, b->data));
  }
}

}  // namespace
}  // namespace ambrisa::raw

/*
 * Checks the colour calculations on small inputs: white balance from DNG tags, filter pattern
 * names, chroma interpolation, conversion from YCbCr to RGB, and curve tables. Unknown white
 * balance coefficients are NaN, so those results are compared through expect_same() instead of
 * plain equality. The YUV functions change their buffer in place, and the tests therefore work on
 * buffers of their own.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "ambrisa/raw/demosaic.hpp"
#include "ambrisa/raw/spline.hpp"
#include "ambrisa/raw/white_balance.hpp"
#include "ambrisa/raw/yuv.hpp"

namespace ambrisa::raw {
namespace {

constexpr float kNan = std::numeric_limits<float>::quiet_NaN();

// Equal element by element, NaN equal to NaN.
void expect_same(const std::array<float, 4>& got, const std::array<float, 4>& want) {
  for (std::size_t i = 0; i < 4; ++i) {
    // NaN is unequal even to itself, so an expected NaN needs a test of its own.
    if (std::isnan(want[i])) EXPECT_TRUE(std::isnan(got[i])) << "coefficient " << i << " is " << got[i];
    else EXPECT_FLOAT_EQ(got[i], want[i]) << "coefficient " << i;
  }
}

Ifd ifd_with(std::initializer_list<std::pair<std::uint16_t, TiffValue>> entries) {
  Ifd ifd;
  // The tag is stored both as the key and in the entry. If a tag is listed twice, the later value
  // stays.
  for (const auto& [tag, value] : entries) ifd.entries[tag] = Entry{tag, value, 0};
  return ifd;
}

TiffValue rationals(std::vector<Rational> v) { return TiffValue{std::move(v)}; }

TEST(DngWhiteBalance, NeutralThenWhitePointThenUnknown) {
  Camera with_d65;
  // With an identity matrix the camera response equals the XYZ colour, so the expected gains are
  // simply 1 / X, 1 and 1 / Z.
  with_d65.color_matrix[Illuminant::D65] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  Camera only_a;
  only_a.color_matrix[Illuminant::A] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  const TiffValue neutral = rationals({{1, 2}, {1, 1}, {4, 5}});
  const TiffValue d65_xy = rationals({{3127, 10000}, {3290, 10000}});
  const auto xyz = xy_to_XYZ(0.3127f, 0.3290f);
  ASSERT_TRUE(xyz);
  struct Case {
    std::string name;
    std::vector<Ifd> ifds;
    const Camera* camera;
    std::array<float, 4> want;
  };
  // Gains are the reciprocals of the neutral colour: 1/2, 1 and 4/5 give 2, 1 and 1.25, and the
  // fourth stays NaN when only three values exist. The neutral tag 50728 wins even when the white
  // point tag 50729 sits in an earlier directory. An unusable white point gives zeros, whereas a
  // missing D65 matrix gives NaN.
  const std::vector<Case> cases{
      {"neutral", {ifd_with({{50728, neutral}})}, &with_d65, {2.0f, 1.0f, 1.25f, kNan}},
      {"neutral of four colours", {ifd_with({{50728, rationals({{1, 2}, {1, 1}, {4, 5}, {1, 4}})}})}, &with_d65,
       {2.0f, 1.0f, 1.25f, 4.0f}},
      {"neutral wins over an earlier white point", {ifd_with({{50729, d65_xy}}), ifd_with({{50728, neutral}})},
       &with_d65, {2.0f, 1.0f, 1.25f, kNan}},
      {"zero neutral is unknown, not infinite", {ifd_with({{50728, rationals({{0, 1}, {1, 1}, {1, 1}})}})}, &with_d65,
       {kNan, kNan, kNan, kNan}},
      {"white point through the D65 matrix", {ifd_with({{50729, d65_xy}})}, &with_d65,
       {1.0f / (*xyz)[0], 1.0f, 1.0f / (*xyz)[2], kNan}},
      {"white point with y = 0", {ifd_with({{50729, rationals({{3, 10}, {0, 1}})}})}, &with_d65, {0, 0, 0, kNan}},
      {"white point without a D65 matrix", {ifd_with({{50729, d65_xy}})}, &only_a, {kNan, kNan, kNan, kNan}},
      {"neither tag", {ifd_with({{271, TiffValue{TiffAscii{{"Maker"}, {}}}}})}, &with_d65, {kNan, kNan, kNan, kNan}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_same(dng_white_balance(c.ifds, *c.camera), c.want);
  }
  // A negative camera response gets gain 0.
  Camera negative;
  // The first row turns the response into -X, whose reciprocal would be a negative gain.
  negative.color_matrix[Illuminant::D65] = {-1, 0, 0, 0, 1, 0, 0, 0, 1};
  expect_same(dng_white_balance(std::vector<Ifd>{ifd_with({{50729, d65_xy}})}, negative),
              {0.0f, 1.0f, 1.0f / (*xyz)[2], kNan});
}

TEST(DngWhiteBalance, ChromaticityNeedsAPositiveNormalY) {
  const auto d65 = xy_to_XYZ(0.25f, 0.5f);
  ASSERT_TRUE(d65);
  // X = 0.25 / 0.5 and Z = (1 - 0.25 - 0.5) / 0.5. These fractions are exact in binary, so plain
  // equality works.
  EXPECT_EQ(*d65, (std::array<float, 3>{0.5f, 1.0f, 0.5f}));
  // The smallest denormal is above zero but still refused: dividing 0.3 by it would overflow to
  // infinity.
  for (float y : {0.0f, -0.5f, std::numeric_limits<float>::denorm_min(), std::numeric_limits<float>::infinity(), kNan}) {
    EXPECT_FALSE(xy_to_XYZ(0.3f, y)) << y;
  }
}

TEST(CfaText, CodesBecomeLettersAndAPattern) {
  // Codes 0, 1 and 2 are red, green and blue, and 3, 4 and 5 are cyan, magenta and yellow. The
  // size follows from the number of codes: 4 make a 2 x 2 pattern and 36 a 6 x 6 one, while 3 are
  // refused below.
  auto rggb = cfa_text_from_tiff(TiffValue{std::vector<std::uint8_t>{0, 1, 1, 2}});
  ASSERT_TRUE(rggb) << rggb.error().text();
  EXPECT_EQ(rggb->name, "RGGB");
  EXPECT_EQ(rggb->width, 2u);
  EXPECT_EQ(rggb->height, 2u);
  auto shorts = cfa_text_from_tiff(TiffValue{std::vector<std::uint16_t>{3, 5, 1, 4}});
  ASSERT_TRUE(shorts);
  EXPECT_EQ(shorts->name, "CYGM");
  std::vector<std::uint8_t> xtrans(36, 1);
  xtrans[0] = 0;
  xtrans[1] = 2;
  auto six = cfa_text_from_tiff(TiffValue{xtrans});
  ASSERT_TRUE(six);
  EXPECT_EQ(six->width, 6u);
  EXPECT_EQ(six->height, 6u);
  // TIFF/EP's white (6) has no letter of ours: "U", which no pattern accepts.
  auto white = cfa_text_from_tiff(TiffValue{std::vector<std::uint8_t>{0, 1, 6, 2}});
  ASSERT_FALSE(white);
  EXPECT_EQ(white.error().message(), "Unknown CFA color \"U\"");
  EXPECT_FALSE(cfa_text_from_tiff(TiffValue{std::vector<std::uint8_t>{0, 1, 2}}));
}

// One buffer of interleaved Y, Cb and Cr samples for each case. row_len counts samples, not
// pixels, so a row of four pixels is 12 long.
TEST(Yuv, ChromaInterpolation) {
  struct Case {
    std::string name;
    std::vector<std::uint16_t> chunk;
    std::size_t h_sub, v_sub, row_len;
    std::vector<std::uint16_t> want;
  };
  // A missing chroma value is the mean of its two neighbours, rounded up: (100 + 201 + 1) / 2 =
  // 151. The sum of two values of 65535 needs more than 16 bits. The last pixel or row keeps its
  // values if nothing follows it. With both directions, rows 0 and 2 are filled first, so the
  // centre pixel is the mean of the interpolated 20 and 60, which is 40. Y is never touched.
  const std::vector<Case> cases{
      {"four pixels: pixel 1 between 0 and 2, pixel 3 kept",
       {1, 100, 10, 2, 7, 7, 3, 201, 30, 4, 9, 9},
       2, 1, 12,
       {1, 100, 10, 2, 151, 20, 3, 201, 30, 4, 9, 9}},
      {"no overflow, rounding up",
       {0, 65535, 0, 0, 0, 0, 0, 65535, 1, 0, 0, 0},
       2, 1, 12,
       {0, 65535, 0, 0, 65535, 1, 0, 65535, 1, 0, 0, 0}},
      {"vertical only on three rows",
       {5, 10, 20, 5, 30, 40, /**/ 6, 0, 0, 6, 0, 0, /**/ 7, 20, 40, 7, 31, 41},
       1, 2, 6,
       {5, 10, 20, 5, 30, 40, /**/ 6, 15, 30, 6, 31, 41, /**/ 7, 20, 40, 7, 31, 41}},
      {"vertical skipped on two rows",
       {5, 10, 20, 5, 30, 40, 6, 0, 0, 6, 0, 0},
       1, 2, 6,
       {5, 10, 20, 5, 30, 40, 6, 0, 0, 6, 0, 0}},
      {"horizontal then vertical on the interpolated values",
       {0, 10, 10, 0, 0, 0, 0, 30, 30, /**/ 0, 0, 0, 0, 0, 0, 0, 0, 0, /**/ 0, 50, 50, 0, 0, 0, 0, 70, 70},
       2, 2, 9,
       {0, 10, 10, 0, 20, 20, 0, 30, 30, /**/ 0, 30, 30, 0, 40, 40, 0, 50, 50, /**/ 0, 50, 50, 0, 60, 60, 0, 70, 70}},
  };
  // Taken by value, because the call overwrites the chunk and the table is const.
  for (auto c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(interpolate_yuv_chroma(c.chunk, c.h_sub, c.v_sub, c.row_len));
    EXPECT_EQ(c.chunk, c.want);
  }
  std::vector<std::uint16_t> any(12);
  // A row length of zero is refused, and so is 4, which is no whole number of three-sample pixels.
  EXPECT_FALSE(interpolate_yuv_chroma(any, 2, 2, 0));
  EXPECT_FALSE(interpolate_yuv_chroma(any, 2, 2, 4));
}

TEST(Yuv, YCbCrToRgb) {
  // 16383 is the zero point of both chroma samples, so the first pixel is grey. In the second, Cr
  // lies 16383 below it: red falls under zero and is clamped, and green becomes 0.711 * 16383 =
  // 11648 after truncation. The third overflows in red.
  std::vector<std::uint16_t> px{1000, 16383, 16383, 0, 16383, 0, 65535, 16383, 32766, 20000, 0, 65535};
  ASSERT_TRUE(ycbcr_to_rgb(px));
  const auto expect_pixel = [](std::uint16_t y, std::uint16_t cb, std::uint16_t cr) {
    const float fy = y, fcb = float(int(cb) - 16383), fcr = float(int(cr) - 16383);
    // Clamped before the conversion, because converting a float outside the 16-bit range is
    // undefined.
    const auto clamp = [](float v) { return std::uint16_t(v <= 0 ? 0 : v >= 65535 ? 65535 : v); };
    // The brackets fix the order of the additions. Float sums depend on that order, and a
    // truncated result could differ by one.
    return std::array<std::uint16_t, 3>{clamp(fy + 1.4f * fcr), clamp((fy + -0.343f * fcb) + -0.711f * fcr),
                                        clamp(fy + 1.765f * fcb)};
  };
  EXPECT_EQ((std::array<std::uint16_t, 3>{px[0], px[1], px[2]}), (std::array<std::uint16_t, 3>{1000, 1000, 1000}));
  EXPECT_EQ((std::array<std::uint16_t, 3>{px[3], px[4], px[5]}), (std::array<std::uint16_t, 3>{0, 11648, 0}));
  EXPECT_EQ(px[6], 65535);
  EXPECT_EQ((std::array<std::uint16_t, 3>{px[9], px[10], px[11]}), expect_pixel(20000, 0, 65535));
  std::vector<std::uint16_t> partial(4);
  auto refused = ycbcr_to_rgb(partial);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "pixel buffer must contains 3 samples/pixel");
}

TEST(Spline, PolylineTables) {
  const auto table = [](std::vector<Point> points) {
    auto curve = new_spline_curve(points);
    // An ASSERT cannot be used in a function that returns a value, so a failure is recorded here
    // and an empty table is returned.
    EXPECT_TRUE(curve) << curve.error().text();
    return curve ? spline_lookup_table(std::move(*curve)) : std::vector<std::uint16_t>{};
  };
  const auto identity = table({{0, 0}, {65535, 65535}});
  ASSERT_EQ(identity.size(), 65536u);
  for (std::size_t x = 0; x < 65536; x += 4099) EXPECT_EQ(identity[x], x);
  EXPECT_EQ(identity[65535], 65535);
  const auto knee = table({{0, 0}, {32768, 65535}, {65535, 65535}});
  // Half of the way up is 32767.5, and the table truncates it.
  EXPECT_EQ(knee[16384], 32767);
  EXPECT_EQ(knee[49152], 65535);
  const auto falling = table({{0, 100}, {65535, 50}});
  // Checks each entry, since rounding on a falling segment must neither step upwards nor drop
  // below the end value.
  for (std::size_t x = 1; x < 65536; ++x) {
    ASSERT_LE(falling[x], falling[x - 1]);
    ASSERT_GE(falling[x], 50);
  }
  EXPECT_EQ(falling[0], 100);
  EXPECT_EQ(falling[65535], 50);
  // Two points at one input: the following segment writes that entry.
  const auto step = table({{0, 0}, {100, 100}, {100, 5000}, {65535, 5000}});
  EXPECT_EQ(step[99], 99);
  EXPECT_EQ(step[100], 5000);
  EXPECT_EQ(step[101], 5000);
  // ... and at the end the segment's own start value stays.
  const auto end_step = table({{0, 0}, {65535, 100}, {65535, 200}});
  EXPECT_EQ(end_step[65535], 100);
}

TEST(Spline, RefusedPointLists) {
  struct Case {
    std::vector<Point> points;
    std::string message;
  };
  // 131071 has the same low 16 bits as 65535, so it would pass as a valid end point if it were cut
  // to 16 bits before the check. Inputs may repeat but not go back, as 400 after 500 does.
  const std::vector<Case> cases{
      {{{0, 0}}, "Need at least two points to interpolate between"},
      {{{1, 0}, {65535, 1}}, "The curve must start at input 0 and end at input 65535, not run from 1 to 65535."},
      {{{0, 0}, {65534, 1}}, "The curve must start at input 0 and end at input 65535, not run from 0 to 65534."},
      {{{0, 0}, {131071, 1}}, "The curve point at input 131071 lies beyond the 16-bit range."},
      {{{0, 0}, {500, 1}, {400, 2}, {65535, 3}}, "err, p.x 400 must be >= 500"},
  };
  for (const auto& c : cases) {
    auto curve = new_spline_curve(c.points);
    ASSERT_FALSE(curve);
    EXPECT_EQ(curve.error().message(), c.message);
  }
}

}  // namespace
}  // namespace ambrisa::raw

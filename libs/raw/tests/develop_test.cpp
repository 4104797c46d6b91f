#include <gtest/gtest.h>
#include <tbb/global_control.h>

#include <cmath>

#include "ambrisa/raw/demosaic.hpp"
#include "ambrisa/raw/develop.hpp"

namespace ambrisa::raw {
namespace {

constexpr const char* kXTrans = "GGRGGBGGBGGRBRGRBGGGBGGRGGRGGBRBGBRG";

CFA pattern(const std::string& text) {
  auto cfa = parse_cfa_pattern(text);
  EXPECT_TRUE(cfa);
  return *cfa;
}

// A mosaic whose every photosite holds the value of its colour.
PixelArrayF32 flat_mosaic(const CFA& cfa, std::size_t w, std::size_t h, std::array<float, 6> value) {
  PixelArrayF32 m{std::vector<float>(w * h), w, h, true};
  for (std::size_t y = 0; y < h; ++y) {
    for (std::size_t x = 0; x < w; ++x) m.data[y * w + x] = value[cfa.color_at(y, x)];
  }
  return m;
}

constexpr std::array<float, 6> kFlat{0.25f, 0.5f, 0.75f, 0.125f, 0.375f, 0.625f};

RawImage mosaic_image(const std::string& text, std::size_t w, std::size_t h, std::vector<std::uint8_t> colors) {
  const CFA cfa = pattern(text);
  RawImage image;
  image.width = w;
  image.height = h;
  image.cpp = 1;
  std::vector<std::uint16_t> samples(w * h);
  for (std::size_t y = 0; y < h; ++y) {
    for (std::size_t x = 0; x < w; ++x) samples[y * w + x] = static_cast<std::uint16_t>(1000 + 1000 * cfa.color_at(y, x));
  }
  image.data = PixelArrayU16{samples, w, h, true};
  image.black_level = BlackLevel{std::vector<Rational>(4, Rational{1000, 1}), 2, 2, 1};
  image.white_level = WhiteLevel{{5000}};
  image.wb_coeffs = {NAN, NAN, NAN, NAN};
  image.photometric = PhotometricCfa{CfaConfig{cfa, std::move(colors)}};
  return image;
}

DevelopParams steps(std::vector<DevelopStep> s, DemosaicMode mode = DemosaicMode::Quality) { return {std::move(s), mode}; }

TEST(DevelopRects, ConstructorsAndOperations) {
  const auto r = rect_from_points(10, 20, 110, 70);
  ASSERT_TRUE(r);
  EXPECT_EQ(rect_text(*r), "Rect{10:20, 100x50, LTRB=[10, 20, 110, 70]}");
  EXPECT_EQ(*rect_from_points(5, 5, 5, 5), (Rect{5, 5, 0, 0}));
  EXPECT_EQ(rect_from_points(6, 0, 5, 9).error().message(), "assertion failed: p1.x <= p2.x");
  EXPECT_EQ(rect_from_points(6, 9, 5, 0).error().message(), "assertion failed: p1.x <= p2.x");
  EXPECT_EQ(rect_from_points(0, 9, 5, 0).error().message(), "assertion failed: p1.y <= p2.y");
  EXPECT_EQ(*rect_from_margins(6048, 4024, {12, 8, 0, 4}), (Rect{12, 8, 6036, 4012}));
  EXPECT_FALSE(rect_from_margins(100, 100, {0, 0, 101, 0}));
  EXPECT_FALSE(rect_from_margins(100, 100, {60, 0, 50, 0}));
  EXPECT_EQ(intersect_rects({0, 0, 100, 100}, {100, 0, 50, 50}), (Rect{}));
  EXPECT_EQ(intersect_rects({10, 10, 100, 100}, {50, 60, 200, 200}), (Rect{50, 60, 60, 50}));
  EXPECT_EQ(relative_to_master({50, 60, 60, 50}, {10, 10, 100, 100}), (Rect{40, 50, 60, 50}));
  Camera camera;
  EXPECT_EQ(*rect_or_margins(std::nullopt, camera, 10, 10), std::nullopt);
  camera.crop_area = Margins{1, 2, 3, 4};
  EXPECT_EQ(*rect_or_margins(std::nullopt, camera, 10, 10), (Rect{1, 2, 6, 4}));
  EXPECT_EQ(*rect_or_margins(Rect{0, 0, 5, 5}, camera, 10, 10), (Rect{0, 0, 5, 5}));
}

TEST(DevelopLevels, CfaAndComponentScaling) {
  std::vector<float> s{512, 16383, 400, 20000};
  normalize_levels_cfa(s, 2, 2, {512, 512, 512, 512}, {16383, 16383, 16383, 16383});
  EXPECT_EQ(s[0], 0.0f);
  EXPECT_EQ(s[1], 1.0f);
  EXPECT_EQ(s[2], 0.0f);
  EXPECT_NEAR(s[3], 1.228f, 1e-3);
  std::vector<float> cells{60, 70, 80, 90};
  normalize_levels_cfa(cells, 2, 2, {10, 20, 30, 40}, {110, 120, 130, 140});
  EXPECT_EQ(cells, (std::vector<float>{0.5f, 0.5f, 0.5f, 0.5f}));
  // A 5 x 3 image: the unpaired column and row use their cell positions.
  std::vector<float> odd(15);
  for (std::size_t i = 0; i < 15; ++i) odd[i] = 10.0f * static_cast<float>(1 + 2 * ((i / 5) % 2) + (i % 5) % 2);
  normalize_levels_cfa(odd, 5, 3, {0, 0, 0, 0}, {10, 20, 30, 40});
  for (float v : odd) EXPECT_EQ(v, 1.0f);
  std::vector<float> rgb{50, 50, 50};
  EXPECT_TRUE(normalize_levels_by_component(rgb, std::vector<float>{0, 0, 0}, std::vector<float>{100, 200, 400}));
  EXPECT_EQ(rgb, (std::vector<float>{0.5f, 0.25f, 0.125f}));
  std::vector<float> kept{5, 6};
  EXPECT_FALSE(normalize_levels_by_component(kept, std::vector<float>{0}, std::vector<float>{1, 2}));
  EXPECT_EQ(kept, (std::vector<float>{5, 6}));
}

TEST(DevelopLevels, WhiteEqualToBlackIsRefused) {
  RawImage image = mosaic_image("RGGB", 4, 4, {0, 1, 2});
  image.white_level = WhiteLevel{{1000}};
  auto developed = develop_raw(default_develop_params(), image);
  ASSERT_FALSE(developed);
  EXPECT_NE(developed.error().message().find("equals the black level"), std::string::npos);
  // Without level normalisation nothing divides and the image develops.
  EXPECT_TRUE(develop_raw(steps({DevelopStep::Demosaic}), image));
}

TEST(Demosaic, PpgKeepsFlatFieldsAndSharpEdges) {
  const CFA bayer = pattern("RGGB");
  const PixelArrayF32 flat = flat_mosaic(bayer, 16, 12, kFlat);
  auto out = demosaic_ppg(flat, bayer, Rect{0, 0, 16, 12});
  ASSERT_TRUE(out);
  for (const auto& p : out->data) EXPECT_EQ(p, (std::array<float, 3>{0.25f, 0.5f, 0.75f}));
  // A region at an odd origin shifts the pattern with it.
  auto shifted = demosaic_ppg(flat, bayer, Rect{1, 1, 14, 10});
  ASSERT_TRUE(shifted);
  for (const auto& p : shifted->data) EXPECT_EQ(p, (std::array<float, 3>{0.25f, 0.5f, 0.75f}));
  // A vertical step from 0 to 1 at column 8: green follows the edge exactly inside the border.
  PixelArrayF32 step{std::vector<float>(16 * 16), 16, 16, true};
  for (std::size_t i = 0; i < step.data.size(); ++i) step.data[i] = i % 16 >= 8 ? 1.0f : 0.0f;
  auto edge = demosaic_ppg(step, bayer, Rect{0, 0, 16, 16});
  ASSERT_TRUE(edge);
  for (std::size_t y = 3; y < 13; ++y) {
    for (std::size_t x = 3; x < 13; ++x) EXPECT_EQ(edge->at(y, x)[1], x >= 8 ? 1.0f : 0.0f) << y << "," << x;
  }
  EXPECT_FALSE(demosaic_ppg(flat, pattern("CYGM"), Rect{0, 0, 16, 12}));
}

TEST(Demosaic, PpgOnOtherLayoutsDoesNotDependOnThreads) {
  // A 2 x 8 RGB layout: rows read channels their neighbour rows write in the same pass.
  const CFA layout = pattern("RGGBGRBGGBRGBGGR");
  PixelArrayF32 m{std::vector<float>(64 * 64), 64, 64, true};
  for (std::size_t i = 0; i < m.data.size(); ++i) m.data[i] = static_cast<float>((i * 7919) % 1000) / 1000.0f;
  RgbArray single;
  {
    tbb::global_control one(tbb::global_control::max_allowed_parallelism, 1);
    single = *demosaic_ppg(m, layout, Rect{0, 0, 64, 64});
  }
  for (int round = 0; round < 5; ++round) EXPECT_EQ(demosaic_ppg(m, layout, Rect{0, 0, 64, 64})->data, single.data);
}

TEST(Demosaic, SuperpixelMethods) {
  const CFA bayer = pattern("RGGB");
  auto quarter = demosaic_superpixel_quarter(flat_mosaic(bayer, 12, 12, kFlat), bayer, std::vector<std::uint8_t>{0, 1, 2},
                                             Rect{1, 2, 10, 9});
  ASSERT_TRUE(quarter);
  EXPECT_EQ(quarter->width, 2u);
  EXPECT_EQ(quarter->height, 2u);
  for (const auto& p : quarter->data) EXPECT_EQ(p, (std::array<float, 3>{0.25f, 0.5f, 0.75f}));
  const CFA cygm = pattern("CYGM");
  const PixelArrayF32 four = flat_mosaic(cygm, 8, 8, kFlat);
  // Channel k holds plane colour k, in the list's order.
  auto half = demosaic_superpixel_4ch(four, cygm, std::vector<std::uint8_t>{1, 3, 4, 5}, Rect{0, 0, 7, 5});
  ASSERT_TRUE(half);
  EXPECT_EQ(half->width, 3u);
  EXPECT_EQ(half->height, 2u);
  for (const auto& p : half->data) EXPECT_EQ(p, (std::array<float, 4>{0.5f, 0.125f, 0.375f, 0.625f}));
  auto tiny = demosaic_superpixel_4ch(four, cygm, std::vector<std::uint8_t>{1, 3, 4, 5}, Rect{0, 0, 1, 8});
  ASSERT_TRUE(tiny);
  EXPECT_EQ(tiny->width, 0u);
  EXPECT_FALSE(demosaic_superpixel_4ch(four, cygm, std::vector<std::uint8_t>{1, 3, 4}, Rect{0, 0, 4, 4}));
  EXPECT_FALSE(demosaic_superpixel_4ch(four, cygm, std::vector<std::uint8_t>{0, 3, 4, 5}, Rect{0, 0, 4, 4}));
  EXPECT_FALSE(demosaic_superpixel_quarter(four, cygm, std::vector<std::uint8_t>{0, 1, 2}, Rect{0, 0, 4, 4}));
}

TEST(Demosaic, FourColourBilinear) {
  const CFA cygm = pattern("CYGM");
  const std::vector<std::uint8_t> planes{3, 5, 1, 4};
  // A 2 x 2 region: every pixel is a corner and gets the same four samples.
  PixelArrayF32 m{{1, 2, 3, 4}, 2, 2, true};
  auto corners = demosaic_bilinear_4ch(m, cygm, planes, Rect{0, 0, 2, 2});
  ASSERT_TRUE(corners);
  for (const auto& p : corners->data) EXPECT_EQ(p, (std::array<float, 4>{1, 2, 3, 4}));
  // 3 x 3: the centre (colour M) takes its own sample, two pair means and the corner mean.
  PixelArrayF32 n{{1, 2, 3, 4, 5, 6, 7, 8, 9}, 3, 3, true};
  auto centre = demosaic_bilinear_4ch(n, cygm, planes, Rect{0, 0, 3, 3});
  ASSERT_TRUE(centre);
  // (1,1) is M; below it Y (mean of 2 and 8), right of it G (mean of 4 and 6), diagonal C (mean of corners).
  EXPECT_EQ(centre->at(1, 1), (std::array<float, 4>{5.0f, 5.0f, 5.0f, 5.0f}));
  auto flat = demosaic_bilinear_4ch(flat_mosaic(cygm, 9, 7, kFlat), cygm, planes, Rect{0, 0, 9, 7});
  ASSERT_TRUE(flat);
  for (const auto& p : flat->data) EXPECT_EQ(p, (std::array<float, 4>{0.125f, 0.625f, 0.5f, 0.375f}));
}

TEST(Demosaic, XTransTreatsEveryEdgeAlike) {
  const CFA xtrans = pattern(kXTrans);
  const PixelArrayF32 flat = flat_mosaic(xtrans, 18, 18, kFlat);
  const RgbArray out = demosaic_xtrans_linear(flat, xtrans, Rect{0, 0, 18, 18});
  ASSERT_EQ(out.width, 18u);
  const std::array<float, 3> expected{0.25f, 0.5f, 0.75f};
  // Away from the edges a flat field stays flat. At the edges a channel is
  // either its value or 0 where no neighbour of that colour lies inside the
  // region; nothing outside is averaged in, so no edge is darkened.
  for (std::size_t y = 0; y < 18; ++y) {
    for (std::size_t x = 0; x < 18; ++x) {
      const bool inner = y >= 2 && x >= 2 && y < 16 && x < 16;
      for (std::size_t k = 0; k < 3; ++k) {
        const float v = out.at(y, x)[k];
        if (inner) EXPECT_EQ(v, expected[k]) << y << "," << x;
        else EXPECT_TRUE(v == expected[k] || v == 0.0f) << y << "," << x << " channel " << k << ": " << v;
      }
    }
  }
  // The image turned by 180 degrees with its pattern turned alike develops to
  // the turned result: the last row and column are treated as the first.
  std::string turned_text(36, ' ');
  for (std::size_t r = 0; r < 6; ++r) {
    for (std::size_t c = 0; c < 6; ++c) turned_text[r * 6 + c] = kXTrans[(5 - r) * 6 + (5 - c)];
  }
  const CFA turned = pattern(turned_text);
  PixelArrayF32 m{std::vector<float>(18 * 18), 18, 18, true};
  for (std::size_t i = 0; i < m.data.size(); ++i) m.data[i] = static_cast<float>((i * 7919) % 1000) / 1000.0f;
  PixelArrayF32 r = m;
  std::reverse(r.data.begin(), r.data.end());
  const RgbArray a = demosaic_xtrans_linear(m, xtrans, Rect{0, 0, 18, 18});
  const RgbArray b = demosaic_xtrans_linear(r, turned, Rect{0, 0, 18, 18});
  for (std::size_t y = 0; y < 18; ++y) {
    for (std::size_t x = 0; x < 18; ++x) {
      for (std::size_t k = 0; k < 3; ++k) EXPECT_NEAR(a.at(y, x)[k], b.at(17 - y, 17 - x)[k], 1e-6) << y << "," << x;
    }
  }
}

TEST(Demosaic, XTransSuperpixelBlocks) {
  const CFA xtrans = pattern(kXTrans);
  PixelArrayF32 m = flat_mosaic(xtrans, 14, 12, {0.0f, 0.5f, 0.0f, 0, 0, 0});
  const RgbArray narrow = xtrans_superpixel(m, xtrans, Rect{0, 0, 5, 100});
  EXPECT_EQ(narrow.data.size(), 500u);
  for (const auto& p : narrow.data) EXPECT_EQ(p, (std::array<float, 3>{}));
  const RgbArray blocks = xtrans_superpixel(m, xtrans, Rect{0, 0, 13, 12});
  for (std::size_t y = 0; y < 12; ++y) {
    for (std::size_t x = 0; x < 13; ++x) {
      EXPECT_EQ(blocks.at(y, x), (x < 12 ? std::array<float, 3>{0, 0.5f, 0} : std::array<float, 3>{})) << y << "," << x;
    }
  }
  // Wider than the source beyond x: only the columns inside form blocks.
  const RgbArray wide = xtrans_superpixel(m, xtrans, Rect{2, 0, 20, 6});
  EXPECT_EQ(wide.width, 20u);
  EXPECT_EQ(wide.at(0, 11), (std::array<float, 3>{0, 0.5f, 0}));
  EXPECT_EQ(wide.at(0, 12), (std::array<float, 3>{}));
  const PixelArrayF32 flat = flat_mosaic(xtrans, 12, 12, kFlat);
  for (const auto& p : xtrans_superpixel(flat, xtrans, Rect{0, 0, 12, 12}).data) {
    EXPECT_EQ(p, (std::array<float, 3>{0.25f, 0.5f, 0.75f}));
  }
}

TEST(DevelopCalibration, InverseOfThePrimariesIsTheIdentity) {
  const Matrix43 xyz2cam{{{3.2404542f, -1.5371385f, -0.4985314f},
                          {-0.9692660f, 1.8760108f, 0.0415560f},
                          {0.0556434f, -0.2040259f, 1.0572252f},
                          {0, 0, 0}}};
  RgbArray image = RgbArray::zeros(2, 1);
  image.data = {{0.2f, 0.4f, 0.6f}, {-0.5f, 0.3f, 0.1f}};
  const RgbArray out = calibrate_rgb(image, {1, 1, 1, 1}, xyz2cam);
  // The rows of rgb2cam sum to one already for this matrix.
  EXPECT_NEAR(out.data[0][0], 0.2f, 1e-4);
  EXPECT_NEAR(out.data[0][1], 0.4f, 1e-4);
  EXPECT_NEAR(out.data[0][2], 0.6f, 1e-4);
  EXPECT_EQ(out.data[1][0], 0.0f);  // negative components clamp to 0
  const Matrix34 inverse = pseudo_inverse(rgb_to_cam(xyz2cam));
  for (std::size_t c = 0; c < 3; ++c) EXPECT_EQ(inverse[c][3], 0.0f);
  EXPECT_NEAR(srgb_gamma(0.00304f), 0.0392768f, 1e-6);
  EXPECT_NEAR(srgb_gamma(-0.5f), -6.46f, 1e-5);
  EXPECT_NEAR(srgb_gamma(1.0f), 1.0f, 1e-6);
}

TEST(DevelopPipeline, StepsAndModes) {
  RawImage image = mosaic_image("RGGB", 16, 12, {0, 1, 2});
  auto none = develop_raw(steps({}), image);
  ASSERT_TRUE(none);
  const auto& mono = std::get<PixelArrayF32>(none->pixels);
  EXPECT_EQ(mono.data[0], 1000.0f);
  EXPECT_EQ(mono.data[1], 2000.0f);
  // Steps run in their own order, whatever the list says.
  auto a = develop_raw(steps({DevelopStep::SrgbGamma, DevelopStep::NormalizeLevels}), image);
  auto b = develop_raw(steps({DevelopStep::NormalizeLevels, DevelopStep::SrgbGamma, DevelopStep::NormalizeLevels}), image);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(std::get<PixelArrayF32>(a->pixels).data, std::get<PixelArrayF32>(b->pixels).data);
  // Levels then PPG: each colour's normalised value everywhere.
  auto rgb = develop_raw(steps({DevelopStep::NormalizeLevels, DevelopStep::Demosaic}), image);
  ASSERT_TRUE(rgb);
  for (const auto& p : std::get<RgbArray>(rgb->pixels).data) EXPECT_EQ(p, (std::array<float, 3>{0.0f, 0.25f, 0.5f}));
  // Speed: a quarter of the size.
  auto speed = develop_raw(steps({DevelopStep::NormalizeLevels, DevelopStep::Demosaic}, DemosaicMode::Speed), image);
  ASSERT_TRUE(speed);
  EXPECT_EQ(speed->width(), 4u);
  EXPECT_EQ(speed->height(), 3u);
  // X-Trans in both modes, four colours in both modes.
  for (auto mode : {DemosaicMode::Quality, DemosaicMode::Speed}) {
    auto x = develop_raw(steps({DevelopStep::NormalizeLevels, DevelopStep::Demosaic}, mode), mosaic_image(kXTrans, 12, 12, {0, 1, 2}));
    ASSERT_TRUE(x);
    const auto& xt = std::get<RgbArray>(x->pixels);
    EXPECT_EQ(xt.at(6, 6), (std::array<float, 3>{0.0f, 0.25f, 0.5f}));
    if (mode == DemosaicMode::Speed) {
      for (const auto& p : xt.data) EXPECT_EQ(p, (std::array<float, 3>{0.0f, 0.25f, 0.5f}));
    }
    auto f = develop_raw(steps({DevelopStep::NormalizeLevels, DevelopStep::Demosaic}, mode), mosaic_image("CYGM", 8, 8, {3, 5, 1, 4}));
    ASSERT_TRUE(f);
    ASSERT_TRUE(std::holds_alternative<FourArray>(f->pixels));
    EXPECT_EQ(f->width(), mode == DemosaicMode::Quality ? 8u : 4u);
  }
  // Three colours that are not R, G and B: passed through as Mono, calibration logged but not applied.
  RawImage odd = mosaic_image("CMYC", 8, 8, {3, 4, 5});
  odd.camera.color_matrix[Illuminant::D65] = std::vector<float>(9, 0.5f);
  auto passed = develop_raw(default_develop_params(), odd);
  ASSERT_TRUE(passed);
  EXPECT_TRUE(std::holds_alternative<PixelArrayF32>(passed->pixels));
  EXPECT_NE(std::find(passed->log.begin(), passed->log.end(),
                      "Unsupported CFA pattern 'CMYC' for demosaicing. Passing through without demosaicing."),
            passed->log.end());
}

TEST(DevelopPipeline, CalibrationChoicesAndCrop) {
  RawImage linear;
  linear.width = 4;
  linear.height = 2;
  linear.cpp = 3;
  linear.data = PixelArrayU16{std::vector<std::uint16_t>(24, 100), 12, 2, true};
  linear.black_level = BlackLevel{std::vector<Rational>(3, Rational{0, 1}), 1, 1, 3};
  linear.white_level = WhiteLevel{{200, 200, 200}};
  linear.photometric = PhotometricLinearRaw{};
  linear.wb_coeffs = {2.0f, 1.0f, 1.0f, NAN};
  linear.camera.color_matrix[Illuminant::A] = {3.2404542f, -1.5371385f, -0.4985314f, -0.9692660f, 1.8760108f,
                                               0.0415560f, 0.0556434f, -0.2040259f, 1.0572252f};
  // Only an A matrix: used without a warning; white balance applied when asked.
  auto balanced = develop_raw(steps({DevelopStep::NormalizeLevels, DevelopStep::Demosaic, DevelopStep::ColorCalibrate,
                                     DevelopStep::ApplyWhiteBalance}), linear);
  ASSERT_TRUE(balanced);
  EXPECT_NEAR(std::get<RgbArray>(balanced->pixels).data[0][0], 1.0f, 1e-4);
  EXPECT_NEAR(std::get<RgbArray>(balanced->pixels).data[0][1], 0.5f, 1e-4);
  auto plain = develop_raw(steps({DevelopStep::NormalizeLevels, DevelopStep::ColorCalibrate}), linear);
  EXPECT_NEAR(std::get<RgbArray>(plain->pixels).data[0][0], 0.5f, 1e-4);
  linear.camera.color_matrix[Illuminant::A] = std::vector<float>(10, 1.0f);
  auto invalid = develop_raw(steps({DevelopStep::NormalizeLevels, DevelopStep::ColorCalibrate}), linear);
  ASSERT_TRUE(invalid);
  EXPECT_EQ(std::get<RgbArray>(invalid->pixels).data[0][0], 0.5f);
  EXPECT_EQ(invalid->log.back(), "Color matrix found but has invalid length. Skipping calibration.");

  // Speed on an active area of 400 x 300 with a crop of 390 x 290 at (5, 5):
  // the working image is 100 x 75 and the crop becomes 97 x 72 at (1, 1).
  RawImage big = mosaic_image("RGGB", 404, 304, {0, 1, 2});
  big.active_area = Rect{0, 0, 400, 300};
  big.crop_area = Rect{5, 5, 390, 290};
  auto cropped = develop_raw(steps({DevelopStep::NormalizeLevels, DevelopStep::Demosaic, DevelopStep::UseActiveArea,
                                    DevelopStep::CropToCropArea}, DemosaicMode::Speed), big);
  ASSERT_TRUE(cropped);
  EXPECT_EQ(cropped->width(), 97u);
  EXPECT_EQ(cropped->height(), 72u);
  EXPECT_EQ(cropped->log.back(), "crop: Rect{1:1, 97x72, LTRB=[1, 1, 98, 73]}, intermediate dim: Dim { w: 100, h: 75 }, "
                                 "rawimage: Dim { w: 404, h: 304 }");
  // A crop equal in size to the working image does nothing; one outside the active area neither.
  RawImage whole = big;
  whole.active_area.reset();
  whole.crop_area = Rect{8, 8, 404, 304};
  auto same = develop_raw(steps({DevelopStep::Demosaic, DevelopStep::CropToCropArea}), whole);
  EXPECT_EQ(same->width(), 404u);
  big.crop_area = Rect{401, 301, 3, 3};
  auto outside = develop_raw(steps({DevelopStep::Demosaic, DevelopStep::UseActiveArea, DevelopStep::CropToCropArea}), big);
  ASSERT_TRUE(outside);
  EXPECT_EQ(outside->width(), 400u);
}

}  // namespace
}  // namespace ambrisa::raw

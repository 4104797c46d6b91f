/*
 * Runs lists of edit operations through resolve_operations and checks the render parameters, or
 * the error, that come out. The fixture owns the working image and the caches, and the walk
 * reaches them through one context that stays in use for all walks of a test. Stored content is
 * written to a directory per test, and its SHA-256 becomes the blob an operation records, so a
 * test can make file and record disagree. Several tests also apply the resolved entries to an
 * image, because the selection they make only shows there. A second fixture adds mask files for
 * skies, patches, portraits and relights.
 */
#include "ambrisa/render/render_parameters.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <limits>

#include "ambrisa/platform/sha256.hpp"
#include "ambrisa/render/source_caches.hpp"
#include "test_images.hpp"

namespace ambrisa::render {
namespace {

namespace fs = std::filesystem;
namespace ops = editing::operations;

// GoogleTest builds a new object for each test, so the caches start empty and a changed working
// image doesn't reach the next test. Within one test they last from walk to walk.
class RenderParametersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name together keep tests apart, whether they run in one process or in
    // several at once.
    dir_ = fs::temp_directory_path() / ("render-parameters-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
    // The context points at members of this same object, so a test may assign new contents to them
    // but must not replace the context's view with something shorter-lived.
    context_.working = &working_;
    context_.masks = &masks_;
    context_.luts = &luts_;
    context_.roots = roots_;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Writes `bytes` and returns its SHA-256.
  std::string write(const std::string& name, const std::string& bytes) {
    // The stream is a temporary and closes at the end of this statement, so the file is complete
    // before the hash is returned. Writing an existing name again replaces its bytes.
    std::ofstream(dir_ / name, std::ios::binary) << bytes;
    return platform::sha256_hex(bytes);
  }
  // Doesn't look at the disk, so a test can also name a file that was never written.
  editing::RecordedPath path(const std::string& name) { return {(dir_ / name).string()}; }

  // The list is this function's own copy and is gone when it returns, so the resolved parameters
  // must not refer back into the operations.
  std::expected<RapidRenderParameters, RapidError> walk(std::vector<editing::ZevirOperation> operations) {
    return resolve_operations(operations, context_);
  }

  fs::path dir_;
  // The directory of each test lies below this root.
  std::vector<fs::path> roots_{fs::temp_directory_path()};
  // 8 x 4, so 32 pixels. The masks and the expected entry counts below are built for this size.
  RgbaImage working_{8, 4, testing::ramp_pixels(32, 0.1f, 0.6f)};
  StoredMaskCaches masks_;
  CubeLutCache luts_;
  // Its sources pointer isn't set by SetUp; the draw layer test sets it to a cache of its own.
  OperationWalkContext context_;
};

// An inverting 2 x 2 x 2 lattice, red fastest.
std::string inverting_cube() {
  // The first row, for r = g = b = 0, is "1 1 1" and the second, for r = 1, is "0 1 1". Red must
  // stay the innermost loop to keep the order of the lattice.
  std::string text = "LUT_3D_SIZE 2\n";
  for (int b = 0; b < 2; ++b) {
    for (int g = 0; g < 2; ++g) {
      for (int r = 0; r < 2; ++r) text += std::to_string(1 - r) + " " + std::to_string(1 - g) + " " + std::to_string(1 - b) + "\n";
    }
  }
  return text;
}

// These are the values an operation starts from when it sets only some fields, so a changed
// default would alter documents that never mention it.
TEST_F(RenderParametersTest, AnEmptyDocumentLeavesEveryStartValue) {
  auto p = walk({});
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->global.temperature_kelvin, 5600);
  EXPECT_EQ(p->global.grain_seed, 0x9E3779B9u);
  EXPECT_EQ(p->detail.sharpening_radius, 1);
  EXPECT_EQ(p->detail.sharpening_detail, 25);
  // Each of these tests as true once it holds something, so a single operation-dependent part that
  // is set by default fails the line.
  EXPECT_FALSE(p->curves || p->hsl || p->lut || p->records.film_grain || p->tone_equalizer || p->atmosphere);
  EXPECT_TRUE(p->point_colors.empty() && p->local_adjustments.empty() && p->draw_layers.empty());
  EXPECT_EQ(p->highlight_reconstruction, 0);
}

// Three merge rules in one walk: a later global adjustment replaces the earlier one as a whole,
// point colours collect in document order, and the tone map takes the largest value.
TEST_F(RenderParametersTest, LastWinsListsKeepOrderAndMaximaSkipNan) {
  ops::Global first, second;
  // Both fields are left unset in the second adjustment, so a merge field by field would show up
  // as 1 and 30 in the result.
  first.adjustment.exposure_ev = 1, first.adjustment.contrast = 30;
  second.adjustment.tint = 5;
  editing::ZevirPointColor a, b, c;
  a.hue = 1, b.hue = 2, c.hue = 3;
  // The NaN stands between 0.4 and 0.2 on purpose: if it replaced the running maximum, the result
  // would end as NaN or 0.2 and not 0.4.
  auto p = walk({first, second, ops::PointColor{a}, ops::PointColor{b}, ops::PointColor{c}, ops::HdrToneMap{0.4f},
                 ops::HdrToneMap{std::numeric_limits<float>::quiet_NaN()}, ops::HdrToneMap{0.2f}});
  ASSERT_TRUE(p.has_value()) << p.error().message();
  EXPECT_EQ(p->global.exposure_ev, 0);  // nothing of the first survives
  EXPECT_EQ(p->global.contrast, 0);
  EXPECT_EQ(p->global.tint, 5);
  ASSERT_EQ(p->point_colors.size(), 3u);
  EXPECT_EQ(p->point_colors[0].hue, 1);
  EXPECT_EQ(p->point_colors[2].hue, 3);
  EXPECT_FLOAT_EQ(p->hdr_tone_map, 0.4f);
}

TEST_F(RenderParametersTest, RecordChecksRefuseOutOfRangeValues) {
  // Filled by position, so a change in the order of the record's fields would silently change what
  // this test feeds in.
  editing::ZevirFilmGrain grain{0.5f, 1, 0.5f, 0, -1, 0, 7};
  auto small = grain;
  small.size = 0.05f;
  editing::ZevirColorTransfer transfer{{0.5f, 0, 0}, {0.2f, 0.1f, 0.1f}, {0.5f, 0, 0}, {0.2f, 0.1f, 0.1f}, 1, 0};
  auto flat = transfer;
  // Only one of the three channels is 0, and that must be enough for a refusal.
  flat.target_std[1] = 0;
  editing::ZevirAtmosphereParams corner;
  // The corner at 1 is still accepted and 1.01 is not, so the limit itself belongs to the valid
  // range.
  corner.ray_position = {1, 1};
  auto outside = corner;
  outside.ray_position = {1.01f, 0};
  struct Case {
    const char* name;
    // The row with a bad grain before a good one needs a list: the bad record is refused although
    // the later one would have replaced it, so a check of the surviving record alone wouldn't do.
    std::vector<editing::ZevirOperation> operations;
    std::string message;  // empty: accepted
  } cases[] = {
      {"grain at its bounds", {ops::FilmGrain{grain}}, ""},
      {"grain size 0.05, then a good one", {ops::FilmGrain{small}, ops::FilmGrain{grain}},
       "film grain parameters are invalid"},
      {"transfer", {ops::ColorTransfer{transfer}}, ""},
      {"transfer with a deviation of 0", {ops::ColorTransfer{flat}}, "color transfer parameters are invalid"},
      {"rays at the corner", {ops::Atmosphere{corner}}, ""},
      {"rays outside", {ops::Atmosphere{outside}}, "atmosphere parameters are invalid"},
      {"local rays outside", {ops::AtmosphereLocal{outside, {}, false, {}}}, "local atmosphere parameters are invalid"},
  };
  for (const auto& c : cases) {
    auto p = walk(c.operations);
    if (c.message.empty()) {
      // The streamed text is evaluated only when the expectation fails, so error() isn't read from
      // a result that holds a value.
      EXPECT_TRUE(p.has_value()) << c.name << ": " << p.error().message();
    } else {
      ASSERT_FALSE(p.has_value()) << c.name;
      // Compares the bare text; message() would put "rapid preview failed: " in front of it, as
      // the next test expects.
      EXPECT_EQ(p.error().text, c.message) << c.name;
    }
  }
}

// Each row breaks one step on the way to the content: path present, values in range, bytes equal
// to the recorded hash. The last walk shows what is accepted.
TEST_F(RenderParametersTest, StoredContentIsProvenBeforeItIsRead) {
  const std::string lut_blob = write("invert.cube", inverting_cube());
  editing::ZevirDrawLayer layer;
  // Has the length of a SHA-256 in hex but belongs to no file here. The path set next names a file
  // that isn't written either.
  layer.layer_blob = std::string(64, 'b');
  layer.layer_path = path("layer.png");
  layer.opacity = 1, layer.scale = 1;
  // Its file doesn't exist, yet the expected error is about the parameters: the range check comes
  // before any look at the path's content.
  auto bad_layer = layer;
  bad_layer.opacity = 2;
  ops::SkyReplacement still;
  still.strength = 0;  // no path, no blob: never looked at
  // Differs from the sky above in keeping its default strength, so its content is needed and the
  // missing path becomes an error.
  ops::SkyReplacement sky;
  sky.sky_blob = std::string(64, 'c');
  struct Case {
    const char* name;
    editing::ZevirOperation operation;
    std::string message;
  } cases[] = {
      {"LUT without a path", ops::Lut3d{lut_blob, std::nullopt, 1}, "3D LUT content path is unavailable"},
      {"LUT changed", ops::Lut3d{std::string(64, 'a'), path("invert.cube"), 1},
       "3D LUT content changed since the edit document was saved"},
      {"layer out of range", ops::DrawLayer{bad_layer}, "draw layer parameters are invalid"},
      {"layer missing", ops::DrawLayer{[&] {
         auto l = layer;
         l.layer_path.reset();
         return l;
       }()},
       "draw layer content path is unavailable"},
      {"sky without a path", sky, "sky content path is unavailable for this preview"},
  };
  for (const auto& c : cases) {
    auto p = walk({c.operation});
    ASSERT_FALSE(p.has_value()) << c.name;
    EXPECT_EQ(p.error().message(), "rapid preview failed: " + c.message) << c.name;
  }
  // The sky at strength 0 has neither path nor blob and must not end the walk, or the LUT after it
  // would never be resolved.
  auto p = walk({still, ops::Lut3d{lut_blob, path("invert.cube"), 0.75f}});
  ASSERT_TRUE(p.has_value()) << p.error().message();
  ASSERT_TRUE(p->lut.has_value());
  EXPECT_EQ(p->lut->blob, lut_blob);
  EXPECT_FLOAT_EQ(p->lut->strength, 0.75f);
  // The loaded LUT is held under its content hash, not under its path.
  EXPECT_TRUE(luts_.contains(lut_blob));
}

// A profile with its own midpoint keeps its vignette out of the sum, so the result is the
// operation's 5; without one, the two add up to 5 + 20 = 25.
TEST_F(RenderParametersTest, LensCorrectionVignetteLeavesOutAProfileWithItsOwnMidpoint) {
  editing::ZevirLensProfile with_midpoint;
  with_midpoint.profile_id = "lens";
  with_midpoint.vignette = 20, with_midpoint.vignette_midpoint = 0.3f;
  auto without_midpoint = with_midpoint;
  without_midpoint.vignette_midpoint.reset();
  for (const auto& [profile, expected] : {std::pair{with_midpoint, 5.0f}, std::pair{without_midpoint, 25.0f}}) {
    ops::LensCorrection lens;
    // The operation names the same profile id as the data it carries.
    lens.profile_id = "lens", lens.profile_data = profile, lens.vignette = 5;
    auto p = walk({lens});
    ASSERT_TRUE(p.has_value());
    EXPECT_FLOAT_EQ(p->lens_correction_vignette, expected);
  }
}

TEST_F(RenderParametersTest, LocalAdjustmentsFollowTheirMasksAndCombineModes) {
  // A saved mask over the left half; +1 EV doubles what it covers.
  std::string pgm = "P5\n8 4\n255\n";
  // One byte per pixel, row by row: columns 0 to 3 are covered and 4 to 7 are not.
  for (int y = 0; y < 4; ++y) {
    for (int x = 0; x < 8; ++x) pgm.push_back(static_cast<char>(x < 4 ? 255 : 0));
  }
  ops::Local left;
  left.mask.mask_blob = write("left.pgm", pgm);
  left.mask.mask_path = path("left.pgm");
  left.mask.width = 8, left.mask.height = 4;
  left.mask.transform = {1, 0, 0, 0, 1, 0};
  left.adjustment.exposure_ev = 1;
  auto inverted = left;
  inverted.invert = true;
  // Copied from the inverted one, so it selects the right half before it is combined with what
  // came earlier.
  auto intersect = inverted;
  intersect.combine = editing::ZevirMaskCombineMode::intersect;

  // In the third case the right half cut with the left half is empty, so the second entry adds
  // nothing: the left half doubles once, not twice, and the right half stays.
  struct Case {
    const char* name;
    std::vector<editing::ZevirOperation> operations;
    bool left_changed, right_changed;
  } cases[] = {
      {"mask", {left}, true, false},
      {"inverted", {inverted}, false, true},
      {"left, then the inverse intersected", {left, intersect}, true, false},
  };
  for (const auto& c : cases) {
    auto p = walk(c.operations);
    ASSERT_TRUE(p.has_value()) << c.name << ": " << p.error().message();
    // A fresh copy for each case, since the entries are applied in place and working_ is needed as
    // the reference.
    RgbaImage image = working_;
    ASSERT_TRUE(apply_local_adjustment_entries(image, p->local_adjustments, nullptr).has_value());
    for (std::size_t i = 0; i < 32; ++i) {
      // The image is 8 wide, so i % 8 is the column.
      const bool on_left = i % 8 < 4;
      const bool changed = on_left ? c.left_changed : c.right_changed;
      for (int ch = 0; ch < 3; ++ch) {
        const float before = working_.pixels[i * 4 + ch], after = image.pixels[i * 4 + ch];
        if (changed) {
          EXPECT_NEAR(after, 2 * before, 1e-5f) << c.name << " pixel " << i;
        } else {
          // Exact equality, without a tolerance: a pixel outside the mask must not pick up even a
          // rounding error.
          EXPECT_EQ(after, before) << c.name << " pixel " << i;
        }
      }
      EXPECT_EQ(image.pixels[i * 4 + 3], working_.pixels[i * 4 + 3]);  // alpha kept
    }
  }
}

TEST_F(RenderParametersTest, RangeLocalsSelectByLuminanceColourAndDepth) {
  // A grey ramp over x: luminance (x + 1) / 10 for x = 0..7.
  RgbaImage ramp{8, 1, std::vector<float>(32, 1.0f)};
  for (int x = 0; x < 8; ++x) std::fill_n(ramp.pixels.begin() + x * 4, 3, (x + 1) / 10.0f);
  // Assigned into the member the context already points at, so the walk sees the ramp and its 8 x
  // 1 size without a new SetUp.
  working_ = ramp;
  ops::RangeLocal bright;
  // The limit falls between two steps of the ramp: x = 3 has 0.4 and is out, x = 4 has 0.5 and is
  // in.
  bright.luminance_range = {0.45f, 1};
  bright.adjustment.exposure_ev = 1;
  auto inverted = bright;
  inverted.invert = true;
  auto half = bright;
  // Half the amount mixes the unchanged and the doubled value, which makes the gain 1.5.
  half.amount = 0.5f;
  // A depth map rising over x: the far half (depth >= 0.5) is selected.
  std::string pgm = "P5\n8 1\n255\n";
  // The bytes run from 0 to 238. At x = 3 the depth is 102 / 255 = 0.4 and at x = 4 it is 136 /
  // 255, about 0.53, so the limit of 0.5 is clear of both.
  for (int x = 0; x < 8; ++x) pgm.push_back(static_cast<char>(x * 34));
  ops::DepthRangeLocal far;
  far.depth_blob = write("depth.pgm", pgm);
  far.depth_path = path("depth.pgm");
  far.depth_range = {0.5f, 1};
  far.adjustment.exposure_ev = 1;
  struct Case {
    const char* name;
    editing::ZevirOperation operation;
    std::array<float, 8> gain;  // the factor each pixel takes
  } cases[] = {
      {"bright", bright, {1, 1, 1, 1, 2, 2, 2, 2}},
      {"inverted", inverted, {2, 2, 2, 2, 1, 1, 1, 1}},
      {"half amount", half, {1, 1, 1, 1, 1.5f, 1.5f, 1.5f, 1.5f}},
      {"far", far, {1, 1, 1, 1, 2, 2, 2, 2}},
  };
  for (const auto& c : cases) {
    auto p = walk({c.operation});
    ASSERT_TRUE(p.has_value()) << c.name << ": " << p.error().message();
    ASSERT_EQ(p->range_locals.size(), 1u);
    RgbaImage image = ramp;
    ASSERT_TRUE(apply_range_local_entries(image, p->range_locals, nullptr).has_value());
    for (int x = 0; x < 8; ++x) {
      EXPECT_NEAR(image.pixels[x * 4], ramp.pixels[x * 4] * c.gain[x], 1e-5f) << c.name << " x " << x;
    }
  }
  // Without sampleRgb the extra samples are dropped: the hue rule decides.
  ops::ColorRangeLocal color;
  color.additional_samples.push_back({{0.8f, 0.1f, 0.1f}, {0.5f, 0.5f}});
  color.color_amount = 0.5f;
  auto p = walk({color});
  ASSERT_TRUE(p.has_value()) << p.error().message();
  EXPECT_TRUE(p->range_locals[0].color.samples.empty());
  // Once set, the main sample comes first and the additional one follows, so index 1 holds the 0.8
  // given above.
  color.sample_rgb = editing::Float3{0.2f, 0.6f, 0.2f};
  p = walk({color});
  ASSERT_TRUE(p.has_value());
  ASSERT_EQ(p->range_locals[0].color.samples.size(), 2u);
  EXPECT_EQ(p->range_locals[0].color.samples[1][0], 0.8f);
}

TEST_F(RenderParametersTest, WhiteBalancePickerAtTheCornerSamplesInsideTheImage) {
  // A blue cast in the 6 x 6 bottom-right corner of a grey 32 x 32 image.
  RgbaImage image{32, 32, std::vector<float>(32 * 32 * 4, 0.4f)};
  // The constructor filled alpha with 0.4 too; every fourth float from index 3 on puts it back to
  // 1.
  for (std::size_t i = 3; i < image.pixels.size(); i += 4) image.pixels[i] = 1;
  for (int y = 26; y < 32; ++y) {
    for (int x = 26; x < 32; ++x) {
      float* px = &image.pixels[(y * 32 + x) * 4];
      px[0] = 0.3f, px[1] = 0.4f, px[2] = 0.6f;
    }
  }
  // Starts from default parameters on each call and skips the walk, so one pick can't shift the
  // start value of the next.
  auto picked = [&](float x, float y, float radius) {
    RapidRenderParameters p;
    p.picker = ops::WhiteBalancePicker{{x, y}, radius};
    apply_white_balance_picker(p, image);
    return p.global;
  };
  // At (1, 1) the square reaches 4 pixels left of and above the corner: 16
  // blue samples warm the image.
  EXPECT_GT(picked(1, 1, 0.1f).temperature_kelvin, 5600);
  // A neutral corner shifts nothing.
  EXPECT_FLOAT_EQ(picked(0, 0, 0.1f).temperature_kelvin, 5600);
  // The smallest square there holds one pixel, too few for any confidence.
  auto single = picked(1, 1, 0);
  // The one pixel sampled is blue, so an unchanged temperature and tint show that the sample count
  // decided and not the colour.
  EXPECT_FLOAT_EQ(single.temperature_kelvin, 5600);
  EXPECT_FLOAT_EQ(single.tint, 0);
}

}  // namespace
}  // namespace ambrisa::render

namespace ambrisa::render {
namespace {

// 8 x 4 masks and pictures written as real PGM/PPM files.
std::string pgm_8x4(std::uint8_t value) { return "P5\n8 4\n255\n" + std::string(32, char(value)); }
// Takes the size as arguments, so pictures can differ from the 8 x 4 output. The explicit length
// of 3 keeps the zero bytes of a colour.
std::string ppm(std::uint32_t w, std::uint32_t h, std::array<std::uint8_t, 3> rgb) {
  std::string out = "P6\n" + std::to_string(w) + " " + std::to_string(h) + "\n255\n";
  for (std::uint32_t i = 0; i < w * h; ++i) out.append(reinterpret_cast<const char*>(rgb.data()), 3);
  return out;
}

// Can derive from the fixture above because unnamed namespaces in one source file are the same
// namespace. SetUp, TearDown, walk and the caches are inherited.
class RegionResolutionTest : public RenderParametersTest {
 protected:
  // Writes a mask of one value that fits the working image without scaling, so all 32 resolved
  // values are the same and easy to compare.
  editing::ZevirMaskRef mask_file(const std::string& name, std::uint8_t value) {
    editing::ZevirMaskRef ref;
    ref.mask_blob = write(name, pgm_8x4(value));
    ref.mask_path = path(name);
    ref.width = 8, ref.height = 4;
    ref.transform = {1, 0, 0, 0, 1, 0};
    return ref;
  }
};

TEST_F(RegionResolutionTest, SkyIsProvenDecodedAndMasked) {
  ops::SkyReplacement sky;
  sky.sky_blob = write("sky.ppm", ppm(2, 1, {255, 0, 0}));
  sky.sky_path = path("sky.ppm");
  sky.mask = mask_file("sky-mask.pgm", 255);
  sky.horizon = 0.4f, sky.scale = 2, sky.strength = 0.5f;
  // Inversion travels as a flag beside the values. The mask is expected to stay at 1 below, so
  // whoever applies the entry has to invert it, and doing it twice would undo it.
  sky.invert = true;
  auto p = walk({sky});
  ASSERT_TRUE(p.has_value()) << p.error().message();
  ASSERT_EQ(p->sky_replacements.size(), 1u);
  const auto& entry = p->sky_replacements[0];
  EXPECT_EQ(entry.sky.width, 2u);  // kept at the size of its file
  EXPECT_NEAR(entry.sky.pixels[0], 1.0f, 1e-5f);
  EXPECT_EQ(entry.mask.values, std::vector<float>(32, 1.0f));
  EXPECT_TRUE(entry.mask.invert);
  EXPECT_FLOAT_EQ(entry.params.horizon, 0.4f);
  EXPECT_FLOAT_EQ(entry.params.scale, 2);
  EXPECT_FLOAT_EQ(entry.params.strength, 0.5f);
  // Bytes changed after saving, same path.
  write("sky.ppm", ppm(2, 1, {0, 255, 0}));
  // The operation still records the hash of the red picture. The earlier success doesn't count:
  // the bytes are compared again on this walk.
  auto changed = walk({sky});
  ASSERT_FALSE(changed.has_value());
  EXPECT_EQ(changed.error().message(), "rapid preview failed: sky content changed since the edit document was saved");
}

TEST_F(RegionResolutionTest, PatchAndItsMaskFollowTheFrameToTheOutput) {
  // The geometry started from 16 x 8; the output is the 8 x 4 working image.
  context_.geometry_input_width = 16, context_.geometry_input_height = 8;
  // The patch is 32 x 16 and its mask 4 x 2; both must come out at 8 x 4, one reduced and the
  // other enlarged.
  ops::GeneratedPatch patch;
  patch.patch_blob = write("patch.ppm", ppm(32, 16, {0, 0, 255}));
  patch.patch_path = path("patch.ppm");
  // The length of 8 is needed because the literal contains zero bytes. Each row has its left two
  // pixels set.
  std::string half = "P5\n4 2\n255\n" + std::string("\xff\xff\0\0\xff\xff\0\0", 8);
  patch.mask_blob = write("patch-mask.pgm", half);
  patch.mask_path = path("patch-mask.pgm");
  patch.strength = 0.7f;
  auto p = walk({patch});
  ASSERT_TRUE(p.has_value()) << p.error().message();
  ASSERT_EQ(p->generated_patches.size(), 1u);
  const auto& entry = p->generated_patches[0];
  // The patch is a single blue, so its colour survives any resampling and only the size shows that
  // it was fitted.
  EXPECT_EQ(entry.patch.width, 8u);
  EXPECT_EQ(entry.patch.height, 4u);
  EXPECT_NEAR(entry.patch.pixels[2], 1.0f, 1e-5f);
  ASSERT_EQ(entry.mask.values.size(), 32u);
  // Only the outer columns are checked, since the enlarged mask may take values between 0 and 1
  // near its middle.
  EXPECT_NEAR(entry.mask.values[0], 1.0f, 1e-5f);   // left edge
  EXPECT_NEAR(entry.mask.values[7], 0.0f, 1e-5f);   // right edge
  EXPECT_FLOAT_EQ(entry.strength, 0.7f);

  struct Case {
    const char* name;
    ops::GeneratedPatch operation;
    std::string message;
  };
  auto without_path = patch;
  without_path.mask_path.reset();
  auto mask_changed = patch;
  mask_changed.mask_blob = std::string(64, 'a');
  // Reference and operation record the same blob, but only the reference has a path. That
  // disagreement alone must be refused, although the mask file exists.
  auto own_mask = patch;
  own_mask.mask = mask_file("own.pgm", 255);
  own_mask.mask->mask_blob = patch.mask_blob;
  own_mask.mask_path.reset();  // the reference has a path, the operation none
  // The last message has no "rapid preview failed" prefix, so the rows compare whole messages. The
  // patch file is intact in each row, which leaves the mask as the only cause.
  const Case cases[] = {
      {"mask path missing", without_path, "rapid preview failed: generated patch mask content path is unavailable"},
      {"mask changed", mask_changed, "rapid preview failed: generated patch mask changed since the edit document was saved"},
      {"mask reference disagrees", own_mask, "rapid mask is invalid"},
  };
  for (const auto& c : cases) {
    auto refused = walk({c.operation});
    ASSERT_FALSE(refused.has_value()) << c.name;
    EXPECT_EQ(refused.error().message(), c.message) << c.name;
  }
}

TEST_F(RegionResolutionTest, PortraitFacePartsAndPersonMasks) {
  using Kind = editing::ZevirSemanticMaskKind;
  // Each row pairs what the mask says about itself with the strengths that may survive: a strength
  // that doesn't suit the masked area must resolve to 0.
  struct Case {
    std::optional<Kind> kind;
    std::optional<std::string> part;
    bool invert;
    float eyes, teeth, contour;
  };
  // Examples: "face-eyes-left" keeps the eyes' 40 and drops the teeth's 60, while "face-mouth"
  // does the reverse. A person mask allows the contour of 30 unless it is inverted, which would
  // select the surroundings. A mask without a kind keeps eyes and teeth, and the part
  // "manual-person" adds the contour.
  const Case cases[] = {
      {std::nullopt, std::nullopt, false, 40, 60, 0},
      {Kind::face, "face-eyes-left", false, 40, 0, 0},
      {Kind::face, "face-mouth", false, 0, 60, 0},
      {Kind::face, "face-skin", false, 0, 0, 0},
      {Kind::face, std::nullopt, false, 0, 0, 0},
      {Kind::hair, "face-eyes", false, 0, 0, 0},
      {Kind::person, std::nullopt, false, 0, 0, 30},
      {Kind::person, std::nullopt, true, 0, 0, 0},
      {std::nullopt, "manual-person", false, 40, 60, 30},
  };
  for (const auto& c : cases) {
    ops::PortraitRetouch portrait;
    portrait.mask = mask_file("face.pgm", 255);
    portrait.mask.semantic_kind = c.kind;
    portrait.mask.semantic_part = c.part;
    portrait.invert = c.invert;
    portrait.eye_enhancement = 40, portrait.teeth_whitening = 60;
    portrait.body_contour = 30, portrait.body_shape = -20;
    auto p = walk({portrait});
    ASSERT_TRUE(p.has_value()) << p.error().message();
    ASSERT_EQ(p->portrait_retouches.size(), 1u);
    const auto& params = p->portrait_retouches[0].params;
    // Rows without a part print "-", so their failures are told apart by the values and not by the
    // label.
    const std::string label = c.part.value_or("-");
    EXPECT_FLOAT_EQ(params.eye_strength, c.eyes) << label;
    EXPECT_FLOAT_EQ(params.teeth_strength, c.teeth) << label;
    EXPECT_FLOAT_EQ(params.body_contour, c.contour) << label;
    // The shape follows the contour: -20 where the contour is kept, otherwise 0.
    EXPECT_FLOAT_EQ(params.body_shape, c.contour == 0 ? 0.0f : -20.0f) << label;
  }
}

TEST_F(RegionResolutionTest, DepthRelightStackResolvesInOrderAndStopsAtTheFirstFailure) {
  ops::DepthRelight relight;
  // No depth path is set and the walk below still succeeds, so this test rests on the masks alone.
  relight.depth_blob = std::string(64, 'd');
  relight.amount = 0.5f;
  auto first = mask_file("first.pgm", 255);
  auto second = mask_file("second.pgm", 0);
  relight.mask_stack = {{first, false, editing::ZevirMaskCombineMode::replace},
                        {second, true, editing::ZevirMaskCombineMode::intersect}};
  auto p = walk({relight});
  ASSERT_TRUE(p.has_value()) << p.error().message();
  ASSERT_EQ(p->depth_relights.size(), 1u);
  const auto& entry = p->depth_relights[0];
  // With a stack given, the entry's single mask stays empty and the layers carry everything.
  EXPECT_FALSE(entry.mask.has_value());
  ASSERT_EQ(entry.stack.size(), 2u);
  // Values are kept as they are in the file; inversion and combine mode stay beside them, in the
  // order of the stack.
  EXPECT_EQ(entry.stack[0].values, std::vector<float>(32, 1.0f));
  EXPECT_TRUE(entry.stack[1].invert);
  EXPECT_EQ(entry.stack[1].combine, editing::ZevirMaskCombineMode::intersect);
  // A layer without its file ends the walk with that layer's error.
  relight.mask_stack[0].mask.mask_path.reset();
  // The second layer still has its file, but it can't make up for the first one.
  auto refused = walk({relight});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "rapid preview failed: mask content path is unavailable for this local preview");
}

// A draw layer is decoded once per blob: the next render takes the cached
// raster (the same pixels), another layer blob decodes its own file.
TEST_F(RenderParametersTest, DrawLayersAreDecodedOncePerBlob) {
  std::ifstream in(fs::path(AMBRISA_RENDER_FIXTURES) / "gradient.png", std::ios::binary);
  const std::string png(std::istreambuf_iterator<char>(in), {});
  // A file that can't be opened gives an empty string, not an error, so this stops the test before
  // it works on nothing.
  ASSERT_FALSE(png.empty());
  editing::ZevirDrawLayer layer;
  layer.layer_blob = write("layer.png", png);
  layer.layer_path = path("layer.png");
  layer.opacity = 1, layer.scale = 1;
  // Local to the test body while the context keeps a pointer to it, so no walk may run after the
  // body ends, TearDown included.
  RenderSourceCaches caches;
  context_.sources = &caches;
  auto first = walk({ops::DrawLayer{layer}});
  ASSERT_TRUE(first.has_value()) << first.error().message();
  ASSERT_EQ(first->draw_layers.size(), 1u);
  EXPECT_EQ(caches.draw_layer_decode_count(), 1u);
  auto second = walk({ops::DrawLayer{layer}});
  ASSERT_TRUE(second.has_value()) << second.error().message();
  // Still 1 after the second walk: the count rises with decoding, not with use.
  EXPECT_EQ(caches.draw_layer_decode_count(), 1u);
  EXPECT_EQ(second->draw_layers[0].raster, first->draw_layers[0].raster);
  EXPECT_EQ(second->draw_layers[0].width, first->draw_layers[0].width);

  auto other = layer;
  // The extra byte changes the hash, while the picture still decodes. Appending a "\0" literal
  // would add nothing, hence the string built with a length.
  other.layer_blob = write("other.png", png + std::string(1, '\0'));  // a trailing byte: another blob
  other.layer_path = path("other.png");
  auto third = walk({ops::DrawLayer{other}, ops::DrawLayer{layer}});
  ASSERT_TRUE(third.has_value()) << third.error().message();
  // The new blob raised the count from 1 to 2. The first layer, walked after it, added nothing, so
  // storing a second raster didn't push out the first.
  EXPECT_EQ(caches.draw_layer_decode_count(), 2u);
}

}  // namespace
}  // namespace ambrisa::render

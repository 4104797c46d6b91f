/*
 * Checks the pixel arithmetic and the refusals of generated patches, sky replacement, portrait
 * retouch and depth relight. The direct tests run an operation in place on a small image, compare
 * it with values worked out by hand, then pass bad input and compare the error text. A call works
 * on whatever the previous one left in the image, so the tests refill it before a new set of
 * expected values. The last test sends a sky and a patch through a whole document render, from
 * real files whose hashes the document records, and shows that they run in document order.
 */
#include "ambrisa/render/region_operations.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <limits>

#include "ambrisa/platform/sha256.hpp"
#include "ambrisa/render/rapid_renderer.hpp"

namespace ambrisa::render {
namespace {

// One such value in a mask, a depth map or a patch must be enough to have the whole operation
// refused.
const float nan = std::numeric_limits<float>::quiet_NaN();

// Pixels are stored row by row with four floats each, so entry i of a mask belongs to the floats
// from i * 4 on.
RgbaImage filled(std::uint32_t w, std::uint32_t h, std::array<float, 4> rgba) {
  RgbaImage image{w, h, {}};
  for (std::uint32_t i = 0; i < w * h; ++i) image.pixels.insert(image.pixels.end(), rgba.begin(), rgba.end());
  return image;
}

// The index counts pixels, not floats: pixel 2 of a 2 x 2 image is the left one of the second row.
// Alpha is compared as well, which shows that an operation leaves it at 1.
void expect_pixel(const RgbaImage& image, std::size_t i, std::array<float, 4> rgba, const char* what) {
  for (int c = 0; c < 4; ++c) EXPECT_NEAR(image.pixels[i * 4 + c], rgba[c], 1e-5f) << what << " pixel " << i << " channel " << c;
}

// The operations take the token by pointer, so a caller keeps the returned one in a local that
// outlives the calls.
CancelToken cancelled_token() {
  CancelToken token;
  token.cancel();
  return token;
}

// A table of refusals: each result must fail with its sentence.
struct Refusal {
  // Printed with a failure, because all rows share the same two assertions.
  const char* name;
  // Filled while the caller builds the table, so every operation has already run, in row order,
  // before the first row is checked.
  std::expected<void, std::string> result;
  std::string message;
};
// Returns void because ASSERT_FALSE needs that. A failed assertion leaves only this helper: the
// remaining rows go unchecked, while the calling test carries on.
void expect_refusals(std::initializer_list<Refusal> cases) {
  for (const auto& c : cases) {
    // This has to come first, since reading error() from a result that holds a value is undefined.
    ASSERT_FALSE(c.result.has_value()) << c.name;
    EXPECT_EQ(c.result.error(), c.message) << c.name;
  }
}

// The patch is pulled in by a weight w per pixel, out = image + (patch - image) * w, and alpha
// keeps the image's value.
TEST(GeneratedPatch, BlendsByStrengthAlphaAndMask) {
  RgbaImage image = filled(2, 1, {0.2f, 0.4f, 0.6f, 1});
  const RgbaImage patch = filled(2, 1, {1, 0, 0, 0.5f});
  const std::vector<float> mask{1, 0.25f};
  // The left pixel gets w = 0.8 * 0.5 * 1 = 0.4, so red goes from 0.2 to 0.52 and green from 0.4
  // to 0.24.
  ASSERT_TRUE(apply_generated_patch(image, &mask, patch, 0.8f, nullptr).has_value());
  // w = 0.8 * 0.5 * mask
  expect_pixel(image, 0, {0.2f + 0.8f * 0.4f, 0.4f * 0.6f, 0.6f * 0.6f, 1}, "full mask");
  // Here w = 0.8 * 0.5 * 0.25 = 0.1, which gives red 0.28, green 0.36 and blue 0.54.
  expect_pixel(image, 1, {0.2f + 0.8f * 0.1f, 0.4f * 0.9f, 0.6f * 0.9f, 1}, "quarter mask");

  const std::vector<float> short_mask{1};
  const std::vector<float> nan_mask{1, nan};
  // Index 1 is the green of the first pixel, so the colour check is what refuses this patch. A bad
  // alpha has its own sentence and is checked separately below.
  RgbaImage bad_patch = patch;
  bad_patch.pixels[1] = nan;
  const CancelToken token = cancelled_token();
  expect_refusals({
      {"strength", apply_generated_patch(image, nullptr, patch, 1.5f, nullptr),
       "generated patch strength must be between zero and one"},
      {"mask size", apply_generated_patch(image, &short_mask, patch, 1, nullptr),
       "generated patch mask dimensions do not match the image"},
      {"patch size", apply_generated_patch(image, nullptr, filled(1, 1, {0, 0, 0, 1}), 1, nullptr),
       "generated patch mask dimensions do not match the image"},
      {"mask NaN", apply_generated_patch(image, &nan_mask, patch, 1, nullptr),
       "generated patch mask contains non-finite values"},
      {"patch NaN", apply_generated_patch(image, nullptr, bad_patch, 1, nullptr),
       "generated patch contains non-finite pixels"},
      {"cancelled", apply_generated_patch(image, nullptr, patch, 1, &token), "generated patch cancelled"},
  });
  // Index 3 is the alpha of the first pixel. The finite check is called directly here, without an
  // image or a blend.
  RgbaImage alpha_nan = patch;
  alpha_nan.pixels[3] = nan;
  EXPECT_EQ(check_patch_pixels_finite(alpha_nan).error(), "generated patch alpha contains non-finite values");
}

TEST(SkyReplacement, PlacedAboveTheHorizonAndRelightingTheForeground) {
  // With a sky of one pixel the sampled colour is the same wherever the sky lands, so the expected
  // values depend only on coverage and not on how the sky is resampled.
  const RgbaImage sky = filled(1, 1, {0.5f, 0.25f, 0.1f, 1});
  SkyReplacementParams params;
  params.horizon = 1;
  // Cover-fitted 2 x 2 over the 2 x 2 frame, bottom edge on the last row.
  RgbaImage image = filled(2, 2, {0.2f, 0.2f, 0.2f, 1});
  // Row by row: the left column holds 1 above and 0.5 below, the right column 0. The half pixel
  // mixes 0.2 and 0.5 to 0.35 in red.
  const std::vector<float> mask{1, 0, 0.5f, 0};
  ASSERT_TRUE(apply_sky_replacement(image, &mask, sky, params, nullptr).has_value());
  expect_pixel(image, 0, {0.5f, 0.25f, 0.1f, 1}, "sky");
  expect_pixel(image, 1, {0.2f, 0.2f, 0.2f, 1}, "foreground");
  expect_pixel(image, 2, {0.35f, 0.225f, 0.15f, 1}, "half");

  // Horizon at the middle: the sky ends above the second row.
  params.horizon = 0.5f;
  image = filled(2, 2, {0.2f, 0.2f, 0.2f, 1});
  // The mask admits the sky everywhere, so only the horizon can keep the second row unchanged.
  const std::vector<float> everywhere(4, 1.0f);
  ASSERT_TRUE(apply_sky_replacement(image, &everywhere, sky, params, nullptr).has_value());
  expect_pixel(image, 0, {0.5f, 0.25f, 0.1f, 1}, "above");
  expect_pixel(image, 2, {0.2f, 0.2f, 0.2f, 1}, "below");

  // Full relight by the sky's colour: gains m_c / Y_m on the foreground.
  params.horizon = 1, params.relight = 1, params.environment_light = 1;
  image = filled(2, 2, {0.2f, 0.2f, 0.2f, 1});
  // A mask of zeros keeps the sky itself out of the frame, so any change in a pixel comes from the
  // relight alone.
  const std::vector<float> none(4, 0.0f);
  ASSERT_TRUE(apply_sky_replacement(image, &none, sky, params, nullptr).has_value());
  // y is 0.29232, which makes the gains about 1.71, 0.855 and 0.342. Dividing by y keeps the
  // luminance of the grey at 0.2 and changes only its tint.
  const float y = 0.2126f * 0.5f + 0.7152f * 0.25f + 0.0722f * 0.1f;
  expect_pixel(image, 3, {0.2f * 0.5f / y, 0.2f * 0.25f / y, 0.2f * 0.1f / y, 1}, "relit");

  SkyReplacementParams tiny;
  tiny.scale = 0.001f;
  const std::vector<float> nan_mask{nan, 0, 0, 0};
  const CancelToken token = cancelled_token();
  expect_refusals({
      {"scale", apply_sky_replacement(image, nullptr, sky, tiny, nullptr), "sky replacement parameters are invalid"},
      {"empty sky", apply_sky_replacement(image, nullptr, RgbaImage{}, params, nullptr), "sky image dimensions are empty"},
      {"mask NaN", apply_sky_replacement(image, &nan_mask, sky, params, nullptr), "sky mask contains non-finite values"},
      {"cancelled", apply_sky_replacement(image, nullptr, sky, params, &token), "sky replacement cancelled"},
  });
  // Three values for four pixels: a mask of the wrong length is refused before it could be indexed
  // by pixel.
  const std::vector<float> three(3, 1.0f);
  EXPECT_EQ(apply_sky_replacement(image, &three, sky, params, nullptr).error(), "sky mask dimensions do not match the image");
}

TEST(PortraitRetouch, StepsFollowTheMask) {
  // Brightening 100 lifts by half where the mask is 1, nothing where it is 0.
  RgbaImage image = filled(2, 1, {0.2f, 0.3f, 0.4f, 1});
  // Each retouch gets its own parameter object, so the settings of one step don't leak into the
  // values expected from the next.
  PortraitRetouchParams lift;
  lift.face_brightening = 100;
  const std::vector<float> mask{1, 0};
  ASSERT_TRUE(apply_portrait_retouch(image, &mask, lift, nullptr).has_value());
  expect_pixel(image, 0, {0.3f, 0.45f, 0.6f, 1}, "lifted");
  expect_pixel(image, 1, {0.2f, 0.3f, 0.4f, 1}, "outside");

  // Teeth whitening 100 halves the colour's distance to its luminance.
  image = filled(1, 1, {0.6f, 0.2f, 0.2f, 1});
  // No mask is passed here, and the step then works at full weight on the whole image.
  PortraitRetouchParams teeth;
  teeth.teeth_strength = 100;
  ASSERT_TRUE(apply_portrait_retouch(image, nullptr, teeth, nullptr).has_value());
  // y is 0.28504, so red moves from 0.6 to about 0.4425 and the other two channels from 0.2 to
  // about 0.2425.
  const float y = 0.2126f * 0.6f + 0.7152f * 0.2f + 0.0722f * 0.2f;
  expect_pixel(image, 0, {y + (0.6f - y) * 0.5f, y + (0.2f - y) * 0.5f, y + (0.2f - y) * 0.5f, 1}, "teeth");

  // Smoothing 100: a lone bright pixel in the middle of 5 x 5 becomes its 5 x 5 mean.
  image = filled(5, 5, {0, 0, 0, 1});
  // Pixel 12 is row 2, column 2, and the write sets its red only. A 5 x 5 window around it covers
  // exactly the whole image, so the treatment of borders has no part in the expected 0.04.
  image.pixels[12 * 4] = 1;
  PortraitRetouchParams smooth;
  smooth.skin_smoothing = 100;
  ASSERT_TRUE(apply_portrait_retouch(image, nullptr, smooth, nullptr).has_value());
  EXPECT_NEAR(image.pixels[12 * 4], 1.0f / 25, 1e-6f);

  // Shine removal 100 holds a luminance of 0.9 at 0.75.
  image = filled(1, 1, {0.9f, 0.9f, 0.9f, 1});
  PortraitRetouchParams shine;
  shine.shine_removal = 100;
  ASSERT_TRUE(apply_portrait_retouch(image, nullptr, shine, nullptr).has_value());
  expect_pixel(image, 0, {0.75f, 0.75f, 0.75f, 1}, "shine");

  // No retouch strength is set, yet the focus of 0.81 alone gets the call refused: parameters are
  // checked even when nothing asks for them.
  PortraitRetouchParams focus;
  focus.body_contour_focus = 0.81f;
  const std::vector<float> nan_mask{nan, 0};
  image = filled(2, 1, {0.2f, 0.3f, 0.4f, 1});
  EXPECT_EQ(apply_portrait_retouch(image, nullptr, focus, nullptr).error(), "portrait retouch parameters are invalid");
  EXPECT_EQ(apply_portrait_retouch(image, &nan_mask, lift, nullptr).error(), "portrait mask contains non-finite values");
  const std::vector<float> one{1};
  EXPECT_EQ(apply_portrait_retouch(image, &one, lift, nullptr).error(), "portrait mask dimensions do not match the image");
  RgbaImage empty;
  EXPECT_EQ(apply_portrait_retouch(empty, nullptr, lift, nullptr).error(), "portrait source crop dimensions are invalid");
}

TEST(DepthRelight, LightFallsOffWithDistanceInTheFrameAndInDepth) {
  // Both depths and the light's third coordinate are 0 throughout, so only the distance within the
  // frame enters the expected numbers.
  DepthRelightParams p;
  p.amount = 1;
  p.brightness_near = 1, p.warmth_near = 1;
  p.light_position = {0.25f, 0.5f, 0};
  p.radius = 0.5f;
  // Two pixels: the left one under the light, the right one half a frame away.
  RgbaImage image = filled(2, 1, {0.5f, 0.5f, 0.5f, 1});
  const std::vector<float> depth{0, 0};
  ASSERT_TRUE(apply_depth_relight(image, depth, nullptr, std::nullopt, p, nullptr).has_value());
  expect_pixel(image, 0, {1.2f, 1.0f, 0.8f, 1}, "under the light");
  // s = 0.5 * (0.5 + 0) = 0.25; D = 0.5: n = exp(-0.25 / 0.125) = e^-2.
  const float n = std::exp(-2.0f), gain = std::exp2(n);
  expect_pixel(image, 1, {0.5f * gain * (1 + 0.2f * n), 0.5f * gain, 0.5f * gain * (1 - 0.2f * n), 1}, "away");

  // With a viewport of the frame's right half, the output's one pixel sits at u = 0.75.
  RgbaImage region = filled(1, 1, {0.5f, 0.5f, 0.5f, 1});
  const std::vector<float> one_depth{0};
  // The viewport is x, y, width and height in fractions of the frame, so the pixel's centre maps
  // to 0.5 + 0.5 * 0.5 = 0.75. The result must equal the right pixel of the full frame, or a
  // zoomed view would show different light.
  ASSERT_TRUE(apply_depth_relight(region, one_depth, nullptr, std::array<float, 4>{0.5f, 0, 0.5f, 1}, p, nullptr)
                  .has_value());
  expect_pixel(region, 0, {0.5f * gain * (1 + 0.2f * n), 0.5f * gain, 0.5f * gain * (1 - 0.2f * n), 1}, "viewport");

  // The mask mixes the relit colour in.
  image = filled(2, 1, {0.5f, 0.5f, 0.5f, 1});
  p.light_position = {0.25f, 0.5f, 0};
  // Half weight lands midway between the original 0.5 and the relit 1.2, 1.0 and 0.8.
  const std::vector<float> mask{0.5f, 0};
  ASSERT_TRUE(apply_depth_relight(image, depth, &mask, std::nullopt, p, nullptr).has_value());
  expect_pixel(image, 0, {0.85f, 0.75f, 0.65f, 1}, "half mask");
  expect_pixel(image, 1, {0.5f, 0.5f, 0.5f, 1}, "no mask");

  DepthRelightParams wide = p;
  wide.radius = 3;
  const std::vector<float> nan_depth{nan, 0};
  const std::vector<float> nan_mask{nan, 0};
  const CancelToken token = cancelled_token();
  // The viewport row starts at 0.6 and is 0.5 wide, so it would end at 1.1, beyond the frame's
  // right edge.
  expect_refusals({
      {"viewport", apply_depth_relight(image, depth, nullptr, std::array<float, 4>{0.6f, 0, 0.5f, 1}, p, nullptr),
       "depth relight viewport is invalid"},
      {"depth size", apply_depth_relight(image, one_depth, nullptr, std::nullopt, p, nullptr),
       "depth map dimensions do not match the image"},
      {"depth NaN", apply_depth_relight(image, nan_depth, nullptr, std::nullopt, p, nullptr),
       "depth map contains non-finite values"},
      {"radius", apply_depth_relight(image, depth, nullptr, std::nullopt, wide, nullptr),
       "depth relight parameters are invalid"},
      {"mask", apply_depth_relight(image, depth, &nan_mask, std::nullopt, p, nullptr),
       "depth relight mask dimensions or values are invalid"},
      {"cancelled", apply_depth_relight(image, depth, nullptr, std::nullopt, p, &token), "depth relight cancelled"},
  });
}

// A whole render with a sky and a patch over real files written here.
TEST(RegionOperationsRender, SkyThenPatchOverTheRenderedImage) {
  namespace fs = std::filesystem;
  namespace ops = editing::operations;
  // The process id keeps test processes that run at the same time out of each other's files.
  const fs::path dir = fs::temp_directory_path() / ("render-regions-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  // The temporary stream is destroyed at the end of its statement, so the bytes are flushed before
  // the hash is returned for use as a blob.
  auto write = [&](const std::string& name, const std::string& bytes) {
    std::ofstream(dir / name, std::ios::binary) << bytes;
    return platform::sha256_hex(bytes);
  };
  // The explicit length of 3 matters: these colours contain zero bytes, at which a C string would
  // end.
  auto ppm = [](std::array<char, 3> rgb) {
    std::string out = "P6\n4 2\n255\n";
    for (int i = 0; i < 8; ++i) out.append(rgb.data(), 3);
    return out;
  };
  editing::ZevirEditDocument document;
  document.version = 1, document.rapid_build = "test", document.revision = 1;
  document.source.path.text = (dir / "photo.ppm").string();
  document.source.source_blob = write("photo.ppm", ppm({0, 0, 0}));
  document.source.width = 4, document.source.height = 2;
  document.source.input_stage = editing::PixelStage::display_rgb;
  // The upper half of the frame is sky.
  editing::ZevirMaskRef top;
  top.mask_blob = write("top.pgm", "P5\n4 2\n255\n" + std::string(4, char(255)) + std::string(4, char(0)));
  top.mask_path = editing::RecordedPath{(dir / "top.pgm").string()};
  top.width = 4, top.height = 2;
  // The identity as two rows of an affine matrix: the mask lies on the frame unshifted and
  // unscaled.
  top.transform = {1, 0, 0, 0, 1, 0};
  ops::SkyReplacement sky;
  sky.sky_blob = write("sky.ppm", ppm({char(255), 0, 0}));
  sky.sky_path = editing::RecordedPath{(dir / "sky.ppm").string()};
  sky.mask = top;
  sky.mask.source_blob = document.source.source_blob;
  // With the horizon on the bottom edge, only the mask limits the sky to the upper row.
  sky.horizon = 1, sky.scale = 1;
  // Then a blue patch over the left half at half strength.
  ops::GeneratedPatch patch;
  patch.patch_blob = write("patch.ppm", ppm({0, 0, char(255)}));
  patch.patch_path = editing::RecordedPath{(dir / "patch.ppm").string()};
  // Only 2 x 1 for a 4 x 2 frame, so it has to be scaled up. The checks below read columns 0 and
  // 3, away from the edge where the enlarged mask changes.
  patch.mask_blob = write("left.pgm", "P5\n2 1\n255\n" + std::string(1, char(255)) + std::string(1, char(0)));
  patch.mask_path = editing::RecordedPath{(dir / "left.pgm").string()};
  patch.strength = 0.5f;
  patch.prompt = "blue";
  patch.model_profile = "default";
  // The order is part of the result: with the patch first, the sky would cover it and the top left
  // pixel would come out red without any blue.
  document.operations = {sky, patch};
  RapidPreviewOptions options;
  options.request_id = platform::Uuid::random_v4();
  options.revision = 1;
  options.width = 4, options.height = 2;
  options.quality = ZevirPreviewQuality::Full;
  RapidEngineRenderer renderer(nullptr, {dir});
  auto output = renderer.render_document(document, options, {});
  // Done before the assertions, because a failed ASSERT returns at once and would leave the
  // directory behind.
  fs::remove_all(dir);
  ASSERT_TRUE(output.has_value()) << output.error().message();
  ASSERT_TRUE(output->linear_pixels.has_value());
  const auto& px = output->linear_pixels->pixels;
  auto at = [&](int x, int y, int c) { return px[(y * 4 + x) * 4 + c]; };
  // The source files hold only 0 and 255, which stay 0 and 1 when display values are made linear.
  // The halves therefore come from the patch strength of 0.5 alone.
  EXPECT_NEAR(at(3, 0, 0), 1.0f, 0.02f);  // sky, right of the patch
  EXPECT_NEAR(at(3, 1, 0), 0.0f, 0.02f);  // ground stays
  EXPECT_NEAR(at(0, 0, 0), 0.5f, 0.02f);  // sky half covered by the patch
  EXPECT_NEAR(at(0, 0, 2), 0.5f, 0.02f);
  EXPECT_NEAR(at(0, 1, 2), 0.5f, 0.02f);
  EXPECT_NEAR(at(3, 1, 2), 0.0f, 0.02f);
}

}  // namespace
}  // namespace ambrisa::render

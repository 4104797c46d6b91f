/*
 * Checks which edits change the cache key of a prepared source image, the stage that runs before
 * the GPU work. Most tests build two keys through KeyFixture that differ in one respect and
 * compare them: equal keys mean the prepared image can be reused, different keys mean it must be
 * made again. A contribution can depend on image size, quality, or other operations in the list.
 * The last test renders a real image twice and reads the trace output to see that the second
 * render reuses the first one's work.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>

#include "ambrisa/platform/sha256.hpp"
#include "ambrisa/render/prepared_source_key.hpp"
#include "ambrisa/render/rapid_renderer.hpp"

namespace ambrisa::render {
namespace {

namespace fs = std::filesystem;
namespace ops = editing::operations;

// The source and its validation record carry the same path and content hash, so they agree until a
// test changes one of them.
struct KeyFixture {
  RenderSource source{"/library/photo.jpg", std::string(64, 'a'), {}, {}, {}, {}, editing::PixelStage::display_rgb};
  SourceValidationKey validation{std::string(64, 'a'), {"/library/photo.jpg", 100, 7}, {}, {}};

  // A failure is reported here and a default fingerprint is returned, so the test goes on. Two
  // failed keys would then compare equal, but the failure has already been counted.
  Fingerprint key(std::vector<editing::ZevirOperation> operations, std::uint32_t w = 2048, std::uint32_t h = 1365,
                  ZevirPreviewQuality quality = ZevirPreviewQuality::Refined,
                  std::optional<PreviewRoi> region = std::nullopt) const {
    auto made = prepared_source_cache_key({&source, &validation, quality, w, h, region, &operations});
    EXPECT_TRUE(made.has_value()) << made.error().message();
    return made.value_or(Fingerprint{});
  }
};

ops::Global global_at(float kelvin, float exposure = 0) {
  ops::Global global;
  global.adjustment.temperature_kelvin = kelvin;
  global.adjustment.exposure_ev = exposure;
  return global;
}

TEST(PreparedSourceKey, GpuSideOperationsDoNotCount) {
  KeyFixture f;
  ops::Hsl hsl{10, 20, 30};
  // The second key changes temperature, exposure and HSL together, and the third has no operations
  // at all; none of this may alter the key.
  const auto plain = f.key({global_at(5000, 1), ops::Curve{}, hsl});
  EXPECT_EQ(plain, f.key({global_at(6500, -2), ops::Curve{}, ops::Hsl{}}));
  EXPECT_EQ(plain, f.key({}));
  // The quality, the size and every value of the region count.
  EXPECT_NE(plain, f.key({}, 2048, 1365, ZevirPreviewQuality::Interactive));
  EXPECT_NE(plain, f.key({}, 2048, 1366));
  EXPECT_NE(f.key({}, 64, 64, ZevirPreviewQuality::Refined, PreviewRoi{0, 0, 64, 64}),
            f.key({}, 64, 64, ZevirPreviewQuality::Refined, PreviewRoi{0, 1, 64, 64}));
  // A changed stamp changes the key even when the content hash is the same.
  KeyFixture touched;
  // The fixture's stamp is 7, so 8 is the only difference between the two keys.
  touched.validation.source.modified = 8;
  EXPECT_NE(plain, touched.key({}));
}

// With a camera profile, the temperature used is that of the first Global operation. Later ones do
// not matter, and with none present 5600 is used, so leaving it out equals writing 5600.
TEST(PreparedSourceKey, CameraProfileBringsTheFirstTemperature) {
  KeyFixture f;
  ops::CameraProfile camera;
  camera.profile.profile_id = "cam";
  EXPECT_NE(f.key({global_at(5000), camera}), f.key({global_at(6000), camera}));
  EXPECT_EQ(f.key({global_at(5000), camera, global_at(7000)}), f.key({global_at(5000), camera, global_at(3000)}));
  EXPECT_EQ(f.key({camera}), f.key({global_at(5600), camera}));
  EXPECT_EQ(f.key({global_at(5000)}), f.key({global_at(6000)}));  // without a profile the temperature is left out
}

TEST(PreparedSourceKey, ConditionalContributions) {
  KeyFixture f;
  ops::ContrastEqualizer contrast;
  contrast.params.luma_scales = {1, 1, 1, 1, 1};
  ops::ContrastEqualizer other = contrast;
  other.params.luma_scales[0] = 2;
  EXPECT_EQ(f.key({contrast}, 4000, 3000), f.key({other}, 4000, 3000));  // 12,000,000 is not large
  // 4001 * 3000 = 12,003,000 pixels is over the limit, so the equalizer now belongs to the
  // prepared image and its scales count.
  EXPECT_NE(f.key({contrast}, 4001, 3000), f.key({other}, 4001, 3000));

  ops::ToneEqualizer tone;
  // A blur radius of 64 is the last one that keeps the tone equalizer out of the key; at 65 its
  // bands count.
  tone.params.mask_blur_radius = 64;
  ops::ToneEqualizer tone_banded = tone;
  tone_banded.params.bands[0] = 1;
  EXPECT_EQ(f.key({tone}), f.key({tone_banded}));
  tone.params.mask_blur_radius = tone_banded.params.mask_blur_radius = 65;
  EXPECT_NE(f.key({tone}), f.key({tone_banded}));

  ops::ColorCalibration calibration;
  ops::ColorCalibration calibration_mixed = calibration;
  calibration_mixed.params.strength = 0.25f;
  // Back to a small radius. The pairs below show that calibration counts only together with a tone
  // equalizer, and then in Refined quality but not in Interactive.
  tone.params.mask_blur_radius = 8;
  EXPECT_EQ(f.key({calibration}), f.key({calibration_mixed}));
  EXPECT_NE(f.key({calibration, tone}), f.key({calibration_mixed, tone}));
  EXPECT_EQ(f.key({calibration, tone}, 2048, 1365, ZevirPreviewQuality::Interactive),
            f.key({calibration_mixed, tone}, 2048, 1365, ZevirPreviewQuality::Interactive));

  ops::Detail sharpened;
  sharpened.sharpening = 40;
  sharpened.super_resolution = 0.5f;
  // With strength 0 the super-resolution has no effect, so the whole Detail operation adds
  // nothing, sharpening included.
  sharpened.super_resolution_strength = 0;
  EXPECT_EQ(f.key({sharpened}), f.key({}));
  ops::Detail enlarged = sharpened;
  enlarged.super_resolution_strength = 0.5f;
  ops::Detail enlarged_sharper = enlarged;
  enlarged_sharper.sharpening = 80;
  EXPECT_NE(f.key({enlarged}), f.key({}));
  EXPECT_EQ(f.key({enlarged}), f.key({enlarged_sharper}));  // only the two super-resolution values

  ops::LensCorrection vignette_only;
  // A vignette alone does not move pixels and stays out of the key, even when a distortion brings
  // the operation in.
  vignette_only.vignette = 30;
  EXPECT_EQ(f.key({vignette_only}), f.key({}));
  ops::LensCorrection distorted;
  distorted.distortion = -0.1f;
  ops::LensCorrection distorted_vignette = distorted;
  distorted_vignette.vignette = 30;
  EXPECT_NE(f.key({distorted}), f.key({}));
  EXPECT_EQ(f.key({distorted}), f.key({distorted_vignette}));

  ops::Geometry geometry;
  ops::Geometry turned;
  turned.rotation_degrees = 90;
  EXPECT_NE(f.key({geometry}), f.key({turned}));
}

// The two renders differ only in exposure, 0 against 1, and share one renderer, which holds the
// prepared image between them.
TEST(PreparedSourceKey, ARenderMovedOnAGpuSliderReusesThePreparedSource) {
  const fs::path source = fs::path(AMBRISA_RENDER_FIXTURES) / "gradient.png";
  std::ifstream in(source, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  editing::ZevirEditDocument document;
  document.version = 1;
  document.rapid_build = "test";
  document.revision = 1;
  document.source.path.text = source.string();
  // The hash is taken from the real file bytes, so the document describes the image on disk.
  document.source.source_blob = platform::sha256_hex(bytes);
  document.source.width = 64;
  document.source.height = 48;
  document.source.input_stage = editing::PixelStage::display_rgb;
  ops::Geometry turned;
  turned.rotation_degrees = 90;
  RapidPreviewOptions options;
  options.revision = 1;
  // The 64 by 48 image becomes 48 by 64 after the 90 degree turn, and 24 by 32 is half of that.
  options.width = 24;
  options.height = 32;
  options.quality = ZevirPreviewQuality::Refined;
  options.linear_output = true;

  RapidEngineRenderer renderer(nullptr, {AMBRISA_RENDER_FIXTURES});
  ::setenv("AMBRISA_PREVIEW_TRACE_TIMINGS", "", 1);
  ::testing::internal::CaptureStderr();
  document.operations = {turned, global_at(5600, 0)};
  auto first = renderer.render_document(document, options, {});
  document.operations = {turned, global_at(5600, 1)};
  auto second = renderer.render_document(document, options, {});
  // Capture and environment variable are restored before the first assertion, since a failed one
  // returns at once and would leave both set for later tests.
  std::string lines = ::testing::internal::GetCapturedStderr();
  ::unsetenv("AMBRISA_PREVIEW_TRACE_TIMINGS");
  ASSERT_TRUE(first.has_value()) << first.error().message();
  ASSERT_TRUE(second.has_value()) << second.error().message();
  EXPECT_EQ(second->width, 24u);
  EXPECT_EQ(second->height, 32u);
  // One source stage only: the second render starts from the prepared image.
  EXPECT_EQ(lines.find("stage=source quality"), lines.rfind("stage=source quality")) << lines;
  EXPECT_NE(lines.find("stage=prepared-source quality=Refined cached=true"), std::string::npos) << lines;
  // One stop brighter: the exposure still applies on the shared image.
  const auto& a = first->linear_pixels->pixels;
  const auto& b = second->linear_pixels->pixels;
  ASSERT_EQ(a.size(), b.size());
  std::size_t brighter = 0;
  for (std::size_t i = 0; i < a.size(); i += 4) brighter += b[i + 1] > a[i + 1];
  // The loop looks at one channel per pixel, four values apart, so size / 8 means that more than
  // half of the pixels must be brighter.
  EXPECT_GT(brighter, a.size() / 8);
}

}  // namespace
}  // namespace ambrisa::render

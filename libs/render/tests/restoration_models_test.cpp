/*
 * Tests super-resolution and RAW denoising with stand-alone session classes in place of real
 * models, from the planning of the factor to a full render. A plan fixes the factor and the input
 * size, the session answers at the enlarged size, and masked_blend mixes that answer with the
 * conventional resize. The direct tests call these steps with flat images, so one pixel tells the
 * result. The fixture then writes a small PPM and sends it through the renderer to check which
 * error or frame comes out.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <fstream>

#include "ambrisa/platform/sha256.hpp"
#include "ambrisa/render/rapid_renderer.hpp"
#include "ambrisa/render/restoration_models.hpp"
#include "raw_denoise_test_profile.hpp"

namespace ambrisa::render {
namespace {

namespace fs = std::filesystem;
namespace ops = editing::operations;

// Fills colour and alpha with one value, then sets each fourth float back to 1 so that the image
// is opaque. The size is computed in std::size_t because the first factor has that type.
RgbaImage flat_image(std::uint32_t w, std::uint32_t h, float value) {
  RgbaImage image{w, h, std::vector<float>(std::size_t{w} * h * 4, value)};
  for (std::size_t i = 3; i < image.pixels.size(); i += 4) image.pixels[i] = 1;
  return image;
}

// Strength decides whether a model is needed: at 0 the enlargement is a plain resize, above 0 a
// session has to be present.
editing::ZevirEditDocument with_detail(float super_resolution, float strength) {
  editing::ZevirEditDocument document;
  ops::Detail detail;
  detail.super_resolution = super_resolution;
  detail.super_resolution_strength = strength;
  document.operations = {detail};
  return document;
}

// A model that answers every pixel with one value (or a wrong size).
class FixedModel final : public SuperResolutionSession {
 public:
  // short_by makes the answer that many pixels too narrow, to provoke the size check. display
  // tells the caller to hand over sRGB values instead of linear ones.
  explicit FixedModel(float value, bool display = false, std::uint32_t short_by = 0)
      : value_(value), display_(display), short_by_(short_by) {}
  bool takes_display_referred() const override { return display_; }
  std::expected<RgbaImage, std::string> upscale(const RgbaImage& image, std::uint32_t factor,
                                                const CancelToken*) override {
    // Keeps the first value the model was given, so a test can check the encoding of its input; -1
    // marks an empty image.
    seen = image.pixels.empty() ? -1 : image.pixels[0];
    return flat_image(image.width * factor - short_by_, image.height * factor, value_);
  }
  float seen = 0;

 private:
  float value_;
  bool display_;
  std::uint32_t short_by_;
};

TEST(SuperResolution, FactorBoundAndRefusals) {
  using Q = ZevirPreviewQuality;
  struct Case {
    float level;
    std::uint32_t w, h;
    Q quality;
    std::uint32_t factor, in_w, in_h;  // factor 0: refused
  };
  // Levels up to 50 mean factor 2 and higher ones 4. Full refuses more than 25 megapixels: 6000 x
  // 4200 is 25.2 million, while 5000 x 5000 is exactly at the limit and passes. Refined and
  // Interactive shrink the longer side to 2048 instead, so 4200 * 2048 / 6000 = 1433.6 rounds to
  // 1434. A source already 2048 wide is left alone.
  const Case cases[] = {
      {50, 100, 80, Q::Full, 2, 100, 80},        {50.5f, 100, 80, Q::Full, 4, 100, 80},
      {10, 6000, 4200, Q::Refined, 2, 2048, 1434}, {10, 6000, 4200, Q::Interactive, 2, 2048, 1434},
      {10, 6000, 4200, Q::Full, 0, 0, 0},         {10, 5000, 5000, Q::Full, 2, 5000, 5000},
      {10, 2048, 100, Q::Refined, 2, 2048, 100},
  };
  for (const auto& c : cases) {
    auto plan = plan_super_resolution(with_detail(c.level, 0), c.w, c.h, c.quality, false);
    if (c.factor == 0) {
      ASSERT_FALSE(plan.has_value());
      EXPECT_EQ(plan.error().message(),
                "rapid preview failed: full AI super-resolution is limited to 25 megapixels; use an interactive "
                "preview or a bounded source");
      continue;
    }
    ASSERT_TRUE(plan.has_value()) << plan.error().message();
    // Two layers with different meanings: the outer one fails when the request is refused, the
    // inner one is empty when there is no enlargement to do.
    ASSERT_TRUE(plan->has_value());
    EXPECT_EQ((*plan)->factor, c.factor) << c.level;
    EXPECT_EQ((*plan)->input_width, c.in_w) << c.w;
    EXPECT_EQ((*plan)->input_height, c.in_h) << c.h;
  }
  // No super-resolution at 0; model strength needs a session.
  auto none = plan_super_resolution(with_detail(0, 1), 10, 10, Q::Full, false);
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
  auto missing = plan_super_resolution(with_detail(20, 0.5f), 10, 10, Q::Full, false);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "rapid preview failed: AI super-resolution model is not installed or connected");
  EXPECT_TRUE(plan_super_resolution(with_detail(20, 0.5f), 10, 10, Q::Full, true).has_value());
}

TEST(SuperResolution, ModelResultBlendsOverTheConventionalResize) {
  auto document = with_detail(30, 0.25f);
  // Without a mask: AI * 0.25 + conventional * 0.75 (a flat 0.2 image stays 0.2).
  FixedModel model(0.6f);
  auto out = apply_super_resolution(flat_image(3, 2, 0.2f), {&document, ZevirPreviewQuality::Full, &model, nullptr, {}});
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_EQ(out->width, 6u);
  EXPECT_EQ(out->height, 4u);
  // In numbers: 0.15 + 0.15 = 0.3.
  EXPECT_NEAR(out->pixels[0], 0.6f * 0.25f + 0.2f * 0.75f, 1e-5f);
  EXPECT_NEAR(out->pixels[3], 1.0f, 1e-5f);
  // A protection mask of 1 keeps the conventional pixels; 0.5 halves the amount.
  std::vector<float> protection{1, 1, 1, 0.5f, 0.5f, 0.5f};
  auto kept = apply_super_resolution(flat_image(3, 2, 0.2f),
                                     {&document, ZevirPreviewQuality::Full, &model, &protection, {}});
  ASSERT_TRUE(kept.has_value()) << kept.error().message();
  EXPECT_NEAR(kept->pixels[0], 0.2f, 1e-5f);
  const std::size_t last = kept->pixels.size() - 4;
  // Protection 0.5 leaves 0.25 * (1 - 0.5) = 0.125 for the model, so the pixel is 0.075 + 0.175 =
  // 0.25.
  EXPECT_NEAR(kept->pixels[last], 0.6f * 0.125f + 0.2f * 0.875f, 1e-5f);
  // A display-referred model sees sRGB values and its answer is decoded back.
  auto full = with_detail(30, 1);
  FixedModel display(0.5f, true);
  auto decoded = apply_super_resolution(flat_image(2, 2, 0.2f), {&full, ZevirPreviewQuality::Full, &display, nullptr, {}});
  ASSERT_TRUE(decoded.has_value());
  // Linear 0.2 is about 0.48 in sRGB, and the model's 0.5 comes back as about 0.21, so a missing
  // conversion on either side would show.
  EXPECT_NEAR(display.seen, 1.055f * std::pow(0.2f, 1 / 2.4f) - 0.055f, 1e-5f);
  EXPECT_NEAR(decoded->pixels[0], std::pow((0.5f + 0.055f) / 1.055f, 2.4f), 1e-5f);
  // A model answering at another size is refused.
  FixedModel narrow(0.5f, false, 1);
  auto wrong = apply_super_resolution(flat_image(2, 2, 0.2f), {&full, ZevirPreviewQuality::Full, &narrow, nullptr, {}});
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().message(),
            "rapid preview failed: super-resolution output dimensions do not match the selected factor");
  // Without model strength the conventional resize is the result.
  auto plain = with_detail(30, 0);
  // A null session is allowed here because strength 0 does not use it.
  auto resized = apply_super_resolution(flat_image(2, 2, 0.3f), {&plain, ZevirPreviewQuality::Full, nullptr, nullptr, {}});
  ASSERT_TRUE(resized.has_value());
  EXPECT_EQ(resized->width, 4u);
  EXPECT_NEAR(resized->pixels[0], 0.3f, 1e-5f);
}

TEST(MaskedBlend, WeightsAndRefusals) {
  std::vector<float> image{1, 1, 1, 1, 1, 1, 1, 1};
  const std::vector<float> other{0, 0, 0, 0, 0, 0, 0, 0};
  const std::vector<float> mask{0.25f, 7};  // the second value clamps to 1
  ASSERT_TRUE(masked_blend(image, other, &mask, 0.8f, nullptr).has_value());
  // The first argument is changed in place and keeps the share (1 - mask) * strength; the rest
  // comes from the second. Here that is 0.75 * 0.8 = 0.6 of 1 plus 0.4 of 0. A mask of 1 therefore
  // leaves just the other image.
  EXPECT_NEAR(image[0], 0.75f * 0.8f, 1e-6f);
  EXPECT_NEAR(image[3], 0.75f * 0.8f, 1e-6f);  // alpha too
  EXPECT_NEAR(image[4], 0.0f, 1e-6f);
  std::vector<float> short_mask{1};
  std::vector<float> three{1, 1, 1};
  // One mask value is needed per pixel, so one value for two pixels is refused. The next checks
  // refuse a strength above 1, a strength that is not a number, and a buffer that is no whole
  // number of four-channel pixels.
  EXPECT_EQ(masked_blend(image, other, &short_mask, 1, nullptr).error().kind, RapidErrorKind::InvalidMask);
  EXPECT_EQ(masked_blend(image, other, nullptr, 1.5f, nullptr).error().kind, RapidErrorKind::InvalidMask);
  EXPECT_EQ(masked_blend(image, other, nullptr, NAN, nullptr).error().kind, RapidErrorKind::InvalidMask);
  EXPECT_EQ(masked_blend(three, three, nullptr, 1, nullptr).error().kind, RapidErrorKind::InvalidMask);
  CancelToken token;
  token.cancel();
  EXPECT_EQ(masked_blend(image, other, nullptr, 1, &token).error().kind, RapidErrorKind::Cancelled);
}

TEST(MaskedBlend, MaskResampledAtPixelCentres) {
  // 2 x 1 -> 4 x 1: centres at source x -0.25, 0.25, 0.75, 1.25.
  const std::vector<float> mask{0, 1};
  auto out = resample_mask_bilinear(&mask, 2, 1, 4, 1, nullptr);
  ASSERT_TRUE(out.has_value());
  ASSERT_TRUE(out->has_value());
  // Position x reads (x + 0.5) * 2 / 4 - 0.5. Positions outside the two centres are held at the
  // end values, which gives 0 and 1 at the borders.
  const std::vector<float> expected{0, 0.25f, 0.75f, 1};
  for (int i = 0; i < 4; ++i) EXPECT_NEAR((**out)[i], expected[i], 1e-6f) << i;
  // No mask is a valid input and gives an empty optional, not an error. A mask whose length does
  // not fit its stated size, or a target width of 0, is an error.
  EXPECT_FALSE(resample_mask_bilinear(nullptr, 2, 1, 4, 1, nullptr)->has_value());
  EXPECT_EQ(resample_mask_bilinear(&mask, 3, 1, 4, 1, nullptr).error().kind, RapidErrorKind::InvalidMask);
  EXPECT_EQ(resample_mask_bilinear(&mask, 2, 1, 0, 1, nullptr).error().kind, RapidErrorKind::InvalidMask);
}

class NoDenoise final : public RawDenoiseSession {
 public:
  // Fails with a text that no test expects, so an error with another text shows that the render
  // was refused before inference.
  std::expected<RawDenoiseOutput, std::string> infer(const RawDenoiseInput&, const CancelToken*) override {
    return std::unexpected(std::string("not expected"));
  }
};

// Renders through the renderer on a real PPM written here.
class RestorationRenderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep tests that run at the same time out of each other's
    // directory.
    dir_ = fs::temp_directory_path() / ("render-restoration-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
    source_ = dir_ / "photo.ppm";
    std::ofstream out(source_, std::ios::binary);
    // A binary PPM: width, height and the largest value, then 8 * 6 * 3 = 144 bytes of the same
    // grey. The stream closes when SetUp returns, so the file is complete before a test hashes it.
    out << "P6\n8 6\n255\n" << std::string(8 * 6 * 3, char(120));
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Hashes the file as it is now, so it can be called only after SetUp has written it.
  editing::ZevirEditDocument document(editing::PixelStage stage) const {
    editing::ZevirEditDocument d;
    d.version = 1;
    d.rapid_build = "test";
    d.revision = 1;
    d.source.path.text = source_.string();
    std::ifstream in(source_, std::ios::binary);
    d.source.source_blob = platform::sha256_hex(std::string(std::istreambuf_iterator<char>(in), {}));
    d.source.width = 8;
    d.source.height = 6;
    d.source.input_stage = stage;
    return d;
  }
  static RapidPreviewOptions options(std::uint32_t w, std::uint32_t h) {
    RapidPreviewOptions o;
    o.request_id = platform::Uuid::random_v4();
    o.revision = 1;
    o.width = w, o.height = h;
    // Full quality, because the last test reads the linear pixels.
    o.quality = ZevirPreviewQuality::Full;
    return o;
  }
  static editing::ZevirRawDenoiseProfile profile(float strength) { return testing::raw_denoise_test_profile(strength); }

  fs::path dir_, source_;
};

TEST_F(RestorationRenderTest, RawDenoiseNeedsItsModelAndAMosaic) {
  auto doc = document(editing::PixelStage::display_rgb);
  doc.operations = {ops::RawDenoise{profile(0.7f)}};
  // Has no restoration models. The missing model is reported first, although this source is not a
  // mosaic either; the second renderer has a model and so reaches the mosaic check.
  RapidEngineRenderer bare(nullptr, {dir_});
  auto refused = bare.render_document(doc, options(8, 6), {});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "rapid preview failed: RAW denoise model is not installed or connected");
  // With a model, a source that is no RAW mosaic is refused by its own sentence.
  RapidEngineRenderer connected(nullptr, {dir_}, nullptr, RestorationModels{std::make_shared<NoDenoise>(), nullptr});
  auto linear = connected.render_document(doc, options(8, 6), {});
  ASSERT_FALSE(linear.has_value());
  EXPECT_EQ(linear.error().message(), "rapid preview failed: RAW denoise requires a RAW mosaic source");
  // Strength 0 is as if the operation were absent: the last one counts.
  doc.operations = {ops::RawDenoise{profile(0.7f)}, ops::RawDenoise{profile(0)}};
  auto rendered = bare.render_document(doc, options(8, 6), {});
  EXPECT_TRUE(rendered.has_value()) << rendered.error().message();
}

TEST_F(RestorationRenderTest, SuperResolutionEnlargesTheFrame) {
  auto doc = document(editing::PixelStage::display_rgb);
  ops::Detail detail;
  detail.super_resolution = 40;  // factor 2
  detail.super_resolution_strength = 0;
  doc.operations = {detail};
  RapidEngineRenderer renderer(nullptr, {dir_});
  // The conventional resize makes a 16 x 12 frame: a region inside it holds.
  auto o = options(8, 6);
  // Starts at (8, 6) and ends at (16, 12), so it lies entirely outside the 8 x 6 source and fits
  // only the enlarged frame.
  o.roi = PreviewRoi{8, 6, 8, 6};
  auto enlarged = renderer.render_document(doc, o, {});
  ASSERT_TRUE(enlarged.has_value()) << enlarged.error().message();
  EXPECT_EQ(enlarged->width, 8u);
  // Model strength without a model is refused, not rendered without the step.
  std::get<ops::Detail>(doc.operations[0]).super_resolution_strength = 0.5f;
  auto refused = renderer.render_document(doc, options(8, 6), {});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "rapid preview failed: AI super-resolution model is not installed or connected");
  // Given a model, the render uses it.
  RapidEngineRenderer connected(nullptr, {dir_}, nullptr, RestorationModels{nullptr, std::make_shared<FixedModel>(0.5f)});
  std::get<ops::Detail>(doc.operations[0]).super_resolution_strength = 1;
  // The box has the enlarged size, so the model's pixels are not scaled down again.
  auto modelled = connected.render_document(doc, options(16, 12), {});
  ASSERT_TRUE(modelled.has_value()) << modelled.error().message();
  ASSERT_TRUE(modelled->linear_pixels.has_value());
  // The grey of 120 is about 0.19 in linear light, so 0.5 within 0.02 can come only from the
  // model.
  EXPECT_NEAR(modelled->linear_pixels->pixels[0], 0.5f, 0.02f);
}

}  // namespace
}  // namespace ambrisa::render

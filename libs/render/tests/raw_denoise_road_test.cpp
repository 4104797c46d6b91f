#include "ambrisa/render/raw_denoise_road.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include "ambrisa/platform/sha256.hpp"
#include "ambrisa/render/rapid_renderer.hpp"
#include "raw_denoise_test_profile.hpp"

namespace ambrisa::render {
namespace {

namespace fs = std::filesystem;
namespace ops = editing::operations;
using Q = ZevirPreviewQuality;

editing::ZevirRawDenoiseProfile profile(float strength) { return testing::raw_denoise_test_profile(strength); }

// A stand-in model: remembers its input and answers with the RGB it is
// given, or computes it from the input.
class StandInDenoise final : public RawDenoiseSession {
 public:
  using Answer = std::function<std::expected<RawDenoiseOutput, std::string>(const RawDenoiseInput&)>;
  explicit StandInDenoise(Answer answer) : answer_(std::move(answer)) {}
  std::expected<RawDenoiseOutput, std::string> infer(const RawDenoiseInput& input, const CancelToken*) override {
    seen = input;
    ++calls;
    return answer_(input);
  }
  RawDenoiseInput seen;
  int calls = 0;

 private:
  Answer answer_;
};

RgbaImage flat(std::uint32_t w, std::uint32_t h, std::array<float, 4> rgba) {
  RgbaImage image{w, h, {}};
  for (std::size_t i = 0; i < std::size_t{w} * h; ++i) image.pixels.insert(image.pixels.end(), rgba.begin(), rgba.end());
  return image;
}

// A 4 x 4 RGGB sensor, black 10 and white 110 on every plane.
RawMosaic small_mosaic() {
  RawMosaic m;
  m.width = m.height = 4;
  m.active_width = m.active_height = 4;
  m.cfa_planes = {0, 1, 2, 3};
  m.black_levels = {10, 10, 10, 10};
  m.white_levels = {110, 110, 110, 110};
  m.white_balance = {2, 1, 1.5f, 1};
  m.samples = {10, 30, 60, 40,  //
               50, 70, 20, 90,  //
               5,  35, 210, 45,  //
               55, 75, 25, 110};
  return m;
}

TEST(RawDenoisePlanes, BayerSamplesGoToTheirPlanesScaledAndClamped) {
  auto planes = pack_bayer_planes(small_mosaic(), Q::Full, nullptr);
  ASSERT_TRUE(planes) << planes.error().message();
  ASSERT_EQ(planes->width, 2u);
  ASSERT_EQ(planes->height, 2u);
  // plane 0 (red) from even rows and columns, 1 from odd columns, 2 from odd
  // rows, 3 from both odd; 5 is below black, 210 above white.
  const std::vector<float> expected = {0, 0.5f, 0, 1,          //
                                       0.2f, 0.3f, 0.25f, 0.35f,  //
                                       0.4f, 0.1f, 0.45f, 0.15f,  //
                                       0.6f, 0.8f, 0.65f, 1};
  ASSERT_EQ(planes->planes.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_NEAR(planes->planes[i], expected[i], 1e-6f) << i;
}

TEST(RawDenoisePlanes, BoundedPerQualityByNearestSamples) {
  struct Case {
    std::uint32_t sensor_w, sensor_h;
    Q quality;
    std::uint32_t w, h;
  };
  const Case cases[] = {{1200, 800, Q::Interactive, 512, 341}, {1200, 800, Q::Refined, 600, 400},
                        {2400, 1600, Q::Refined, 1024, 683},   {2400, 1600, Q::Full, 1200, 800},
                        {800, 1200, Q::Interactive, 341, 512}};
  for (const auto& c : cases) {
    RawMosaic m;
    m.width = c.sensor_w, m.height = c.sensor_h;
    m.cfa_planes = {0, 1, 2, 3};
    m.white_levels = {1, 1, 1, 1};
    m.samples.assign(std::size_t{m.width} * m.height, 0.5f);
    auto planes = pack_bayer_planes(m, c.quality, nullptr);
    ASSERT_TRUE(planes);
    EXPECT_EQ(planes->width, c.w) << c.sensor_w << " " << int(c.quality);
    EXPECT_EQ(planes->height, c.h) << c.sensor_w << " " << int(c.quality);
    EXPECT_EQ(planes->planes.size(), std::size_t{c.w} * c.h * 4);
  }
  // Column j takes min(floor(j * w / w'), w - 1): 5 -> 3 takes 0, 1, 3.
  std::array<std::vector<float>, 4> planes;
  for (int p = 0; p < 4; ++p) planes[p] = {0 + 10.0f * p, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  auto out = resample_planes_nearest(planes, {5, 2}, {3, 1});
  EXPECT_EQ(out[0], (std::vector<float>{0, 1, 3}));
  EXPECT_EQ(out[3], (std::vector<float>{30, 1, 3}));
}

TEST(RawDenoisePlanes, LinearRgbBecomesBt2020Planes) {
  // Pure BT.709 red and a negative blue.
  const std::vector<float> rgba = {1, 0, 0, 1, 0, 0, -1, 1};
  auto planes = linear_rgb_to_model_planes(rgba, 2, 1, Q::Full);
  ASSERT_TRUE(planes);
  const std::vector<float> expected = {0.6274039f, 0, 0.0690973f, 0, 0.0163914f, 0};
  ASSERT_EQ(planes->planes.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_NEAR(planes->planes[i], expected[i], 1e-6f) << i;
  auto wrong = linear_rgb_to_model_planes(rgba, 3, 1, Q::Full);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(), "rapid preview failed: linear RAW RGB dimensions are invalid");
  auto bounded = linear_rgb_to_model_planes(flat(1000, 600, {0.5f, 0.5f, 0.5f, 1}).pixels, 1000, 600, Q::Interactive);
  ASSERT_TRUE(bounded);
  EXPECT_EQ(bounded->width, 512u);
  EXPECT_EQ(bounded->height, 307u);
}

TEST(RawDenoiseSize, FitSourceSizeNeverEnlargesBelowFull) {
  struct Case {
    ImageSize document, cut;
    Q quality;
    ImageSize expected;
  };
  const Case cases[] = {
      {{6000, 4000}, {512, 341}, Q::Interactive, {512, 341}},
      {{6000, 4000}, {3000, 2000}, Q::Full, {6000, 4000}},
      {{600, 400}, {3000, 2000}, Q::Refined, {600, 400}},  // not enlarged
      {{6000, 4000}, {1000, 1000}, Q::Refined, {1000, 667}},
      {{0, 4000}, {300, 200}, Q::Full, {300, 200}},  // a zero gives the cut
      {{600, 400}, {0, 200}, Q::Interactive, {1, 200}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fit_source_size(c.document, c.cut, c.quality), c.expected)
        << c.document.width << "x" << c.document.height << " " << c.cut.width << "x" << c.cut.height;
  }
  EXPECT_EQ(resize_denoise_baseline({1, 1, 1, 1}, {1, 1}, {0, 1}).error().message(),
            "rapid preview failed: RAW denoise blend dimensions must be positive");
  EXPECT_EQ(resize_denoise_baseline({1, 1, 1}, {1, 1}, {2, 1}).error().message(),
            "rapid preview failed: RAW denoise baseline dimensions are invalid");
}

TEST(RawDenoiseLevels, DenoisedMeansFollowTheBaseline) {
  // Two opaque pixels and a transparent one that is not counted.
  const std::vector<float> baseline = {0.4f, 0.2f, 0.0f, 1, 0.4f, 0.2f, 0.0f, 1, 9, 9, 9, 0};
  std::vector<float> denoised = {0.1f, 0.01f, 0.3f, 1, 0.3f, 0.01f, 0.5f, 1, 0.5f, 0.5f, 0.5f, 1};
  ASSERT_TRUE(match_denoise_levels(baseline, denoised));
  // red: means 0.4 / 0.2 -> x2; green 0.2 / 0.01 -> clamped to x4; blue:
  // the baseline mean is 0, so unchanged. The gain reaches every pixel.
  const std::vector<float> expected = {0.2f, 0.04f, 0.3f, 1, 0.6f, 0.04f, 0.5f, 1, 1.0f, 2.0f, 0.5f, 1};
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_NEAR(denoised[i], expected[i], 1e-6f) << i;

  struct Refusal {
    std::vector<float> baseline, denoised;
    const char* message;
  };
  const Refusal refusals[] = {
      {{1, 1, 1, 1}, {1, 1, 1}, "RAW denoise level matching inputs are invalid"},
      {{1, 1, 1, 1}, {1, NAN, 1, 1}, "RAW denoise level matching inputs are invalid"},
      {{1, 1, 1, 0}, {1, 1, 1, 1}, "RAW denoise level matching has no opaque pixels"},
  };
  for (auto r : refusals) {
    auto refused = match_denoise_levels(r.baseline, r.denoised);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), std::string("rapid preview failed: ") + r.message);
  }
}

// The road over a stand-in model and hand-made sources.
struct RoadFixture {
  editing::ZevirEditDocument document;
  std::expected<RawMosaic, RapidError> mosaic = small_mosaic();
  RgbaImage baseline = flat(2, 2, {0.4f, 0.2f, 0.2f, 1});
  RgbaImage conventional = flat(2, 1, {0.3f, 0.2f, 0.1f, 1});
  std::optional<ImageSize> baseline_asked;

  RawDenoiseRoad road(RawDenoiseSession* session, float strength, Q quality = Q::Interactive) {
    document.source.width = document.source.height = 4;
    RawDenoiseRoad r;
    r.document = &document;
    r.profile = profile(strength);
    r.quality = quality;
    r.session = session;
    r.mosaic = &mosaic;
    r.decode_conventional = [this] { return std::expected<RgbaImage, RapidError>(conventional); };
    r.decode_baseline_at_size = [this](ImageSize size) -> std::expected<RgbaImage, RapidError> {
      baseline_asked = size;
      return baseline;
    };
    return r;
  }
};

TEST(RawDenoiseRoad, BayerResultIsMatchedBlendedAndWhiteBalanced) {
  // The model answers 2 x 2 camera RGB: red 0.1 / 0.3 alternating, green
  // 0.2, blue 0.4.
  StandInDenoise model([](const RawDenoiseInput&) -> std::expected<RawDenoiseOutput, std::string> {
    return RawDenoiseOutput{2, 2, {0.1f, 0.2f, 0.4f, 0.3f, 0.2f, 0.4f, 0.1f, 0.2f, 0.4f, 0.3f, 0.2f, 0.4f}, false};
  });
  RoadFixture f;
  auto result = run_raw_denoise(f.road(&model, 0.5f));
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(model.seen.kind, RawDenoiseInputKind::BayerPlanes);
  EXPECT_EQ(model.seen.width, 2u);
  EXPECT_EQ(model.seen.planes.size(), 16u);
  // The request's profile is fitted to the variant: four noise channels.
  EXPECT_EQ(model.seen.profile.profile_id, "sensor");
  EXPECT_EQ(model.seen.profile.cfa_layout, editing::ZevirCfaLayout::bayer);
  EXPECT_EQ(model.seen.profile.noise_a, std::vector<float>(4, 0.001f));
  // The 4 x 4 document fits the 2 x 2 cut at Interactive.
  ASSERT_EQ(f.baseline_asked, (ImageSize{2, 2}));
  // Levels: red x2 (0.4 / 0.2), green x1, blue x0.5 -> (0.2|0.6, 0.2, 0.2);
  // half strength over the baseline (0.4, 0.2, 0.2) -> (0.3|0.5, 0.2, 0.2);
  // white balance 2, 1, 1.5 -> (0.6|1.0, 0.2, 0.3).
  const auto& px = result->image.pixels;
  ASSERT_EQ(px.size(), 16u);
  const float reds[4] = {0.6f, 1.0f, 0.6f, 1.0f};
  for (int p = 0; p < 4; ++p) {
    EXPECT_NEAR(px[p * 4], reds[p], 1e-5f) << p;
    EXPECT_NEAR(px[p * 4 + 1], 0.2f, 1e-5f) << p;
    EXPECT_NEAR(px[p * 4 + 2], 0.3f, 1e-5f) << p;
    EXPECT_NEAR(px[p * 4 + 3], 1.0f, 1e-6f) << p;
  }
  EXPECT_FALSE(result->camera_profile_applied);
}

TEST(RawDenoiseRoad, ActiveAreaIsCutFromTheModelOutput) {
  // Active area: the right half of the sensor, so the right column of the
  // 2 x 2 output (red 0.3 over 0.1) is kept, not the left one (red 0.2).
  StandInDenoise model([](const RawDenoiseInput&) -> std::expected<RawDenoiseOutput, std::string> {
    return RawDenoiseOutput{2, 2, {0.2f, 0.2f, 0.1f, 0.3f, 0.2f, 0.1f, 0.2f, 0.2f, 0.1f, 0.1f, 0.2f, 0.1f}, false};
  });
  RoadFixture f;
  f.mosaic->active_x = 2, f.mosaic->active_width = 2;
  f.mosaic->white_balance = {1, 1, 1, 1};
  f.baseline = flat(2, 2, {0.2f, 0.2f, 0.1f, 1});
  auto result = run_raw_denoise(f.road(&model, 1));
  ASSERT_TRUE(result) << result.error().message();
  // The 4 x 4 document scaled to the 1 x 2 cut's longer side.
  ASSERT_EQ(f.baseline_asked, (ImageSize{2, 2}));
  ASSERT_EQ(result->image.width, 2u);
  const float reds[4] = {0.3f, 0.3f, 0.1f, 0.1f};
  for (std::size_t p = 0; p < 4; ++p) {
    EXPECT_NEAR(result->image.pixels[p * 4], reds[p], 1e-5f) << p;
    EXPECT_NEAR(result->image.pixels[p * 4 + 1], 0.2f, 1e-5f) << p;
  }
}

TEST(RawDenoiseRoad, LinearVariantWhenTheMosaicIsNotBayer) {
  // The model echoes its BT.2020 planes: the way back gives the conventional
  // image, with the camera profile (a gain of 2 on every channel) applied
  // once before the model.
  StandInDenoise model([](const RawDenoiseInput& in) -> std::expected<RawDenoiseOutput, std::string> {
    const std::size_t n = std::size_t{in.width} * in.height;
    RawDenoiseOutput out{in.width, in.height, {}, true};
    for (std::size_t p = 0; p < n; ++p) {
      for (int c = 0; c < 3; ++c) out.rgb.push_back(in.planes[c * n + p]);
    }
    return out;
  });
  RoadFixture f;
  f.mosaic = std::unexpected(RapidError::preview(std::string(unsupported_mosaic_cause)));
  auto road = f.road(&model, 1);
  CameraProfileColor gain;
  gain.exposure_bias = 1;
  road.camera_profile = gain;
  auto result = run_raw_denoise(road);
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(model.seen.kind, RawDenoiseInputKind::LinearPlanes);
  EXPECT_EQ(model.seen.profile.cfa_layout, editing::ZevirCfaLayout::four_color);
  EXPECT_EQ(model.seen.profile.noise_b, std::vector<float>(3, 0.0001f));
  EXPECT_TRUE(result->camera_profile_applied);
  EXPECT_FALSE(f.baseline_asked);
  ASSERT_EQ(result->image.pixels.size(), 8u);
  const float expected[4] = {0.6f, 0.4f, 0.2f, 1};
  for (std::size_t i = 0; i < 8; ++i) EXPECT_NEAR(result->image.pixels[i], expected[i % 4], 1e-4f) << i;
}

TEST(RawDenoiseRoad, Refusals) {
  const auto answer = [](RawDenoiseOutput out) {
    return [out](const RawDenoiseInput&) -> std::expected<RawDenoiseOutput, std::string> { return out; };
  };
  StandInDenoise short_output(answer({2, 2, std::vector<float>(11, 0.5f), false}));
  StandInDenoise failing([](const RawDenoiseInput&) -> std::expected<RawDenoiseOutput, std::string> {
    return std::unexpected(std::string("RawNIND inference: out of memory"));
  });
  StandInDenoise fine(answer({2, 2, std::vector<float>(12, 0.5f), false}));
  struct Case {
    const char* name;
    RawDenoiseSession* session;
    std::function<void(RoadFixture&, RawDenoiseRoad&)> change;
    std::string message;
  };
  const Case cases[] = {
      {"no session", nullptr, {}, "rapid preview failed: RAW denoise model is not installed or connected"},
      {"not decoded", &fine, [](RoadFixture&, RawDenoiseRoad& r) { r.mosaic = nullptr; },
       "rapid preview failed: RAW denoise source was not decoded"},
      {"decode cancelled", &fine,
       [](RoadFixture& f, RawDenoiseRoad&) { f.mosaic = std::unexpected(RapidError::cancelled()); },
       RapidError::cancelled().message()},
      {"short output", &short_output, {}, "rapid preview failed: RAW denoise output dimensions are invalid"},
      {"model failure", &failing, {}, "rapid preview failed: RawNIND inference: out of memory"},
      {"invalid profile", &fine, [](RoadFixture&, RawDenoiseRoad& r) { r.profile.model_profile = " "; },
       "rapid preview failed: RAW denoise profile is invalid for the detected CFA input"},
      {"baseline failure", &fine,
       [](RoadFixture&, RawDenoiseRoad& r) {
         r.decode_baseline_at_size = [](ImageSize) -> std::expected<RgbaImage, RapidError> {
           return std::unexpected(RapidError::preview("RAW file is truncated"));
         };
       },
       "rapid preview failed: RAW file is truncated"},
      {"protection failure", &fine,
       [](RoadFixture&, RawDenoiseRoad& r) {
         r.protection = [](const RgbaImage&) -> std::expected<std::optional<std::vector<float>>, RapidError> {
           return std::unexpected(RapidError{RapidErrorKind::InvalidMask, {}});
         };
       },
       RapidError{RapidErrorKind::InvalidMask, {}}.message()},
  };
  for (const auto& c : cases) {
    RoadFixture f;
    auto road = f.road(c.session, 0.5f);
    if (c.change) c.change(f, road);
    auto result = run_raw_denoise(road);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().message(), c.message) << c.name;
  }
}

TEST(RawDenoiseRoad, ProtectedPixelsKeepTheBaseline) {
  StandInDenoise model([](const RawDenoiseInput&) -> std::expected<RawDenoiseOutput, std::string> {
    return RawDenoiseOutput{2, 2, {0.1f, 0.2f, 0.2f, 0.3f, 0.2f, 0.2f, 0.1f, 0.2f, 0.2f, 0.3f, 0.2f, 0.2f}, false};
  });
  RoadFixture f;
  f.mosaic->white_balance = {1, 1, 1, 1};
  auto road = f.road(&model, 1);
  road.protection = [](const RgbaImage& image) -> std::expected<std::optional<std::vector<float>>, RapidError> {
    EXPECT_EQ(image.width, 2u);
    return std::vector<float>{1, 0, 0.5f, 0};
  };
  auto result = run_raw_denoise(road);
  ASSERT_TRUE(result) << result.error().message();
  // Matched reds 0.2 | 0.6; pixel 0 fully protected (baseline 0.4), pixel 2
  // half (0.3).
  const float reds[4] = {0.4f, 0.6f, 0.3f, 0.6f};
  for (int p = 0; p < 4; ++p) EXPECT_NEAR(result->image.pixels[p * 4], reds[p], 1e-5f) << p;
}

// A stand-in model that demosaics its Bayer planes (red, mean green, blue)
// and scales the left half of the image by `left`, the right half by `right`.
std::shared_ptr<StandInDenoise> demosaicing_stand_in(float left, float right) {
  return std::make_shared<StandInDenoise>([=](const RawDenoiseInput& in)
                                              -> std::expected<RawDenoiseOutput, std::string> {
    const std::size_t n = std::size_t{in.width} * in.height;
    RawDenoiseOutput out{in.width, in.height, {}, false};
    for (std::size_t p = 0; p < n; ++p) {
      const float k = (p % in.width) < in.width / 2 ? left : right;
      out.rgb.push_back(in.planes[p] * k);
      out.rgb.push_back((in.planes[n + p] + in.planes[2 * n + p]) / 2 * k);
      out.rgb.push_back(in.planes[3 * n + p] * k);
    }
    return out;
  });
}

// A RAW denoise render of a fixture DNG at its own size, Full quality.
editing::ZevirEditDocument denoise_document(const fs::path& dng, std::vector<editing::ZevirOperation> operations) {
  editing::ZevirEditDocument d;
  d.version = 1;
  d.rapid_build = "test";
  d.revision = 1;
  d.source.path.text = dng.string();
  std::ifstream in(dng, std::ios::binary);
  d.source.source_blob = platform::sha256_hex(std::string(std::istreambuf_iterator<char>(in), {}));
  d.source.width = 32, d.source.height = 24;
  d.source.input_stage = editing::PixelStage::raw_mosaic;
  d.operations = std::move(operations);
  return d;
}

RapidPreviewOptions full_options() {
  RapidPreviewOptions o;
  o.request_id = platform::Uuid::random_v4();
  o.revision = 1;
  o.width = 32, o.height = 24;
  o.quality = Q::Full;
  return o;
}

// profile.dng holds bayer.dng's mosaic with a D65 and an illuminant A
// matrix: without a profile in the edit, RAW denoise applies the one the file
// carries, exactly as the same profile given in the edit; bayer.dng carries
// none and renders without one.
TEST(RawDenoiseRoad, TheFilesOwnProfileStandsInForAMissingOne) {
  const fs::path fixtures(AMBRISA_RENDER_FIXTURES);
  auto model = demosaicing_stand_in(1, 1);
  auto render = [&](const fs::path& dng, std::vector<editing::ZevirOperation> operations) {
    RapidEngineRenderer renderer(nullptr, {fixtures}, nullptr, RestorationModels{model, nullptr});
    auto output = renderer.render_document(denoise_document(dng, std::move(operations)), full_options(), {});
    EXPECT_TRUE(output.has_value()) << output.error().message();
    return output ? output->linear_pixels->pixels : std::vector<float>{};
  };
  ContainerProfileCache cache;
  auto carried = raw_container_camera_profile(cache, std::string(64, 'a'), fixtures / "profile.dng", nullptr);
  ASSERT_TRUE(carried) << carried.error().message();
  const auto derived = render(fixtures / "profile.dng", {ops::RawDenoise{profile(1)}});
  const auto given = render(fixtures / "profile.dng", {ops::CameraProfile{*carried}, ops::RawDenoise{profile(1)}});
  const auto plain = render(fixtures / "bayer.dng", {ops::RawDenoise{profile(1)}});
  ASSERT_EQ(derived.size(), 32u * 24 * 4);
  ASSERT_EQ(given.size(), derived.size());
  ASSERT_EQ(plain.size(), derived.size());
  float largest_change = 0;
  for (std::size_t i = 0; i < derived.size(); ++i) {
    EXPECT_NEAR(derived[i], given[i], 1e-6f) << i;
    largest_change = std::max(largest_change, std::abs(derived[i] - plain[i]));
  }
  EXPECT_GT(largest_change, 0.01f);  // the profile changed the colours
}

// Through the renderer: the test mosaic (red 1024, greens 2048, blue 3072 of
// 4095) to a stand-in model that demosaics its planes and darkens the left
// half, brightens the right half by as much.
TEST(RawDenoiseRoad, RendererRunsTheConnectedModelOnTheMosaic) {
  const fs::path dng = fs::path(AMBRISA_RENDER_FIXTURES) / "bayer.dng";
  auto model = demosaicing_stand_in(0.5f, 1.5f);
  RapidEngineRenderer renderer(nullptr, {dng.parent_path()}, nullptr, RestorationModels{model, nullptr});
  auto output = renderer.render_document(denoise_document(dng, {ops::RawDenoise{profile(1)}}), full_options(), {});
  ASSERT_TRUE(output.has_value()) << output.error().message();
  ASSERT_EQ(model->calls, 1);
  EXPECT_EQ(model->seen.width, 16u);
  EXPECT_EQ(model->seen.height, 12u);
  EXPECT_NEAR(model->seen.planes[0], 1024.0f / 4095, 1e-6f);
  ASSERT_TRUE(output->linear_pixels.has_value());
  const auto& px = output->linear_pixels->pixels;
  ASSERT_EQ(px.size(), 32u * 24 * 4);
  const float colours[3] = {1024.0f / 4095, 2048.0f / 4095, 3072.0f / 4095};
  for (int c = 0; c < 3; ++c) {
    EXPECT_NEAR(px[c], colours[c] * 0.5f, 1e-3f) << c;               // left edge
    EXPECT_NEAR(px[31 * 4 + c], colours[c] * 1.5f, 1e-3f) << c;      // right edge
  }
}

// The baseline a RAW denoise render blends with is developed once per
// source, size and digest: another strength of the same source reuses it,
// another size or digest develops again, and a resized source image shares
// the same cache under its own digest.
TEST(RawDenoiseBaselineCache, KeyedBySourceSizeAndDigest) {
  const fs::path dng = fs::path(AMBRISA_RENDER_FIXTURES) / "bayer.dng";
  const std::string blob(64, 'b');
  RenderSourceCaches caches;
  const BaselineDigest zero{};
  BaselineDigest profiled{};
  profiled[0] = 1;
  auto first = caches.develop_raw_baseline(blob, dng, 16, 12, zero, nullptr);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->width, 16u);
  EXPECT_EQ(first->pixels.size(), 16u * 12 * 4);
  EXPECT_EQ(caches.baseline_build_count(), 1u);
  auto again = caches.develop_raw_baseline(blob, dng, 16, 12, zero, nullptr);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->pixels, first->pixels);
  EXPECT_EQ(caches.baseline_build_count(), 1u);

  struct Miss {
    const char* what;
    std::string blob;
    std::uint32_t width, height;
    BaselineDigest digest;
  };
  const Miss misses[] = {{"width", blob, 17, 12, zero},
                         {"height", blob, 16, 13, zero},
                         {"digest", blob, 16, 12, profiled},
                         {"source", std::string(64, 'c'), 16, 12, zero}};
  std::uint64_t builds = 1;
  for (const auto& miss : misses) {
    auto made = caches.develop_raw_baseline(miss.blob, dng, miss.width, miss.height, miss.digest, nullptr);
    ASSERT_TRUE(made) << miss.what << ": " << made.error().message();
    EXPECT_EQ(made->pixels.size(), std::size_t{miss.width} * miss.height * 4) << miss.what;
    EXPECT_EQ(caches.baseline_build_count(), ++builds) << miss.what;
  }

  // A source image under the profiled digest and the same size is the entry
  // stored above; the image given is not looked at.
  const RgbaImage other = flat(4, 3, {0.9f, 0.9f, 0.9f, 1});
  auto shared = caches.resize_source_baseline(blob, other, 16, 12, profiled, nullptr);
  ASSERT_TRUE(shared);
  EXPECT_EQ(caches.baseline_build_count(), builds);
  BaselineDigest fresh{};
  fresh[31] = 7;
  auto resized = caches.resize_source_baseline(blob, other, 8, 6, fresh, nullptr);
  ASSERT_TRUE(resized) << resized.error().message();
  EXPECT_EQ(caches.baseline_build_count(), ++builds);
  EXPECT_EQ(resized->pixels, flat(8, 6, {0.9f, 0.9f, 0.9f, 1}).pixels);

  // A hit with a set signal answers Cancelled and keeps the entry.
  CancelToken cancel;
  cancel.cancel();
  auto cancelled_hit = caches.develop_raw_baseline(blob, dng, 16, 12, zero, &cancel);
  ASSERT_FALSE(cancelled_hit);
  EXPECT_EQ(cancelled_hit.error().kind, RapidErrorKind::Cancelled);
  ASSERT_TRUE(caches.develop_raw_baseline(blob, dng, 16, 12, zero, nullptr));
  EXPECT_EQ(caches.baseline_build_count(), builds);

  // A failed development stores nothing.
  auto missing = caches.develop_raw_baseline(blob, dng.parent_path() / "absent.dng", 5, 5, zero, nullptr);
  EXPECT_FALSE(missing);
  EXPECT_FALSE(caches.develop_raw_baseline(blob, dng.parent_path() / "absent.dng", 5, 5, zero, nullptr));
  EXPECT_EQ(caches.baseline_build_count(), builds + 2);
}

// Through the renderer: a second render at another strength is a new
// prepared source but develops no second baseline; another output size does.
TEST(RawDenoiseBaselineCache, SecondRenderReusesTheBaseline) {
  const fs::path dng = fs::path(AMBRISA_RENDER_FIXTURES) / "bayer.dng";
  auto model = demosaicing_stand_in(1, 1);
  RapidEngineRenderer renderer(nullptr, {dng.parent_path()}, nullptr, RestorationModels{model, nullptr});
  auto first = renderer.render_document(denoise_document(dng, {ops::RawDenoise{profile(1)}}), full_options(), {});
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(renderer.source_caches().baseline_build_count(), 1u);
  auto second = renderer.render_document(denoise_document(dng, {ops::RawDenoise{profile(0.5f)}}), full_options(), {});
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(model->calls, 2);
  EXPECT_EQ(renderer.source_caches().baseline_build_count(), 1u);
  auto smaller = denoise_document(dng, {ops::RawDenoise{profile(0.5f)}});
  smaller.source.width = 16, smaller.source.height = 12;
  auto options = full_options();
  options.width = 16, options.height = 12;
  auto third = renderer.render_document(smaller, options, {});
  ASSERT_TRUE(third) << third.error().message();
  EXPECT_EQ(renderer.source_caches().baseline_build_count(), 2u);
}

}  // namespace
}  // namespace ambrisa::render

// The render engine over the desktop's model engines, with the stand-in
// RawNIND and RealPLKSR graphs of the model tests.
#include "ambrisa/desktop/restoration_sessions.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include "ambrisa/platform/process.hpp"
#include "ambrisa/platform/sha256.hpp"
#include "ambrisa/render/rapid_renderer.hpp"
#include "support/standin_models.hpp"

namespace ambrisa::desktop {
namespace {

namespace fs = std::filesystem;
namespace ops = editing::operations;

// Opened as binary and read to the end, so the digest covers the exact bytes on disk.
// document_for() stores it as the source's blob.
std::string file_digest(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return platform::sha256_hex(std::string(std::istreambuf_iterator<char>(in), {}));
}

// Describes an unedited source; each test adds its own operations. The file must already exist,
// because its digest is taken here, and the width and height are stated by the caller, not read
// from it.
editing::ZevirEditDocument document_for(const fs::path& source, std::uint32_t w, std::uint32_t h,
                                        editing::PixelStage stage) {
  editing::ZevirEditDocument d;
  d.version = 1;
  d.rapid_build = "test";
  d.revision = 1;
  d.source.path.text = source.string();
  d.source.source_blob = file_digest(source);
  d.source.width = w, d.source.height = h;
  d.source.input_stage = stage;
  return d;
}

render::RapidPreviewOptions options_for(std::uint32_t w, std::uint32_t h) {
  render::RapidPreviewOptions o;
  o.request_id = platform::Uuid::random_v4();
  o.revision = 1;
  o.width = w, o.height = h;
  o.quality = render::ZevirPreviewQuality::Full;
  return o;
}

// Each test gets its own object and so its own folder, which holds both the source picture and the
// model files. If the runtime does not load, the assertion in SetUp keeps the test body from
// running.
class RestorationSessions : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(ml::testing::load_test_onnx_runtime()); }
  ml::testing::TempFolder dir_{"restoration-sessions"};
};

TEST_F(RestorationSessions, RawDenoiseRunsTheRawNindEngine) {
  // The render tests' mosaic: red 1024, greens 2048, blue 3072 of 4095.
  platform::ProcessRequest request;
  request.program = "/usr/bin/python3";
  request.args = {AMBRISA_RENDER_FIXTURE_SCRIPT, (dir_.path() / "raw").string()};
  const auto made = platform::run_process(request);
  // made is tested first, as there is no exit code when the process could not be run.
  ASSERT_TRUE(made && made->exit_code == 0) << (made ? made->stderr_bytes : "");
  const ml::RawNindModelPaths paths = ml::rawnind_model_paths(dir_.path());
  fs::create_directories(paths.bayer_model.parent_path());
  // The four input channels hold one 2x2 Bayer cell per pixel, so a 512 tile covers 1024 mosaic
  // pixels a side, the size of the output.
  ASSERT_TRUE(ml::testing::make_named_graph(paths.bayer_model, {"input:float:1x4x512x512"}, {"output:float:1x3x1024x1024"}));
  ASSERT_TRUE(ml::testing::make_named_graph(paths.linear_model, {"input:float:1x3x512x512"}, {"output:float"}));
  auto denoiser = ml::RawNindDenoiser::open(paths, ml::ExecutionProviderPreference::Cpu, true);
  ASSERT_TRUE(denoiser) << denoiser.error().message();

  const fs::path dng = dir_.path() / "raw" / "bayer.dng";
  auto d = document_for(dng, 32, 24, editing::PixelStage::raw_mosaic);
  // The profile is filled in by hand with a 2x2 colour pattern, one noise value of each kind and
  // an ISO range of 100 to 200.
  editing::ZevirRawDenoiseProfile profile;
  profile.strength = 1;
  profile.profile_id = "camera-iso-100";
  profile.cfa_width = profile.cfa_height = 2;
  profile.iso_min = 100, profile.iso_max = 200;
  profile.noise_a = {0.01f};  // fitted to the four Bayer channels on the way
  profile.noise_b = {0.001f};
  profile.model_profile = "rawnind-v1";
  d.operations = {ops::RawDenoise{profile}};
  // Only the denoiser is handed over; the place for the upscaler stays null. The test keeps its
  // own handle to look at the cache after the render.
  render::RapidEngineRenderer renderer(nullptr, {dir_.path()}, nullptr, restoration_models_of(*denoiser, nullptr));
  auto output = renderer.render_document(d, options_for(32, 24), {});
  ASSERT_TRUE(output.has_value()) << output.error().message();
  // The engine ran once and kept its result.
  EXPECT_EQ((*denoiser)->cache().entries.size(), 1u);
  // The stand-in answers a flat image; matched to the conventional render's
  // levels it gives the mosaic's colours.
  ASSERT_TRUE(output->linear_pixels.has_value());
  const auto& px = output->linear_pixels->pixels;
  // Four floats per pixel, so 32 * 24 * 4 = 3072 values.
  ASSERT_EQ(px.size(), 32u * 24 * 4);
  // About 0.25, 0.50 and 0.75, the mosaic's levels divided by the white level of 4095, with an
  // alpha of 1.
  const float colours[4] = {1024.0f / 4095, 2048.0f / 4095, 3072.0f / 4095, 1};
  // 97 leaves a remainder of 1 when divided by 4, so the samples take the channels in turn: 0 is
  // red, 97 green, 194 blue, 291 alpha. A step that is a multiple of 4 would only ever test red.
  for (std::size_t i = 0; i < px.size(); i += 97) EXPECT_NEAR(px[i], colours[i % 4], 1e-3f) << i;
}

TEST_F(RestorationSessions, SuperResolutionRunsTheRealPlksrEngine) {
  const ml::RealPlksrModelPaths paths = ml::realplksr_model_paths(dir_.path());
  fs::create_directories(paths.x2_model.parent_path());
  // Every value of the stand-in's answer is mean(input) + 1, clamped to 1.
  ASSERT_TRUE(ml::testing::make_named_graph(paths.x2_model, {"input:float:1x3x512x512"}, {"output:float:1x3x1024x1024"}));
  // Both graphs answer with 1024 a side, from 512 at factor 2 and from 256 at factor 4. Both files
  // are made before load, though the render below asks for factor 2.
  ASSERT_TRUE(ml::testing::make_named_graph(paths.x4_model, {"input:float:1x3x256x256"}, {"output:float:1x3x1024x1024"}));
  auto upscaler = ml::RealPlksrEngine::load(paths);
  ASSERT_TRUE(upscaler) << upscaler.error().message();

  const fs::path source = dir_.path() / "photo.ppm";
  // A binary PPM of 8 by 4 pixels, 96 bytes all of value 60. That is about 0.24 of full scale, far
  // from the 1.0 expected below, so a render that skipped the engine would fail.
  std::ofstream(source, std::ios::binary) << "P6\n8 4\n255\n" << std::string(8 * 4 * 3, char(60));
  auto d = document_for(source, 8, 4, editing::PixelStage::display_rgb);
  ops::Detail detail;
  detail.super_resolution = 40;  // factor 2
  detail.super_resolution_strength = 1;
  d.operations = {detail};
  render::RapidEngineRenderer renderer(nullptr, {dir_.path()}, nullptr, restoration_models_of(nullptr, *upscaler));
  // The size asked for is the source's 8 by 4 doubled to 16 by 8, in line with factor 2.
  auto output = renderer.render_document(d, options_for(16, 8), {});
  ASSERT_TRUE(output.has_value()) << output.error().message();
  ASSERT_EQ(output->width, 16u);
  ASSERT_TRUE(output->linear_pixels.has_value());
  // The mean of the input plus 1 is clamped to 1, so each colour value must be 1; alpha is 1 as
  // well, so no channel is left out.
  for (std::size_t i = 0; i < output->linear_pixels->pixels.size(); ++i) {
    EXPECT_NEAR(output->linear_pixels->pixels[i], 1.0f, 1e-4f) << i;
  }
}

}  // namespace
}  // namespace ambrisa::desktop

/*
 * Renders whole edit documents from a fixture image and compares the results across the renderer's
 * paths. A renderer built with a GPU context runs the preview stage on the device, and one built
 * with a null context runs it on the CPU and serves as the reference. Some outcomes cannot be seen
 * in the pixels, such as which side encoded the display bytes or whether the stage fell back, so
 * those tests switch on trace output through environment variables and read the captured stderr.
 * Other tests cover masks and LUTs kept in files, preview regions and refused operations.
 */
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

#include "ambrisa/platform/sha256.hpp"
#include "ambrisa/render/rapid_renderer.hpp"
#include "ambrisa/render/render_service.hpp"
#include "gpu_context_test.hpp"

namespace ambrisa::render {
namespace {

namespace fs = std::filesystem;
namespace ops = editing::operations;

// Builds the document that the tests then extend. Its size is that of the fixture, and its
// revision matches the one in `options()`.
editing::ZevirEditDocument typical_document(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  editing::ZevirEditDocument document;
  document.version = 1;
  document.rapid_build = "test";
  document.revision = 4;
  document.source.path.text = path.string();
  // The source is identified by the SHA-256 of the file's own bytes, computed here so that a
  // changed fixture needs no edit in the test.
  document.source.source_blob = platform::sha256_hex(bytes);
  document.source.width = 64;
  document.source.height = 48;
  document.source.input_stage = editing::PixelStage::display_rgb;
  ops::Global global;
  global.adjustment.exposure_ev = 0.5f;
  global.adjustment.temperature_kelvin = 6500;
  global.adjustment.tint = 10;
  global.adjustment.contrast = 15;
  // The global operation has to stay first, because the vignette test reaches it as operations[0].
  document.operations.push_back(global);
  ops::Curve curve;
  curve.curve.points = {{0, 0}, {0.25f, 0.2f}, {0.75f, 0.8f}, {1, 1}};
  document.operations.push_back(curve);
  document.operations.push_back(ops::Hsl{0, 20, 0});
  return document;
}

// Asks for the full 64 x 48 frame at the document's revision. The ids are random for each call, so
// no two requests in a test share one.
RapidPreviewOptions options(ZevirPreviewQuality quality) {
  RapidPreviewOptions o;
  o.revision = 4;
  o.width = 64;
  o.height = 48;
  o.quality = quality;
  o.caller_id = platform::Uuid::random_v4();
  o.request_id = platform::Uuid::random_v4();
  return o;
}

using RapidRendererGpuTest = testing::GpuContextTest;

TEST_F(RapidRendererGpuTest, DevicePassMatchesTheCpuForm) {
  const fs::path png = fs::path(AMBRISA_RENDER_FIXTURES) / "gradient.png";
  RapidEngineRenderer on_device(context_, {AMBRISA_RENDER_FIXTURES});
  RapidEngineRenderer on_cpu(nullptr, {AMBRISA_RENDER_FIXTURES});
  auto document = typical_document(png);
  auto gpu = on_device.render_document(document, options(ZevirPreviewQuality::Refined), {});
  auto cpu = on_cpu.render_document(document, options(ZevirPreviewQuality::Refined), {});
  ASSERT_TRUE(gpu.has_value()) << gpu.error().message();
  ASSERT_TRUE(cpu.has_value()) << cpu.error().message();
  ASSERT_EQ(gpu->display_bytes.size(), cpu->display_bytes.size());
  int worst = 0, changed = 0;
  auto plain = on_cpu.render_document(
      [&] {
        // The same source without operations shows what the image looks like unedited. Without
        // this comparison, two renders that both ignored the edit would agree and pass.
        auto d = document;
        d.operations.clear();
        return d;
      }(),
      options(ZevirPreviewQuality::Refined), {});
  ASSERT_TRUE(plain.has_value());
  for (std::size_t i = 0; i < gpu->display_bytes.size(); ++i) {
    worst = std::max(worst, std::abs(int(gpu->display_bytes[i]) - int(cpu->display_bytes[i])));
    changed += cpu->display_bytes[i] != plain->display_bytes[i];
  }
  // One step of 255 is allowed, since a tiny difference in the floats can round to the
  // neighbouring byte.
  EXPECT_LE(worst, 1);
  // The frame has 64 x 48 x 4 = 12288 bytes, so more than 6144 must change. Alpha is part of that
  // total: if its 3072 bytes stay the same, more than two thirds of the colour bytes have to move.
  EXPECT_GT(changed, int(cpu->display_bytes.size() / 2)) << "the edit left the image as it was";
  EXPECT_EQ(gpu->revision, 4u);
}

TEST_F(RapidRendererGpuTest, TheDeviceEncodesWhenNothingFollowsThePass) {
  const fs::path png = fs::path(AMBRISA_RENDER_FIXTURES) / "gradient.png";
  RapidEngineRenderer renderer(context_, {AMBRISA_RENDER_FIXTURES});
  auto document = typical_document(png);
  ::setenv("AMBRISA_PREVIEW_TRACE_TIMINGS", "1", 1);
  ::testing::internal::CaptureStderr();
  auto interactive = renderer.render_document(document, options(ZevirPreviewQuality::Interactive), {});
  auto full = renderer.render_document(document, options(ZevirPreviewQuality::Full), {});
  // The text is collected, and the variable cleared on the next line, before the first ASSERT. A
  // failing ASSERT returns from the test at once and would otherwise leave both in place for later
  // tests.
  std::string lines = ::testing::internal::GetCapturedStderr();
  ::unsetenv("AMBRISA_PREVIEW_TRACE_TIMINGS");
  ASSERT_TRUE(interactive.has_value()) << interactive.error().message();
  ASSERT_TRUE(full.has_value()) << full.error().message();
  // At Interactive quality no later step needs floats, so the device writes the display bytes
  // itself. Full quality also hands out linear pixels, so floats are read back and encoded on the
  // CPU.
  EXPECT_NE(lines.find("stage=display-readback quality=Interactive width=64 height=48 gpu_encoded=true"),
            std::string::npos)
      << lines;
  EXPECT_NE(lines.find("stage=display-readback quality=Full width=64 height=48 gpu_encoded=false"), std::string::npos);
  EXPECT_FALSE(interactive->linear_pixels.has_value());
  EXPECT_TRUE(full->linear_pixels.has_value());
  int worst = 0;
  for (std::size_t i = 0; i < full->display_bytes.size(); ++i) {
    worst = std::max(worst, std::abs(int(full->display_bytes[i]) - int(interactive->display_bytes[i])));
  }
  EXPECT_LE(worst, 1) << "the device encode and the CPU encode differ";
}

TEST_F(RapidRendererGpuTest, AnImageBeyondTheDevicesStorageRangeRendersAsTheCpuStage) {
  const fs::path png = fs::path(AMBRISA_RENDER_FIXTURES) / "gradient.png";
  gpu::DeviceOptions small_options = gpu::testing::test_device_options();
  // A pixel takes four floats, 16 bytes, so 1024 bytes hold 64 pixels, while the fixture's 3072
  // pixels need 49152 bytes.
  small_options.storage_buffer_range_cap = 1024;  // 64 pixels; the fixture has 3072
  auto small = RapidGpuContext::create(small_options);
  ASSERT_TRUE(small.has_value()) << small.error().message();
  RapidEngineRenderer beyond(*small, {AMBRISA_RENDER_FIXTURES});
  RapidEngineRenderer on_cpu(nullptr, {AMBRISA_RENDER_FIXTURES});
  auto document = typical_document(png);
  // Both qualities are run because they normally part ways after the pass: one is encoded on the
  // device, the other returns linear pixels. After a fallback both must match the CPU renderer.
  for (ZevirPreviewQuality quality : {ZevirPreviewQuality::Interactive, ZevirPreviewQuality::Full}) {
    SCOPED_TRACE(quality_name(quality));
    ::setenv("AMBRISA_GPU_TRACE", "", 1);
    ::setenv("AMBRISA_PREVIEW_TRACE_TIMINGS", "1", 1);
    ::testing::internal::CaptureStderr();
    auto fallback = beyond.render_document(document, options(quality), {});
    std::string lines = ::testing::internal::GetCapturedStderr();
    ::unsetenv("AMBRISA_PREVIEW_TRACE_TIMINGS");
    ::unsetenv("AMBRISA_GPU_TRACE");
    // Rendered after the capture has ended, so that its trace lines cannot satisfy the checks
    // below.
    auto cpu = on_cpu.render_document(document, options(quality), {});
    ASSERT_TRUE(fallback.has_value()) << fallback.error().message();
    ASSERT_TRUE(cpu.has_value()) << cpu.error().message();
    // The device refused the buffers and the stage ran in its CPU form, which
    // leaves the encode to the display step.
    EXPECT_NE(lines.find("ambrisa-gpu preview_stage=cpu_fallback"), std::string::npos) << lines;
    EXPECT_NE(lines.find("gpu_encoded=false"), std::string::npos) << lines;
    EXPECT_EQ(fallback->width, 64u);
    EXPECT_EQ(fallback->height, 48u);
    // The bytes must be equal with no tolerance here, because both renderers ran the stage in its
    // CPU form.
    EXPECT_EQ(fallback->display_bytes, cpu->display_bytes);
    // Presence has to agree before either value is read, and an ASSERT is needed because the next
    // lines dereference both.
    ASSERT_EQ(fallback->linear_pixels.has_value(), cpu->linear_pixels.has_value());
    if (cpu->linear_pixels) {
      EXPECT_EQ(fallback->linear_pixels->pixels, cpu->linear_pixels->pixels);
    }
  }
  // The buffers must be turned down before the graphics API sees them; a validation message would
  // mean an invalid call was made.
  EXPECT_EQ((*small)->device().validation_message_count(), 0u);
}

TEST_F(RapidRendererGpuTest, MaskedAndStoredContentOperationsRenderAlikeOnBothSides) {
  const fs::path png = fs::path(AMBRISA_RENDER_FIXTURES) / "gradient.png";
  // The process id in the name keeps test processes that run at the same time out of each other's
  // files.
  const fs::path dir = fs::temp_directory_path() / ("render-masked-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  // Writes a file and returns the hash that the document must carry for it. The temporary stream
  // closes at the end of its statement, so the file is complete before its name is used.
  auto write = [&](const std::string& name, const std::string& bytes) {
    std::ofstream(dir / name, std::ios::binary) << bytes;
    return platform::sha256_hex(bytes);
  };
  // A saved mask over the left half of the 64 x 48 source, and a LUT that
  // inverts the encoded colours.
  std::string pgm = "P5\n64 48\n255\n";
  // One byte per pixel, row by row: 255 where the mask applies, in columns 0 to 31, and 0
  // elsewhere.
  for (int y = 0; y < 48; ++y) {
    for (int x = 0; x < 64; ++x) pgm.push_back(static_cast<char>(x < 32 ? 255 : 0));
  }
  std::string cube = "LUT_3D_SIZE 2\n";
  for (int i = 0; i < 8; ++i) {
    // Red changes fastest in a .cube table, so bit 0 of i is red, bit 1 green and bit 2 blue.
    // Entry 0 is written as 1 1 1 and entry 7 as 0 0 0.
    cube += std::to_string(1 - (i & 1)) + " " + std::to_string(1 - ((i >> 1) & 1)) + " " + std::to_string(1 - (i >> 2)) + "\n";
  }
  auto document = typical_document(png);
  ops::ColorGrading grading;
  grading.shadows = {0.02f, 0, -0.02f};
  document.operations.push_back(grading);
  document.operations.push_back(ops::Lut3d{write("invert.cube", cube), editing::RecordedPath{(dir / "invert.cube").string()}, 0.5f});
  // Copied before the local adjustment is added but after the grading and the LUT, so the two
  // documents differ only by the masked step.
  auto without_local = document;
  ops::Local local;
  local.mask.mask_blob = write("left.pgm", pgm);
  local.mask.source_blob = document.source.source_blob;
  local.mask.mask_path = editing::RecordedPath{(dir / "left.pgm").string()};
  local.mask.width = 64, local.mask.height = 48;
  local.mask.input_stage = editing::PixelStage::display_rgb;
  // An identity transform: mask pixels fall on source pixels of the same position, which the exact
  // left and right check below depends on.
  local.mask.transform = {1, 0, 0, 0, 1, 0};
  local.adjustment.exposure_ev = 1;
  document.operations.push_back(local);

  // The mask and the LUT lie in the temporary directory, so it is listed next to the fixtures.
  const std::vector<fs::path> roots{AMBRISA_RENDER_FIXTURES, dir};
  RapidEngineRenderer on_device(context_, roots);
  RapidEngineRenderer on_cpu(nullptr, roots);
  ::setenv("AMBRISA_PREVIEW_TRACE_TIMINGS", "1", 1);
  ::testing::internal::CaptureStderr();
  auto gpu = on_device.render_document(document, options(ZevirPreviewQuality::Interactive), {});
  std::string lines = ::testing::internal::GetCapturedStderr();
  ::unsetenv("AMBRISA_PREVIEW_TRACE_TIMINGS");
  // The same renderer and document again, to see whether the stored mask is reused.
  auto again = on_device.render_document(document, options(ZevirPreviewQuality::Interactive), {});
  auto cpu = on_cpu.render_document(document, options(ZevirPreviewQuality::Interactive), {});
  auto plain = on_cpu.render_document(without_local, options(ZevirPreviewQuality::Interactive), {});
  // Removed before the first ASSERT, so that a failed test leaves no files behind. All renders
  // have to be done by then.
  fs::remove_all(dir);
  ASSERT_TRUE(gpu.has_value()) << gpu.error().message();
  ASSERT_TRUE(again.has_value()) << again.error().message();
  ASSERT_TRUE(cpu.has_value()) << cpu.error().message();
  ASSERT_TRUE(plain.has_value()) << plain.error().message();
  // The local adjustment runs after the GPU stage, so the device reads back floats.
  EXPECT_NE(lines.find("gpu_encoded=false"), std::string::npos) << lines;
  // The second render found the mask file unchanged: neither hashed nor decoded again.
  EXPECT_EQ(on_device.stored_masks().counters().hashed, 1u);
  EXPECT_EQ(on_device.stored_masks().counters().decoded, 1u);
  EXPECT_EQ(gpu->display_bytes, again->display_bytes);
  // The length of a SHA-256 written in hex.
  EXPECT_EQ(gpu->recipe_hash.size(), 64u);
  ASSERT_EQ(gpu->display_bytes.size(), cpu->display_bytes.size());
  int worst = 0, left_changed = 0, right_changed = 0;
  for (std::size_t i = 0; i < cpu->display_bytes.size(); ++i) {
    worst = std::max(worst, std::abs(int(gpu->display_bytes[i]) - int(cpu->display_bytes[i])));
    // Alpha counts for the largest difference above but not for the tallies of changed values.
    if (i % 4 == 3) continue;
    // i / 4 is the pixel and its remainder by 64 the column. Byte 130 belongs to pixel 32, the
    // first column of the right half.
    const bool left = (i / 4) % 64 < 32;
    (left ? left_changed : right_changed) += cpu->display_bytes[i] != plain->display_bytes[i];
  }
  EXPECT_LE(worst, 1);
  // The left half has 32 x 48 x 3 = 4608 colour bytes, and more than 2304 of them must change. On
  // the right none may, so the mask edge must not spread by even one column.
  EXPECT_GT(left_changed, 32 * 48 * 3 / 2);
  EXPECT_EQ(right_changed, 0);
}

TEST_F(RapidRendererGpuTest, APreviewRegionTakesItsPartOfTheFullFramesVignette) {
  const fs::path png = fs::path(AMBRISA_RENDER_FIXTURES) / "gradient.png";
  RapidEngineRenderer renderer(nullptr, {AMBRISA_RENDER_FIXTURES});
  auto document = typical_document(png);
  // The vignette depends on the position in the frame, which makes it a good probe: centred on the
  // region by mistake, it would treat the frame's middle as a border.
  std::get<ops::Global>(document.operations[0]).adjustment.vignette = -60;
  auto whole = renderer.render_document(document, options(ZevirPreviewQuality::Refined), {});
  auto region_options = options(ZevirPreviewQuality::Refined);
  region_options.roi = PreviewRoi{32, 0, 32, 48};
  // The region is the right half of the frame. Halving the width along with it keeps the scale at
  // one to one, so pixels can be compared directly.
  region_options.width = 32;
  auto right = renderer.render_document(document, region_options, {});
  ASSERT_TRUE(whole.has_value()) << whole.error().message();
  ASSERT_TRUE(right.has_value()) << right.error().message();
  ASSERT_EQ(right->width, 32u);
  int worst = 0;
  for (std::uint32_t y = 0; y < 48; ++y) {
    for (std::uint32_t x = 0; x < 32; ++x) {
      for (int c = 0; c < 3; ++c) {
        // Column x of the region is column 32 + x of the frame. The region's first pixel is
        // compared with the frame's byte 128.
        const int a = whole->display_bytes[(y * 64 + 32 + x) * 4 + c], b = right->display_bytes[(y * 32 + x) * 4 + c];
        worst = std::max(worst, std::abs(a - b));
      }
    }
  }
  EXPECT_LE(worst, 1) << "the region's vignette is not the full frame's";
}

TEST_F(RapidRendererGpuTest, OperationsTheRenderCannotApplyAreRefused) {
  const fs::path png = fs::path(AMBRISA_RENDER_FIXTURES) / "gradient.png";
  RapidEngineRenderer renderer(context_, {AMBRISA_RENDER_FIXTURES});
  auto document = typical_document(png);
  ops::DepthRelight relight;
  // The blob has the form of a real hash, 64 hex digits, so the refusal is about the kind of
  // operation and not about a malformed reference.
  relight.depth_blob = std::string(64, 'a');
  document.operations.push_back(relight);
  auto result = renderer.render_document(document, options(ZevirPreviewQuality::Interactive), {});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(), "rapid preview failed: the render cannot apply depthRelight operations yet");
  // An invalid value is refused before anything is decoded.
  document.operations = {ops::Hsl{400, 0, 0}};
  EXPECT_EQ(renderer.render_document(document, options(ZevirPreviewQuality::Interactive), {}).error().message(),
            "rapid parameter is invalid");
  // The single decode belongs to the relight render above; the invalid hue added none.
  EXPECT_EQ(renderer.source_caches().decode_count(), 1u);
}

}  // namespace
}  // namespace ambrisa::render

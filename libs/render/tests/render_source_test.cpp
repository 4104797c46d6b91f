/*
 * Renders small image and DNG files through RapidEngineRenderer and compares the result with
 * reference bytes or computed colours, then tests the steps below it one by one: the source cache,
 * the choice of file, mosaic extraction and raw development. A render test hashes its file into a
 * document, pairs it with options of the same revision and hands both to render_document. Tests
 * that replace or write files work in a temporary directory named with the process id. The trace
 * tests share the process environment and stderr, so they set or clear the variable before they
 * render.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cmath>
#include <fstream>
#include <iterator>

#include "ambrisa/platform/sha256.hpp"
#include "ambrisa/raw/dng_writer.hpp"
#include "ambrisa/render/rapid_renderer.hpp"
#include "ambrisa/render/raw_source.hpp"
#include "ambrisa/render/render_source.hpp"
#include "ambrisa/render/source_caches.hpp"

namespace ambrisa::render {
namespace {

namespace fs = std::filesystem;

// The build has to define this macro as something a path can be made from. The same directory is
// handed to the renderers as the place their sources lie in.
const fs::path fixtures = AMBRISA_RENDER_FIXTURES;

// Binary mode and stream-buffer iterators keep each byte, including line ends and zeros. A file
// that cannot be opened gives an empty vector and no error, which a caller sees as a size mismatch
// or as the hash of no bytes.
std::vector<std::uint8_t> read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Hashes the whole content, not the path. The view gets its length explicitly, so zero bytes
// inside an image do not cut it short.
std::string blob_of(const fs::path& path) {
  auto bytes = read_bytes(path);
  return platform::sha256_hex(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// The hash is taken when this is called, so the document describes the file as it was then; a test
// that swaps the file afterwards holds a stale document on purpose. Width and height are the
// caller's claim and are not read from the file.
editing::ZevirEditDocument document_for(const fs::path& path, std::uint32_t width, std::uint32_t height,
                                        editing::PixelStage stage) {
  editing::ZevirEditDocument document;
  document.version = 1;
  document.rapid_build = "test";
  document.revision = 1;
  document.source.path.text = path.string();
  document.source.source_blob = blob_of(path);
  document.source.width = width;
  document.source.height = height;
  document.source.input_stage = stage;
  return document;
}

// Revision 1 matches the one document_for writes, and each call gets a fresh random request id.
// Width and height are a box to fit into, not the exact output size: a 64 x 48 source in a 32 x 32
// box comes out as 32 x 24.
RapidPreviewOptions options_for(std::uint32_t width, std::uint32_t height, ZevirPreviewQuality quality) {
  RapidPreviewOptions options;
  options.request_id = platform::Uuid::random_v4();
  options.revision = 1;
  options.width = width;
  options.height = height;
  options.quality = quality;
  return options;
}

// The largest difference between display bytes and an 8-bit RGB reference.
int max_rgb_difference(const std::vector<std::uint8_t>& rgba, const std::vector<std::uint8_t>& rgb) {
  // Compares pixel counts, since the buffers have four and three bytes per pixel: 64 x 48 gives
  // 12288 and 9216 bytes, both 3072 pixels. A mismatch fails the test here, and the loop then
  // stays within the shorter buffer. With an empty reference the return value is 0, so this check
  // is what reports it.
  EXPECT_EQ(rgba.size() / 4, rgb.size() / 3);
  int worst = 0;
  for (std::size_t p = 0; p < rgb.size() / 3 && p < rgba.size() / 4; ++p) {
    for (int c = 0; c < 3; ++c) worst = std::max(worst, std::abs(int(rgba[p * 4 + c]) - int(rgb[p * 3 + c])));
    // The reference has no alpha to compare with, so opacity is checked here and does not count
    // towards the returned difference.
    EXPECT_EQ(rgba[p * 4 + 3], 255);
  }
  return worst;
}

// Turns the timing trace on for one scope. The value is empty because presence alone is the
// switch. The destructor also runs when an ASSERT returns early, so later tests do not inherit the
// trace; it unsets the variable and does not restore an earlier value.
class ScopedTrace {
 public:
  ScopedTrace() { ::setenv("AMBRISA_PREVIEW_TRACE_TIMINGS", "", 1); }
  ~ScopedTrace() { ::unsetenv("AMBRISA_PREVIEW_TRACE_TIMINGS"); }
};

TEST(RenderSource, RastersRenderToTheirPixels) {
  struct Case {
    const char* file;
    const char* reference;  // 8-bit RGB, or empty for the 16-bit TIFF
  };
  const Case cases[] = {{"gradient.png", "gradient.rgb8"}, {"gradient.jpg", "gradient.jpg.rgb8"}};
  for (const auto& c : cases) {
    // A new renderer for each file starts with its own caches, so the second case cannot be
    // answered from pixels decoded for the first.
    RapidEngineRenderer renderer(nullptr, {fixtures});
    auto output = renderer.render_document(document_for(fixtures / c.file, 64, 48, editing::PixelStage::display_rgb),
                                           options_for(64, 48, ZevirPreviewQuality::Interactive), {});
    // The message after << is evaluated only when the assertion fails, so error() is not called on
    // a result that holds a value.
    ASSERT_TRUE(output.has_value()) << c.file << ": " << output.error().message();
    EXPECT_EQ(output->width, 64u);
    EXPECT_EQ(output->height, 48u);
    // One step of 255 is allowed for rounding, because the pixels are decoded to linear light and
    // encoded again on the way to display bytes.
    EXPECT_LE(max_rgb_difference(output->display_bytes, read_bytes(fixtures / c.reference)), 1) << c.file;
    // Interactive quality returns display bytes alone; the tests that need float pixels ask for
    // Full.
    EXPECT_FALSE(output->linear_pixels.has_value());
  }
}

TEST(RenderSource, SixteenBitTiffKeepsItsPrecision) {
  RapidEngineRenderer renderer(nullptr, {fixtures});
  ScopedTrace trace;
  ::testing::internal::CaptureStderr();
  auto output = renderer.render_document(
      document_for(fixtures / "gradient16.tif", 64, 48, editing::PixelStage::display_rgb),
      options_for(64, 48, ZevirPreviewQuality::Full), {});
  // The capture ends before the first ASSERT, so an early return cannot leave stderr redirected
  // for the tests that follow.
  std::string lines = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(output.has_value()) << output.error().message();
  auto samples = read_bytes(fixtures / "gradient16.rgb16");
  ASSERT_TRUE(output->linear_pixels.has_value());
  const auto& linear = output->linear_pixels->pixels;
  double worst = 0;
  for (std::size_t p = 0; p < 64 * 48; ++p) {
    for (int c = 0; c < 3; ++c) {
      // The reference stores each sample low byte first: bytes 0x34 0x12 become 0x1234, which is
      // 4660.
      std::uint16_t v = std::uint16_t(samples[(p * 3 + c) * 2] | (samples[(p * 3 + c) * 2 + 1] << 8));
      double s = v / 65535.0;
      // The sRGB decoding curve, with its straight part near black: 0.5 becomes ((0.5 + 0.055) /
      // 1.055)^2.4, about 0.214.
      double expected = s <= 0.04045 ? s / 12.92 : std::pow((s + 0.055) / 1.055, 2.4);
      worst = std::max(worst, std::abs(linear[p * 4 + c] - expected));
    }
  }
  // This limit is what proves the precision. Near white one 8-bit step is about 0.009 in linear
  // light, so samples squeezed through eight bits would miss it by far.
  EXPECT_LT(worst, 1e-4);
  EXPECT_NE(lines.find("ambrisa-preview stage=raster-decode ms="), std::string::npos) << lines;
  EXPECT_NE(lines.find("ambrisa-preview stage=rgba32f-expand width=64 height=48 ms="), std::string::npos);
  EXPECT_NE(lines.find("ambrisa-preview stage=source-color-normalize icc=false ms="), std::string::npos);
  EXPECT_NE(lines.find("ambrisa-preview stage=source quality=Full width=64 height=48 ms="), std::string::npos);
  EXPECT_NE(lines.find("ambrisa-preview operations=0\n"), std::string::npos);
  EXPECT_NE(lines.find("ambrisa-preview stage=display-readback quality=Full width=64 height=48 gpu_encoded=false"),
            std::string::npos);
  // Together with the rgba32f line required above, the absence of this stage shows which path the
  // 16-bit source took.
  EXPECT_EQ(lines.find("rgba8-fused-linearize"), std::string::npos);
}

TEST(RenderSource, NoTraceWhenTheSwitchIsUnset) {
  ::unsetenv("AMBRISA_PREVIEW_TRACE_TIMINGS");
  // The variable is cleared first because it may have been set outside the test process. The
  // renderer is built inside the same scope, so neither its construction nor the render sees the
  // switch.
  RapidEngineRenderer renderer(nullptr, {fixtures});
  ::testing::internal::CaptureStderr();
  auto output = renderer.render_document(document_for(fixtures / "gradient.png", 64, 48, editing::PixelStage::display_rgb),
                                         options_for(32, 32, ZevirPreviewQuality::Refined), {});
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  ASSERT_TRUE(output.has_value()) << output.error().message();
  EXPECT_EQ(output->width, 32u);  // fitted into the box
  EXPECT_EQ(output->height, 24u);
}

// The largest difference of a 32 x 24 render of the test mosaic (red 1024,
// greens 2048, blue 3072 of 4095) from its colours; 1 when it failed.
float worst_bayer_difference(const RapidRenderResult& output) {
  EXPECT_TRUE(output.has_value()) << output.error().message();
  // An ASSERT cannot be used in a function that returns a value, so failure is reported as 1,
  // which is above the limits of both callers. The size check, 32 x 24 x 4 = 3072 floats, also
  // keeps the loop below from comparing a frame of another size.
  if (!output || !output->linear_pixels || output->linear_pixels->pixels.size() != 32u * 24 * 4) return 1;
  const auto& pixels = output->linear_pixels->pixels;
  // About 0.25, 0.5 and 0.75, with alpha 1. The pixels are interleaved, so i % 4 picks the
  // channel: index 5 is the green of the second pixel.
  const float expected[4] = {1024.0f / 4095, 2048.0f / 4095, 3072.0f / 4095, 1};
  float worst = 0;
  for (std::size_t i = 0; i < pixels.size(); ++i) worst = std::max(worst, std::abs(pixels[i] - expected[i % 4]));
  return worst;
}

// Each colour has one value across the whole mosaic, so interpolating between neighbours of the
// same colour cannot change it. The box equals the frame size and no resize is needed, which
// allows a limit as tight as 1e-5.
TEST(RenderSource, BayerDngDevelopsToItsColours) {
  RapidEngineRenderer renderer(nullptr, {fixtures});
  auto output = renderer.render_document(document_for(fixtures / "bayer.dng", 32, 24, editing::PixelStage::raw_mosaic),
                                         options_for(32, 24, ZevirPreviewQuality::Full), {});
  EXPECT_LT(worst_bayer_difference(output), 1e-5f);
}

// The same 12-bit RGGB mosaic written by the library's own DNG writer, as
// strips and as lossless-JPEG tiles, develops to the same colours.
TEST(RenderSource, DngOfTheRawWriterDevelopsToItsColours) {
  fs::path dir = fs::temp_directory_path() / ("render-dng-writer-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  raw::RawImage image;
  image.width = 32, image.height = 24, image.cpp = 1, image.bps = 12;
  std::vector<std::uint16_t> samples(32 * 24);
  for (std::size_t y = 0; y < 24; ++y) {
    // The parity sum picks the colour: 0 at even row and column is red, 1 is either green, 2 at
    // odd row and column is blue. Sample (1, 1) gets 3072, for example.
    for (std::size_t x = 0; x < 32; ++x) samples[y * 32 + x] = (y % 2) + (x % 2) == 0 ? 1024 : (y % 2) + (x % 2) == 1 ? 2048 : 3072;
  }
  image.data = raw::PixelArrayU16{samples, 32, 24, true};
  // Gains of 1 and the zero black levels below keep the expected colours at plain sample / 4095.
  image.wb_coeffs = {1, 1, 1, NAN};
  // Four levels are needed because the pattern repeats over 2 x 2 samples with one component each.
  image.black_level = raw::BlackLevel{std::vector<raw::Rational>(4, raw::Rational{0, 1}), 2, 2, 1};
  image.white_level = raw::WhiteLevel{{4095}};
  image.photometric = raw::PhotometricCfa{raw::CfaConfig{*raw::parse_cfa_pattern("RGGB"), {0, 1, 2}}};
  image.camera.make = "Ambrisa";
  image.camera.model = "Render Fixture";
  for (bool compress : {false, true}) {
    const fs::path path = dir / (compress ? "tiles.dng" : "strips.dng");
    auto writer = raw::DngWriter::create(path, 1025);
    ASSERT_TRUE(writer) << writer.error().text();
    // The order matters: the raw image goes into the frame, the frame is finished, then the writer
    // is closed. Closing consumes the writer, hence the move. It has to happen before
    // document_for, which hashes the file on disk.
    auto frame = writer->frame(0, true);
    auto put = frame.put_raw_image(image, compress, 1);
    ASSERT_TRUE(put) << put.error().text();
    ASSERT_TRUE(frame.finish());
    ASSERT_TRUE(std::move(*writer).close());
    RapidEngineRenderer renderer(nullptr, {dir});
    auto output = renderer.render_document(document_for(path, 32, 24, editing::PixelStage::raw_mosaic),
                                           options_for(32, 24, ZevirPreviewQuality::Full), {});
    // Wider than for the ready-made fixture: 1e-3 is about four steps of 1 / 4095.
    EXPECT_LT(worst_bayer_difference(output), 1e-3f) << path.filename();
  }
  fs::remove_all(dir);
}

TEST(RenderSource, CacheHitSkipsDecoding) {
  fs::path dir = fs::temp_directory_path() / ("render-cache-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  fs::path copy = dir / "photo.png";
  fs::copy_file(fixtures / "gradient.png", copy, fs::copy_options::overwrite_existing);
  // The fields are given by position. The third and fourth, the smart preview and its hash, stay
  // empty here, so the original is the one file to load.
  RenderSource source{copy, blob_of(copy), {}, {}, {}, {}, editing::PixelStage::display_rgb};
  RenderSourceCaches caches;
  auto first = caches.load_render_source(source, nullptr, ZevirPreviewQuality::Refined, nullptr);
  ASSERT_TRUE(first.has_value()) << first.error().message();
  // The file is no image any more: only the cache can answer.
  std::ofstream(copy, std::ios::binary | std::ios::trunc) << "not an image";
  // The temporary stream above closed at the end of its statement, so the text is on disk when
  // this load runs. Path, blob and quality are the same as before, and equal pixels with a count
  // of 1 prove that the cache answered.
  auto second = caches.load_render_source(source, nullptr, ZevirPreviewQuality::Refined, nullptr);
  ASSERT_TRUE(second.has_value()) << second.error().message();
  EXPECT_EQ(second->pixels, first->pixels);
  EXPECT_EQ(caches.decode_count(), 1u);
  // Another source blob misses and decodes the broken file.
  source.source_blob = std::string(64, '0');
  auto third = caches.load_render_source(source, nullptr, ZevirPreviewQuality::Refined, nullptr);
  EXPECT_FALSE(third.has_value());
  // The count goes from 1 to 2 although the load failed: it counts attempts to decode, not
  // successes.
  EXPECT_EQ(caches.decode_count(), 2u);
  fs::remove_all(dir);
}

TEST(RenderSource, ChangedSourceIsRefusedAndTheRenderReusesItsDecode) {
  fs::path dir = fs::temp_directory_path() / ("render-changed-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  fs::path copy = dir / "photo.png";
  fs::copy_file(fixtures / "gradient.png", copy, fs::copy_options::overwrite_existing);
  RapidEngineRenderer renderer(nullptr, {dir});
  // Built before the file is swapped, so it keeps the hash of the PNG. Building it again later
  // would make the changed file look valid.
  auto document = document_for(copy, 64, 48, editing::PixelStage::display_rgb);
  ASSERT_TRUE(renderer.render_document(document, options_for(64, 48, ZevirPreviewQuality::Refined), {}).has_value());
  // Another box on the same source must not decode again: the cache holds the source pixels, and
  // fitting them to 16 x 12 comes afterwards.
  ASSERT_TRUE(renderer.render_document(document, options_for(16, 12, ZevirPreviewQuality::Refined), {}).has_value());
  EXPECT_EQ(renderer.source_caches().decode_count(), 1u);
  fs::copy_file(fixtures / "gradient.jpg", copy, fs::copy_options::overwrite_existing);
  // The JPEG now lies under the old name and is a readable image, and the old pixels were cached a
  // moment ago. The render still has to fail, because the content no longer has the hash the
  // document names.
  auto changed = renderer.render_document(document, options_for(64, 48, ZevirPreviewQuality::Refined), {});
  ASSERT_FALSE(changed.has_value());
  EXPECT_EQ(changed.error().message(), "rapid source is unavailable or changed");
  fs::remove_all(dir);
}

TEST(RenderSource, SmartPreviewIsUsedOnlyWhileItsContentMatches) {
  fs::path dir = fs::temp_directory_path() / ("render-proxy-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  fs::path proxy = dir / "proxy.jpg";
  fs::copy_file(fixtures / "gradient.jpg", proxy, fs::copy_options::overwrite_existing);
  RenderSource source{fixtures / "bayer.dng", blob_of(fixtures / "bayer.dng"), proxy, blob_of(proxy), {}, {},
                      editing::PixelStage::raw_mosaic};
  // Interactive takes the smart preview when its hash matches, while Refined goes to the original.
  // With a wrong hash Interactive falls back to the original too.
  auto interactive = choose_source_file(source, ZevirPreviewQuality::Interactive);
  ASSERT_TRUE(interactive.has_value());
  EXPECT_EQ(interactive->path, proxy);
  EXPECT_TRUE(interactive->smart_preview);
  auto refined = choose_source_file(source, ZevirPreviewQuality::Refined);
  ASSERT_TRUE(refined.has_value());
  EXPECT_EQ(refined->path, source.path);
  source.proxy_blob = std::string(64, 'e');
  EXPECT_EQ(choose_source_file(source, ZevirPreviewQuality::Interactive)->path, source.path);
  // With the original gone, a matching smart preview is read as display-referred.
  source.path = dir / "gone.dng";
  source.proxy_blob = blob_of(proxy);
  // Even Full accepts the smart preview once the original cannot be found, but its hash must still
  // match. When both are unusable, the error names the path of the original, not that of the
  // preview.
  auto fallback = choose_source_file(source, ZevirPreviewQuality::Full);
  ASSERT_TRUE(fallback.has_value());
  EXPECT_TRUE(fallback->smart_preview);
  source.proxy_blob = std::string(64, 'e');
  auto missing = choose_source_file(source, ZevirPreviewQuality::Full);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "rapid preview failed: source is missing: " + source.path.string());
  fs::remove_all(dir);
}

TEST(RawSource, MosaicOfTheDng) {
  auto mosaic = extract_raw_mosaic(fixtures / "bayer.dng", nullptr);
  ASSERT_TRUE(mosaic.has_value()) << mosaic.error().message();
  EXPECT_EQ(mosaic->width, 32u);
  EXPECT_EQ(mosaic->height, 24u);
  EXPECT_EQ(mosaic->active_width, 32u);
  EXPECT_EQ(mosaic->active_height, 24u);
  // Plane numbers, not colours: the two greens of the pattern get planes of their own, 1 and 2,
  // and blue is 3.
  EXPECT_EQ(mosaic->cfa_planes, (std::array<std::uint8_t, 4>{0, 1, 2, 3}));
  EXPECT_EQ(mosaic->white_levels[0], 4095.0f);
  EXPECT_EQ(mosaic->black_levels[0], 0.0f);
  EXPECT_EQ(mosaic->samples[0], 1024.0f);
  // Index 33 is row 1, column 1 of a mosaic 32 wide, a blue sample. The values are still raw
  // counts, with neither black nor white level applied.
  EXPECT_EQ(mosaic->samples[33], 3072.0f);
  RenderSourceCaches caches;
  auto refused = caches.load_raw_mosaic(std::string(64, '1'), fixtures / "gradient.png", nullptr);
  EXPECT_FALSE(refused.has_value());
}

// The input lists the colours of the 2 x 2 pattern row by row, 0 red, 1 green, 2 blue. Red maps to
// plane 0, the first green met to 1, the second to 2 and blue to 3, so GRBG {1, 0, 2, 1} gives {1,
// 0, 3, 2}. A colour outside that range gives no planes.
TEST(RawSource, PatternPlanesAndWhiteBalance) {
  using Planes = std::array<std::uint8_t, 4>;
  EXPECT_EQ(bayer_cfa_planes({1, 0, 2, 1}), (Planes{1, 0, 3, 2}));  // GRBG
  EXPECT_EQ(bayer_cfa_planes({0, 1, 1, 2}), (Planes{0, 1, 2, 3}));  // RGGB
  EXPECT_EQ(bayer_cfa_planes({2, 1, 1, 0}), (Planes{3, 1, 2, 0}));  // BGGR
  EXPECT_EQ(bayer_cfa_planes({1, 2, 0, 1}), (Planes{1, 3, 0, 2}));  // GBRG
  EXPECT_FALSE(bayer_cfa_planes({0, 1, 3, 2}).has_value());
  const float nan = std::nanf("");
  const float inf = std::numeric_limits<float>::infinity();
  using Wb = std::array<float, 4>;
  // A first gain that is not a number discards the whole set, including the usable 2. Later gains
  // that are negative or infinite are replaced by 1 on their own, and a zero is kept.
  EXPECT_EQ(sanitize_white_balance({nan, 2, 1, 1}), (Wb{1, 1, 1, 1}));
  EXPECT_EQ(sanitize_white_balance({2.1f, 1, -1, inf}), (Wb{2.1f, 1, 1, 1}));
  EXPECT_EQ(sanitize_white_balance({2, 0, 1.5f, 1}), (Wb{2, 0, 1.5f, 1}));
}

TEST(RawSource, DevelopmentStepsAndFourChannelMatrix) {
  RawDevelopSettings settings;
  settings.skip_calibration = settings.skip_white_balance = true;
  // The skip flags remove their steps and leave the order of the others alone: scaling comes
  // before demosaicing, and the crops come last.
  EXPECT_EQ(raw_develop_steps(settings), (std::vector<RawDevelopStep>{RawDevelopStep::Scale, RawDevelopStep::Demosaic,
                                                                     RawDevelopStep::ActiveCrop,
                                                                     RawDevelopStep::DefaultCrop}));
  DevelopedRaw four{1, 1, 4, {0.2f, 0.4f, 0.6f, 0.8f}, false};
  FourChannelMatrix matrix{{{1, 1, 0, 0}, {0, 1, 0, 1}, {-1, 0, 0, 0}}};
  struct Case {
    float strength;
    std::array<float, 3> rgb;
  };
  // At strength 0 the colour is channel 0, the mean of channels 1 and 3, and channel 2: (0.4 +
  // 0.8) / 2 = 0.6 for green. NaN counts as 0 and 2 as 1. The full matrix gives 0.2 + 0.4 = 0.6,
  // 0.4 + 0.8 = 1.2 and -0.2, so values above 1 survive and negative ones become 0.
  const Case cases[] = {{0, {0.2f, 0.6f, 0.6f}}, {std::nanf(""), {0.2f, 0.6f, 0.6f}}, {2, {0.6f, 1.2f, 0.0f}}};
  for (const auto& c : cases) {
    RawDevelopSettings with_matrix;
    with_matrix.four_channel_matrix = matrix;
    with_matrix.matrix_strength = c.strength;
    auto rgba = developed_raw_to_rgba(four, with_matrix);
    ASSERT_TRUE(rgba.has_value());
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(rgba->pixels[i], c.rgb[i], 1e-6f) << c.strength;
    EXPECT_EQ(rgba->pixels[3], 1.0f);
  }
  DevelopedRaw mono{1, 1, 1, {0.3f}, false};
  auto grey = developed_raw_to_rgba(mono, {});
  ASSERT_TRUE(grey.has_value());
  EXPECT_EQ(grey->pixels, (std::vector<float>{0.3f, 0.3f, 0.3f, 1.0f}));
  DevelopedRaw linear{1, 1, 3, {-0.5f, 0.5f, std::nanf("")}, true};
  // Three channels pass through with alpha 1 added, but a negative value and NaN both become 0.
  EXPECT_EQ(developed_raw_to_rgba(linear, {})->pixels, (std::vector<float>{0, 0.5f, 0, 1}));
}

TEST(RawSource, RawFileNames) {
  const std::pair<const char*, bool> cases[] = {
      {"IMG_0001.CR3", true}, {"img_0001.cr3", true}, {"file.3fr", true}, {"old.CRW", true}, {"leaf.mos", true},
      {"apple.qtk", true},    {"IMG_0002.JPEG", false}, {"scan.tif", false}, {"scan.fff", false},
      {"archive.nef.bak", false}, {"dng", false},     {".nef", false},     {"/photos/a.DnG", true},
  };
  // The name alone decides, and these files need not exist. The text after the last dot counts, in
  // either case, so "archive.nef.bak" is not raw; nor is "dng" without a dot, or ".nef", whose
  // leading dot starts a name and not an extension.
  for (const auto& [name, raw] : cases) EXPECT_EQ(is_raw_file_name(name), raw) << name;
}

}  // namespace
}  // namespace ambrisa::render

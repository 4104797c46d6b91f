/*
 * Checks how a source image is shaped, corrected and rendered for a preview. Some tests call the
 * frame functions directly on small images in memory, where each pixel's red value tells which
 * source position it came from. Others write PPM files into a folder of their own, record them in
 * an edit document and send that through the renderer, which also has to refuse changed files,
 * paths outside its roots and regions outside the frame. In those the image must be on disk before
 * the document is built, because the document stores its hash. The lens tests need no files: they
 * derive a plan from the operations and run it with or without a corrector that counts its calls.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <fstream>

#include "ambrisa/platform/sha256.hpp"
#include "ambrisa/render/rapid_renderer.hpp"
#include "ambrisa/render/source_frame.hpp"
#include "ambrisa/render/overlay_geometry.hpp"

namespace ambrisa::render {
namespace {

namespace fs = std::filesystem;
namespace ops = editing::operations;

// A folder of its own per test, removed afterwards.
class SourceFrameTest : public ::testing::Test {
 protected:
  // The process id together with the test name keeps test processes that run at the same time out
  // of each other's folders.
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("render-frame-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // An 8-bit binary PPM whose pixel (x, y) has the bytes `colour(x, y)`.
  template <class Colour>
  fs::path write_ppm(const std::string& name, std::uint32_t w, std::uint32_t h, Colour colour) {
    fs::path path = dir_ / name;
    std::ofstream out(path, std::ios::binary);
    // The single newline after 255 ends the header; the pixel bytes follow directly, row by row
    // from the top, with no padding.
    out << "P6\n" << w << " " << h << "\n255\n";
    for (std::uint32_t y = 0; y < h; ++y) {
      for (std::uint32_t x = 0; x < w; ++x) {
        std::array<std::uint8_t, 3> rgb = colour(x, y);
        out.write(reinterpret_cast<const char*>(rgb.data()), 3);
      }
    }
    // The stream is closed when it goes out of scope here, so the caller can hash or render the
    // complete file at once.
    return path;
  }

  // Hashes the file's whole content as it is now, following links. A file that can't be opened
  // reads as empty and gives the hash of no bytes rather than an error.
  static std::string blob_of(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return platform::sha256_hex(bytes);
  }

  // Builds a document without operations for a file that already exists. The hash is taken during
  // this call, so a later change to the file makes the document stale. The width and height are
  // recorded as given and aren't compared with the file.
  editing::ZevirEditDocument document_for(const fs::path& source, std::uint32_t w, std::uint32_t h) {
    editing::ZevirEditDocument document;
    document.version = 1;
    document.rapid_build = "test";
    document.revision = 1;
    document.source.path.text = source.string();
    document.source.source_blob = blob_of(source);
    document.source.width = w;
    document.source.height = h;
    document.source.input_stage = editing::PixelStage::display_rgb;
    return document;
  }

  // Asks for full quality at exactly w x h under a fresh request id. The revision is the same 1
  // that document_for records.
  static RapidPreviewOptions options_for(std::uint32_t w, std::uint32_t h) {
    RapidPreviewOptions options;
    options.request_id = platform::Uuid::random_v4();
    options.revision = 1;
    options.width = w;
    options.height = h;
    options.quality = ZevirPreviewQuality::Full;
    return options;
  }

  fs::path dir_;
};

// Pixel (x, y) of a w x h image holds x + 100 y in red and alpha 1.
RgbaImage numbered(std::uint32_t w, std::uint32_t h) {
  // Green and blue stay 0. Red values are distinct only up to a width of 100: at 101, pixels (100,
  // 0) and (0, 1) would both hold 100.
  RgbaImage image{w, h, std::vector<float>(std::size_t{w} * h * 4, 0.0f)};
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      image.pixels[(std::size_t{y} * w + x) * 4] = float(x + 100 * y);
      image.pixels[(std::size_t{y} * w + x) * 4 + 3] = 1;
    }
  }
  return image;
}

// Does no bounds check, so x and y must lie inside the image. Widening y first keeps the index
// from overflowing 32 bits.
float red_at(const RgbaImage& image, std::uint32_t x, std::uint32_t y) {
  return image.pixels[(std::size_t{y} * image.width + x) * 4];
}

TEST_F(SourceFrameTest, GeometryInForceAndItsPixelMoves) {
  editing::ZevirEditDocument document;
  // The result has two layers: the outer one carries an error, the inner one is empty when no
  // operation shapes the frame. A document without operations is therefore a success with nothing
  // inside.
  EXPECT_FALSE(frame_geometry_of(document)->has_value());
  // The first geometry with a crop wins over later ones.
  ops::Geometry cropped;
  // On a 10 x 10 image this crop runs from 2.5 to 7.5 on both axes, so its edges fall in the
  // middle of pixels and the rounding direction matters.
  cropped.crop = editing::Float4{0.25f, 0.25f, 0.5f, 0.5f};
  // Slightly off 90 on purpose: an angle this close still has to move whole pixels, since the
  // checks below compare red values exactly, which resampling would blur.
  cropped.rotation_degrees = 90.005f;  // a quarter turn
  ops::Geometry later;
  later.rotation_degrees = 180;
  document.operations = {cropped, later};
  auto geometry = frame_geometry_of(document);
  ASSERT_TRUE(geometry.has_value() && geometry->has_value());
  auto shaped = apply_frame_geometry(numbered(10, 10), **geometry);
  ASSERT_TRUE(shaped.has_value()) << shaped.error().message();
  // Outward rounding: pixels 2..7 of both axes, then turned clockwise.
  EXPECT_EQ(shaped->width, 6u);
  EXPECT_EQ(shaped->height, 6u);
  EXPECT_EQ(red_at(*shaped, 0, 0), 2 + 100 * 7);  // the old bottom-left corner
  // The old top-left corner (2, 2) ends at the top right, which together with the check above
  // fixes the direction of the turn.
  EXPECT_EQ(red_at(*shaped, 5, 0), 2 + 100 * 2);

  // Without a crop the last geometry's values count; flips mirror.
  ops::Geometry flipped;
  flipped.rotation_degrees = -90;  // 270 degrees clockwise
  flipped.flip_horizontal = true;
  document.operations = {later, flipped};
  // Only the -90 counts, not the 180 before it. The order of turn and flip shows in the result:
  // turning the 4 x 3 image puts the old (3, 2) at the top right, and the mirror then brings it to
  // the top left, giving 203. Flipping first would put the old (0, 0) there, giving 0.
  auto turned = apply_frame_geometry(numbered(4, 3), **frame_geometry_of(document));
  ASSERT_TRUE(turned.has_value());
  EXPECT_EQ(turned->width, 3u);
  EXPECT_EQ(turned->height, 4u);
  EXPECT_EQ(red_at(*turned, 0, 0), 3 + 100 * 2);
}

TEST_F(SourceFrameTest, ManualPerspective) {
  editing::ZevirEditDocument document;
  ops::Geometry turned;
  turned.rotation_degrees = 90;
  ops::PerspectiveTransform identity;
  document.operations = {turned, identity};
  // Sliders at identity leave the geometry as it is.
  auto untouched = frame_geometry_of(document);
  ASSERT_TRUE(untouched.has_value() && untouched->has_value());
  // An identity transform that follows must neither reset the turn nor switch the warp, or
  // documents with untouched sliders would change their look.
  EXPECT_EQ((*untouched)->rotation_degrees, 90);
  EXPECT_EQ((*untouched)->warp, editing::ZevirPerspectiveWarp::bilinear);

  // An active perspective without a crop starts from the plain frame.
  ops::PerspectiveTransform vertical;
  vertical.params.vertical = 40;
  document.operations = {turned, vertical};
  auto moved = frame_geometry_of(document);
  ASSERT_TRUE(moved.has_value() && moved->has_value());
  // The 90 degree turn from the earlier operation is dropped here, unlike in the identity case
  // above.
  EXPECT_EQ((*moved)->rotation_degrees, 0);
  EXPECT_EQ((*moved)->warp, editing::ZevirPerspectiveWarp::projective);
  // Top-left corner: X = -0.5, Y = -0.5, kv = 0.12: (-0.06, 0).
  EXPECT_NEAR((*moved)->perspective[0], -0.06f, 1e-6f);
  EXPECT_NEAR((*moved)->perspective[1], 0.0f, 1e-6f);
  auto warped = apply_frame_geometry(numbered(20, 20), **moved);
  ASSERT_TRUE(warped.has_value()) << warped.error().message();
  EXPECT_EQ(warped->width, 20u);
  // The warp keeps the frame's size, so only the pixel content can show that it ran.
  EXPECT_NE(warped->pixels, numbered(20, 20).pixels);

  // A constrained crop with nothing to cut keeps the whole frame.
  ops::PerspectiveTransform constrained;
  constrained.params.constrain_crop = true;
  document.operations = {constrained};
  auto whole = apply_frame_geometry(numbered(8, 8), **frame_geometry_of(document));
  ASSERT_TRUE(whole.has_value()) << whole.error().message();
  EXPECT_EQ(whole->width, 8u);
  EXPECT_EQ(whole->pixels, numbered(8, 8).pixels);
}

TEST_F(SourceFrameTest, ConstrainedCropsOfRotatedFramesKeepOnlySourcePixels) {
  // A 2:1 frame turned by 10 degrees: the largest centred 2:1 rectangle inside
  // has k = min(A / (A cos + B sin), B / (A sin + B cos)) = 0.75069 of each
  // side (A = 100, B = 50); taken as a square frame it would be 0.86322.
  auto wide = constrained_crop_for_perspective({}, 10, false, false, 2.0);
  ASSERT_TRUE(wide.has_value()) << wide.error();
  EXPECT_NEAR(wide->width, 0.75069f, 2e-4f);
  EXPECT_NEAR(wide->height, 0.75069f, 2e-4f);
  // The crop is centred, so half of what it gives up lies on each side: (1 - 0.75069) / 2 is about
  // 0.12466.
  EXPECT_NEAR(wide->x, (1 - 0.75069f) / 2, 2e-4f);
  // Leaving out the aspect ratio means a square frame, where the limit is 1 / (cos 10 + sin 10) =
  // 0.86322.
  auto square = constrained_crop_for_perspective({}, 10, false, false);
  ASSERT_TRUE(square.has_value());
  EXPECT_NEAR(square->width, 0.86322f, 2e-4f);
  // A quarter turn swaps the sides and cuts nothing.
  auto turned = constrained_crop_for_perspective({}, 90, false, false, 2.0);
  ASSERT_TRUE(turned.has_value());
  EXPECT_NEAR(turned->width, 1, 1e-6f);

  FrameGeometry geometry;
  geometry.rotation_degrees = 10;
  // With this warp apply_frame_geometry works out the crop from the frame's own 2:1 shape; no crop
  // is set on the geometry.
  geometry.warp = editing::ZevirPerspectiveWarp::constrained_projective;
  RgbaImage frame{200, 100, std::vector<float>(200 * 100 * 4, 1.0f)};
  auto cropped = apply_frame_geometry(frame, geometry);
  ASSERT_TRUE(cropped.has_value()) << cropped.error().message();
  // 200 * 0.75069 is about 150.1 and 100 * 0.75069 about 75.1. The margin of 2 leaves room for
  // rounding the edges to whole pixels.
  EXPECT_NEAR(cropped->width, 150, 2);
  EXPECT_NEAR(cropped->height, 75, 2);
  // The input is opaque throughout, so a low alpha in the result marks pixels taken from beyond
  // its edge. The limit of 0.5 still lets pixels on the border blend a little.
  float least_alpha = 1;
  for (std::size_t i = 3; i < cropped->pixels.size(); i += 4) least_alpha = std::min(least_alpha, cropped->pixels[i]);
  EXPECT_GT(least_alpha, 0.5f) << "the crop kept pixels from outside the turned source";
}

TEST_F(SourceFrameTest, GeneratedCanvasPlacesAndBlends) {
  // A 4 x 3 source goes into a 6 x 5 canvas at column 1, row 2. It covers columns 1 to 4 and rows
  // 2 to 4, which leaves two empty rows above, none below and one empty column on either side.
  editing::ZevirGeneratedCanvas canvas{4, 3, 6, 5, {1, 2}};
  auto placed = extend_to_generated_canvas(numbered(4, 3), canvas, nullptr);
  ASSERT_TRUE(placed.has_value());
  EXPECT_EQ(placed->width, 6u);
  EXPECT_EQ(placed->height, 5u);
  EXPECT_EQ(red_at(*placed, 1, 2), 0);  // the source's first pixel
  EXPECT_EQ(red_at(*placed, 4, 4), 3 + 200);
  EXPECT_EQ(placed->pixels[3], 0);  // transparent around the source
  // This is the alpha of pixel (1, 2). Its red is 0 like that of the empty border, so only the
  // alpha proves that the source was placed there.
  EXPECT_EQ(placed->pixels[(2 * 6 + 1) * 4 + 3], 1);
  // One column wider than the canvas expects. The mismatch is refused rather than cropped or
  // scaled.
  auto wrong = extend_to_generated_canvas(numbered(5, 3), canvas, nullptr);
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().message(), "rapid preview failed: source dimensions do not match generated canvas input");

  RgbaImage content{6, 5, std::vector<float>(6 * 5 * 4, 1000.0f)};
  auto blended = blend_generated_canvas(*placed, content, 0.25f, nullptr);
  ASSERT_TRUE(blended.has_value());
  // The opacity moves each value a quarter of the way to the content: 203 + 797 * 0.25 = 402.25.
  EXPECT_FLOAT_EQ(red_at(*blended, 4, 4), 203 + (1000 - 203) * 0.25f);
  // An opacity above 1 is an error; it isn't clamped.
  EXPECT_FALSE(blend_generated_canvas(*placed, content, 1.5f, nullptr).has_value());
}

TEST_F(SourceFrameTest, TheRenderAppliesCanvasFlatFieldRetouchAndProfile) {
  // Red and green are equal everywhere, so any difference between them after the render comes from
  // the profile. Blue is full on the left and absent on the right, which the clone check below
  // relies on.
  const auto source = write_ppm("photo.ppm", 8, 6, [](auto x, auto) {
    return std::array<std::uint8_t, 3>{188, 188, std::uint8_t(x < 4 ? 255 : 0)};
  });
  // The calibration is half as bright on the right half: the right half of
  // the image is lifted against the left one.
  const auto flat = write_ppm("flat.ppm", 8, 6, [](auto x, auto) {
    return x < 4 ? std::array<std::uint8_t, 3>{255, 255, 255} : std::array<std::uint8_t, 3>{188, 188, 188};
  });
  auto document = document_for(source, 8, 6);
  ops::FlatField field{blob_of(flat), editing::RecordedPath{flat.string()}};
  ops::CameraProfile doubled;  // red twice as strong
  doubled.profile.profile_id = "red";
  doubled.profile.matrix = {{{2, 0, 0}, {0, 1, 0}, {0, 0, 1}}};
  document.operations = {doubled, field};
  // The second argument lists the folders that the renderer may read from; both images lie in this
  // one.
  RapidEngineRenderer renderer(nullptr, {dir_});
  auto output = renderer.render_document(document, options_for(8, 6), {});
  ASSERT_TRUE(output.has_value()) << output.error().message();
  ASSERT_TRUE(output->linear_pixels.has_value());
  const RgbaImage& linear = *output->linear_pixels;
  // Red doubled by the profile; the right half lifted by the flat field.
  EXPECT_NEAR(red_at(linear, 0, 0) / linear.pixels[1], 2.0f, 1e-4f);
  // Compares green at (4, 0) with green at (0, 0), since the profile leaves green alone and the
  // source has the same green in both halves. A calibration byte of 188 is about 0.503 in linear
  // light, so the lift is about 1 / 0.503 = 1.99, hence the margin of 0.02.
  EXPECT_NEAR(linear.pixels[(4 * 4) + 1] / linear.pixels[1], 2.0f, 0.02f);

  // A changed calibration is refused with its sentence.
  std::ofstream(flat, std::ios::app) << "x";
  auto changed = renderer.render_document(document, options_for(8, 6), {});
  ASSERT_FALSE(changed.has_value());
  EXPECT_EQ(changed.error().message(),
            "rapid preview failed: flat-field calibration changed since the edit document was saved");
  // The hash is taken again from the changed file, so the only thing wrong with this operation is
  // its absent path.
  document.operations = {ops::FlatField{blob_of(flat), std::nullopt}};
  EXPECT_EQ(renderer.render_document(document, options_for(8, 6), {}).error().message(),
            "rapid preview failed: flat-field calibration content path is unavailable");

  // A clone spot copies the left half's colour into the right half.
  ops::Retouch spot;
  spot.source_point = {0.2f, 0.5f};
  // Points are fractions of the frame: 0.8 * 8 = 6.4 and 0.5 * 6 = 3, so the spot's centre falls
  // in pixel (6, 3), which is read below.
  spot.target_point = {0.8f, 0.5f};
  spot.radius = 0.2f;
  spot.opacity = 1;
  document.operations = {spot};
  auto retouched = renderer.render_document(document, options_for(8, 6), {});
  ASSERT_TRUE(retouched.has_value()) << retouched.error().message();
  // Sums red and blue at (6, 3). Red is about 0.50 in both halves and the right half has no blue
  // of its own, so a sum above 0.9 needs blue brought over from the left.
  EXPECT_GT(red_at(*retouched->linear_pixels, 6, 3) + retouched->linear_pixels->pixels[(3 * 8 + 6) * 4 + 2], 0.9f);
}

TEST_F(SourceFrameTest, FilesOutsideTheReadableRootsAreRefused) {
  const auto source = write_ppm("photo.ppm", 4, 4, [](auto, auto) { return std::array<std::uint8_t, 3>{9, 9, 9}; });
  const fs::path inner = dir_ / "library";
  fs::create_directories(inner);
  // The only root is the inner folder, so the photo one level above it is out of reach although
  // the file and its hash are valid.
  RapidEngineRenderer renderer(nullptr, {inner});
  auto outside = renderer.render_document(document_for(source, 4, 4), options_for(4, 4), {});
  ASSERT_FALSE(outside.has_value());
  EXPECT_EQ(outside.error().kind, RapidErrorKind::InvalidPath);
  EXPECT_NE(outside.error().message().find("lies outside the library's managed folders"), std::string::npos)
      << outside.error().message();
  // A link inside the root that points out of it is refused too.
  fs::create_symlink(source, inner / "link.ppm");
  auto linked = renderer.render_document(document_for(inner / "link.ppm", 4, 4), options_for(4, 4), {});
  ASSERT_FALSE(linked.has_value());
  EXPECT_EQ(linked.error().kind, RapidErrorKind::InvalidPath);
  // The same bytes as a real file inside the root are accepted, which shows that the refusals
  // above depend on the place and not on the image.
  fs::copy_file(source, inner / "photo.ppm");
  auto inside = renderer.render_document(document_for(inner / "photo.ppm", 4, 4), options_for(4, 4), {});
  EXPECT_TRUE(inside.has_value()) << inside.error().message();
  // Stored content outside the roots is refused before it is read.
  auto document = document_for(inner / "photo.ppm", 4, 4);
  // The recorded hash is the right one for this file, so the refusal isn't a mismatch of content.
  document.operations = {ops::FlatField{blob_of(source), editing::RecordedPath{source.string()}}};
  auto content = renderer.render_document(document, options_for(4, 4), {});
  ASSERT_FALSE(content.has_value());
  EXPECT_EQ(content.error().kind, RapidErrorKind::InvalidPath);
}

TEST_F(SourceFrameTest, RegionMustLieInsideTheShapedFrame) {
  const auto source = write_ppm("photo.ppm", 8, 8, [](auto, auto) { return std::array<std::uint8_t, 3>{9, 9, 9}; });
  auto document = document_for(source, 8, 8);
  ops::Geometry crop;
  crop.crop = editing::Float4{0, 0, 0.5f, 0.5f};
  document.operations = {crop};
  RapidEngineRenderer renderer(nullptr, {dir_});
  struct Case {
    PreviewRoi roi;
    bool accepted;
  };
  // The crop leaves 4 x 4 of the 8 x 8 source. The second region ends at column 5, which would fit
  // the source but not the cropped frame. The third has no width, and the last is the single pixel
  // in the far corner.
  const Case cases[] = {{{0, 0, 4, 4}, true}, {{1, 0, 4, 4}, false}, {{0, 0, 0, 4}, false}, {{3, 3, 1, 1}, true}};
  for (const auto& c : cases) {
    auto options = options_for(c.roi.width, c.roi.height);
    options.roi = c.roi;
    auto output = renderer.render_document(document, options, {});
    EXPECT_EQ(output.has_value(), c.accepted) << c.roi.x << "," << c.roi.width;
    if (!output) {
      EXPECT_EQ(output.error().kind, RapidErrorKind::InvalidPreviewRequest);
    }
  }
}

}  // namespace
}  // namespace ambrisa::render

namespace ambrisa::render {
namespace {

// Leaves the vignette midpoint for the caller to set, because its presence decides how the plan
// treats the vignette.
editing::ZevirLensProfile lens_profile(std::string id) {
  editing::ZevirLensProfile profile;
  profile.profile_id = std::move(id);
  profile.chromatic_aberration = 3;
  profile.vignette = 20;
  return profile;
}

TEST(LensCorrectionPlan, EachOperationReplacesTheEarlierOnes) {
  editing::ZevirEditDocument document;
  ops::LensCorrection named;
  named.profile_id = "lens";
  named.profile_data = lens_profile("lens");
  named.profile_data->vignette_midpoint = 0.3f;
  named.chromatic_aberration = 2;
  named.vignette = 10;
  document.operations = {named};
  auto plan = lens_correction_plan(document);
  ASSERT_TRUE(plan.has_value());
  // The profile's aberration is added to the operation's own: 3 + 2 = 5.
  EXPECT_FLOAT_EQ(plan->chromatic_aberration, 5);
  EXPECT_FLOAT_EQ(plan->profile_vignette, 20);
  EXPECT_FLOAT_EQ(plan->profile_vignette_midpoint, 0.3f);
  EXPECT_FLOAT_EQ(*plan->correction_vignette, 10);  // the profile's vignette is its own falloff

  // Without a midpoint the profile's vignette joins the correction's.
  named.profile_data->vignette_midpoint.reset();
  ops::LensCorrection plain;
  plain.distortion = -4;
  plain.chromatic_aberration = 1;
  document.operations = {named, plain};
  plan = lens_correction_plan(document);
  ASSERT_TRUE(plan.has_value());
  EXPECT_TRUE(plan->profile.has_value());  // kept from the earlier operation
  // The later operation's amount stands alone: 1, with neither the earlier 2 nor the kept
  // profile's 3 added to it.
  EXPECT_FLOAT_EQ(plan->chromatic_aberration, 1);
  EXPECT_FLOAT_EQ(plan->distortion, -4);
  EXPECT_FLOAT_EQ(*plan->correction_vignette, 0);
  document.operations = {named};
  // With the midpoint removed the two vignettes become one amount: 10 + 20 = 30.
  EXPECT_FLOAT_EQ(*lens_correction_plan(document)->correction_vignette, 30);

  // Names a profile without carrying its data. The plan fails here instead of going on without the
  // correction.
  ops::LensCorrection bare;
  bare.profile_id = "lens";
  document.operations = {bare};
  EXPECT_EQ(lens_correction_plan(document).error().message(),
            "rapid preview failed: lens profile data is missing from the edit document");
  bare.profile_data = lens_profile("other");
  document.operations = {bare};
  EXPECT_EQ(lens_correction_plan(document).error().message(),
            "rapid preview failed: lens profile id does not match its profile data");
}

// Stands in for the lens engine: it leaves the pixels alone, reports success and counts the calls,
// so a test can tell which steps of a plan reached it.
struct CountingCorrector final : LensCorrector {
  int profiles = 0, aberrations = 0, defringes = 0;
  std::expected<void, RapidError> apply_profile(RgbaImage&, const editing::ZevirLensProfile&) override {
    ++profiles;
    return {};
  }
  std::expected<void, RapidError> apply_chromatic_aberration(RgbaImage&, float) override {
    ++aberrations;
    return {};
  }
  std::expected<void, RapidError> apply_defringe(RgbaImage&, const editing::ZevirDefringeParams&,
                                                 const CancelToken*) override {
    ++defringes;
    return {};
  }
};

TEST(LensCorrectionPlan, StepsRunOnlyWhenTheyHaveAnEffect) {
  LensCorrectionPlan plan;
  plan.distortion = 1e-7f;  // below 2^-23: nothing
  auto untouched = apply_lens_correction(numbered(16, 16), plan, nullptr, nullptr);
  ASSERT_TRUE(untouched.has_value());
  EXPECT_EQ(untouched->pixels, numbered(16, 16).pixels);
  // Distortion works with a null corrector, whereas the aberration below is refused without one.
  plan.distortion = 30;
  auto warped = apply_lens_correction(numbered(16, 16), plan, nullptr, nullptr);
  ASSERT_TRUE(warped.has_value());
  EXPECT_NE(warped->pixels, numbered(16, 16).pixels);

  plan.distortion = 0;
  plan.chromatic_aberration = 2;
  EXPECT_EQ(apply_lens_correction(numbered(4, 4), plan, nullptr, nullptr).error().message(),
            "rapid preview failed: the render cannot apply chromatic aberration corrections yet");
  CountingCorrector corrector;
  plan.profile = lens_profile("lens");
  plan.defringe = editing::ZevirDefringeParams{};
  ASSERT_TRUE(apply_lens_correction(numbered(4, 4), plan, &corrector, nullptr).has_value());
  EXPECT_EQ(corrector.profiles, 1);
  EXPECT_EQ(corrector.aberrations, 1);
  EXPECT_EQ(corrector.defringes, 0);  // no amount set
  // The id is checked for more than emptiness: a single space is refused even with a corrector at
  // hand.
  plan.profile->profile_id = " ";
  EXPECT_EQ(apply_lens_correction(numbered(4, 4), plan, &corrector, nullptr).error().message(),
            "rapid preview failed: lens profile calibration is invalid");
}

}  // namespace
}  // namespace ambrisa::render

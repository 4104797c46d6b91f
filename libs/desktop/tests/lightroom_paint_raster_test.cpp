// The paint raster task of a Lightroom import over a real mask folder: each
// correction becomes a stored OpenEXR mask and its operations, or one warning.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "ambrisa/desktop/lightroom_paint_raster.hpp"
#include "ambrisa/platform/process.hpp"
#include "ambrisa/platform/sha256.hpp"
#include "desktop_test_support.hpp"

namespace ambrisa::desktop {
namespace {

namespace fs = std::filesystem;
namespace ops = editing::operations;
using desktop_test::TempFolder;
using editing::LightroomPaintMask;

// Feeds hand-built corrections to run_lightroom_paint_raster_task and checks the operations, the
// warnings and the files left in the masks folder. stroke() makes a plain correction,
// depth_limited() adds a range refinement to it, and input_for() wraps them with a 40 by 30 canvas
// and a folder below the test's own TempFolder. The tests then set a depth map or spoil one input
// before running the task. Stored masks are read back through the vips program as well as hashed.
LightroomPaintMask stroke(std::optional<std::string> name = {}) {
  LightroomPaintMask correction;
  // One dab in the middle leaves part of the canvas bare; the check that the smallest mask value
  // is 0 depends on that.
  correction.dabs = {editing::ZevirPaintDabSource{{0.5f, 0.5f}, 0.2f, {}, {}}};
  correction.hardness = 1;
  correction.adjustment.exposure_ev = 0.5f;
  // Left empty, the name becomes "Brush" in the operation's label.
  correction.label = std::move(name);
  return correction;
}

// The depth limits sit inside the luminance refinement, so one correction asks for both. With a
// depth map it gives two operations, without one a single warning and no operation.
LightroomPaintMask depth_limited() {
  LightroomPaintMask correction = stroke("Near");
  correction.luminance_range = editing::LightroomLuminanceRefinement{
      editing::Float2{0.1f, 0.9f}, std::nullopt, std::nullopt, 0, false, 1, editing::LightroomDepthRefinement{{0.2f, 0.6f}, 0.25f}};
  return correction;
}

// Just a reference: no test here writes a file at this path. The default size equals the canvas of
// input_for(), and a width of 0 makes the task refuse the map.
editing::ZevirMaskRef depth_map(std::uint32_t width = 40) {
  editing::ZevirMaskRef depth;
  depth.mask_blob = std::string(64, 'd');
  depth.mask_path = editing::RecordedPath{"/edit-assets/masks/depth.exr"};
  depth.width = width;
  depth.height = 30;
  return depth;
}

// The depth map stays unset, so a depth-limited correction fails unless the test adds one. The
// masks folder is named here but not created.
LightroomPaintRasterInput input_for(const TempFolder& folder, std::vector<LightroomPaintMask> corrections) {
  LightroomPaintRasterInput input;
  input.corrections = std::move(corrections);
  input.masks_folder = folder.path / "edit-assets" / "masks";
  input.source_blob = std::string(64, 's');
  input.width = 40;
  input.height = 30;
  return input;
}

// Needs vips installed at this path; it prints the statistic as text. If the process can't be run
// the result is -1, which fails both the check for above 0 and the one for equal to 0.
double vips_statistic(const std::string& statistic, const fs::path& image) {
  platform::ProcessRequest request;
  request.program = "/usr/bin/vips";
  request.args = {statistic, image.string()};
  const auto run = platform::run_process(request);
  EXPECT_TRUE(run && run->exit_code == 0) << (run ? run->stderr_bytes : "");
  return run ? std::stod(run->stdout_bytes) : -1;
}

TEST(LightroomPaintRasterTask, EachCorrectionIsStoredWithItsOperationsOrWarnedAbout) {
  const TempFolder folder;
  auto input = input_for(folder, {stroke(), depth_limited(), stroke("Sky")});
  const auto result = run_lightroom_paint_raster_task(input);
  // The middle correction has no depth map. It drops out with its warning and leaves no gap, so
  // the third correction's operation is at index 1.
  EXPECT_EQ(result.warnings, (std::vector<std::string>{"Mask/Paint depth range: depth map unavailable"}));
  ASSERT_EQ(result.operations.size(), 2u);
  const auto& first = std::get<ops::Local>(result.operations[0]);
  const auto& third = std::get<ops::Local>(result.operations[1]);
  EXPECT_EQ(first.mask.label, "Lightroom XMP: Brush");
  EXPECT_EQ(third.mask.label, "Lightroom XMP: Sky");
  EXPECT_EQ(first.adjustment.exposure_ev, 0.5f);
  for (const auto* local : {&first, &third}) {
    const editing::ZevirMaskRef& mask = local->mask;
    EXPECT_EQ(mask.source_blob, std::string(64, 's'));
    EXPECT_EQ(mask.width, 40u);
    EXPECT_EQ(mask.height, 30u);
    EXPECT_EQ(mask.input_stage, editing::PixelStage::display_rgb);
    EXPECT_EQ(mask.feather, 0.0f);
    EXPECT_EQ(mask.opacity, 1.0f);
    ASSERT_TRUE(mask.mask_path);
    const fs::path stored(mask.mask_path->text);
    EXPECT_EQ(stored, input.masks_folder / (mask.mask_blob + ".exr"));
    // The file is named after the SHA-256 of its own bytes, which is how equal strokes come to
    // share one file.
    EXPECT_EQ(platform::sha256_file(stored)->sha256, mask.mask_blob);
    // Read back by vips: the dab's disc is covered and the corners are not.
    EXPECT_GT(vips_statistic("max", stored), 0);
    EXPECT_EQ(vips_statistic("min", stored), 0);
  }
  // The same strokes give the same mask, stored once.
  EXPECT_EQ(first.mask.mask_blob, third.mask.mask_blob);
  // Counts the folder's entries, so a leftover temporary file would fail this too.
  EXPECT_EQ(std::distance(fs::directory_iterator(input.masks_folder), fs::directory_iterator()), 1);

  // No corrections is valid input: neither operations nor warnings.
  EXPECT_TRUE(run_lightroom_paint_raster_task(input_for(folder, {})).operations.empty());
  EXPECT_TRUE(run_lightroom_paint_raster_task(input_for(folder, {})).warnings.empty());
}

TEST(LightroomPaintRasterTask, DepthLimitedCorrectionsUseTheDepthMap) {
  const TempFolder folder;
  auto input = input_for(folder, {depth_limited()});
  input.depth_map = depth_map();
  const auto result = run_lightroom_paint_raster_task(input);
  // The message is evaluated only when the assertion fails, so front() is not called on an empty
  // list.
  ASSERT_TRUE(result.warnings.empty()) << result.warnings.front();
  ASSERT_EQ(result.operations.size(), 2u);
  // The order matters here: the depth range operation comes first, then the luminance range with
  // the correction's label.
  EXPECT_EQ(std::get<ops::DepthRangeLocal>(result.operations[0]).depth_blob, std::string(64, 'd'));
  EXPECT_EQ(std::get<ops::RangeLocal>(result.operations[1]).label, "Lightroom XMP: Near");
}

TEST(LightroomPaintRasterTask, EveryStepsFailureIsOneWarning) {
  struct Case {
    std::string what;
    std::function<void(LightroomPaintRasterInput&, const TempFolder&)> change;
    // Compared as a prefix, since the storage warning goes on with details of the failure.
    std::string warning;
    // True just for the depth map of the wrong size: that is refused after the mask has been
    // stored, while the other cases stop before anything is written.
    bool mask_kept = false;
  };
  const Case cases[] = {
      {"no depth map, with the reason",
       [](LightroomPaintRasterInput& in, const TempFolder&) { in.depth_unavailable_reason = "the model pack is not installed"; },
       "Mask/Paint depth range: the model pack is not installed"},
      {"canvas too large",
       [](LightroomPaintRasterInput& in, const TempFolder&) {
         // With a depth map present, its absence can't be what causes the warning.
         in.depth_map = depth_map();
         // An empty canvas is refused with the same text as one that is too large.
         in.width = 0;
       },
       "Mask/Paint: Lightroom brush mask dimensions exceed Ambrisa's supported canvas limit"},
      {"mask folder is a file",
       [](LightroomPaintRasterInput& in, const TempFolder& folder) {
         in.depth_map = depth_map();
         in.masks_folder = folder.path / "taken";
         // A plain file takes the folder's place, so no mask can be stored under it.
         desktop_test::write_file(in.masks_folder, "x");
       },
       "Mask/Paint storage: "},
      {"depth map of another size",
       [](LightroomPaintRasterInput& in, const TempFolder&) { in.depth_map = depth_map(0); },
       "Mask/Paint depth range: generated Lightroom depth mask has invalid dimensions", true},
  };
  for (const auto& c : cases) {
    // A new folder for each case, so a mask kept by one can't be counted in another.
    const TempFolder folder;
    auto input = input_for(folder, {depth_limited()});
    c.change(input, folder);
    const auto result = run_lightroom_paint_raster_task(input);
    EXPECT_TRUE(result.operations.empty()) << c.what;
    ASSERT_EQ(result.warnings.size(), 1u) << c.what;
    EXPECT_TRUE(result.warnings[0].starts_with(c.warning)) << c.what << ": " << result.warnings[0];
    // A mask stored before its operations were refused stays.
    const bool kept = fs::is_directory(input.masks_folder) && !fs::is_empty(input.masks_folder);
    // The folder may be missing or a file here, which is why is_directory is asked before
    // is_empty.
    EXPECT_EQ(kept, c.mask_kept) << c.what;
  }
}

}  // namespace
}  // namespace ambrisa::desktop

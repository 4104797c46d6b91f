/*
 * Tests how recorded asset paths are rebound to a local edit-asset store and which files load as a
 * LUT. The tests build small image and LUT files in a temporary folder and name the stored ones by
 * the SHA-256 of their bytes, which is how a blob is expected to be found.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "ambrisa/editing/managed_assets.hpp"
#include "ambrisa/platform/sha256.hpp"
#include "temp_folder.hpp"

namespace ambrisa::editing {
namespace {

namespace fs = std::filesystem;
namespace ops = operations;

// Returns the hash of the bytes. The temporary stream closes at the end of its statement, so the
// file is complete before a caller renames it.
std::string put(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
  return platform::sha256_hex(bytes);
}

// A 2 x 2 grey image the image library reads from its header.
std::string grey(char shade) { return std::string("P5\n2 2\n255\n") + std::string(4, shade); }

// Size 2 needs 2 x 2 x 2 = 8 rows, with the first column changing fastest.
const std::string cube = "LUT_3D_SIZE 2\n0 0 0\n1 0 0\n0 1 0\n1 1 0\n0 0 1\n1 0 1\n0 1 1\n1 1 1\n";

// Has one operation for each outcome, checked by its position in the list. A path is expected to
// change only when the blob is in the store, or can be imported from the recorded path, and the
// file is usable; otherwise the recorded value stays.
TEST(AssetRebinding, PathsPointIntoThisStoreWhereTheBlobIsFound) {
  const testing::TempFolder data;
  const fs::path root = data / "edit-assets";
  // A depth map stored here under another extension than the recorded path's.
  const auto depth = put(root / "masks" / "x.pgm", grey('a'));
  fs::rename(root / "masks" / "x.pgm", root / "masks" / (depth + ".pgm"));
  // A mask outside the store that holds its blob: it is imported.
  const auto outside = put(data / "elsewhere" / "mask.pgm", grey('b'));
  // A file whose bytes are not the blob it is named for.
  put(data / "elsewhere" / "wrong.pgm", grey('c'));
  // A LUT that loads and one that does not.
  const auto lut = put(root / "luts" / "l.cube", cube);
  fs::rename(root / "luts" / "l.cube", root / "luts" / (lut + ".cube"));
  const auto broken = put(root / "luts" / "b.cube", "not a lut");
  fs::rename(root / "luts" / "b.cube", root / "luts" / (broken + ".cube"));

  ops::DepthRangeLocal moved;
  moved.depth_blob = depth;
  moved.depth_path = RecordedPath{"/other/machine/edit-assets/masks/" + depth + ".png"};
  ops::LensBlur unknown;
  unknown.depth_blob = std::string(64, 'e');
  ops::Local imported;
  imported.mask.mask_blob = outside;
  imported.mask.mask_path = RecordedPath{(data / "elsewhere" / "mask.pgm").string()};
  // The recorded file exists, but its hash is not the 64 f's claimed, so it must be neither
  // imported nor linked, and no flat-field folder may appear.
  ops::FlatField mismatched;
  mismatched.calibration_blob = std::string(64, 'f');
  mismatched.calibration_path = RecordedPath{(data / "elsewhere" / "wrong.pgm").string()};
  ops::Lut3d loads{lut, RecordedPath{"/gone/" + lut + ".cube"}, 1};
  ops::Lut3d does_not_load{broken, RecordedPath{"/gone/" + broken + ".cube"}, 1};
  // The blob is in the store, yet with no recorded path none is to be filled in.
  ops::ColorRangeLocal untouched;
  untouched.spatial_mask = ZevirMaskRef{};
  untouched.spatial_mask->mask_blob = depth;

  const auto rebound = rebind_edit_asset_paths(
      root, {moved, unknown, imported, mismatched, loads, does_not_load, untouched, ops::Hsl{}});
  ASSERT_EQ(rebound.size(), 8u);
  EXPECT_EQ(std::get<ops::DepthRangeLocal>(rebound[0]).depth_path->text, (root / "masks" / (depth + ".pgm")).string());
  EXPECT_FALSE(std::get<ops::LensBlur>(rebound[1]).depth_path.has_value());
  EXPECT_EQ(std::get<ops::Local>(rebound[2]).mask.mask_path->text, (root / "masks" / (outside + ".pgm")).string());
  EXPECT_TRUE(fs::is_regular_file(root / "masks" / (outside + ".pgm")));
  EXPECT_EQ(std::get<ops::FlatField>(rebound[3]).calibration_path, mismatched.calibration_path);
  EXPECT_FALSE(fs::exists(root / "flat-field"));
  EXPECT_EQ(std::get<ops::Lut3d>(rebound[4]).lut_path->text, (root / "luts" / (lut + ".cube")).string());
  EXPECT_EQ(std::get<ops::Lut3d>(rebound[5]).lut_path, does_not_load.lut_path);
  EXPECT_FALSE(std::get<ops::ColorRangeLocal>(rebound[6]).spatial_mask->mask_path.has_value());
}

// The side must be a cube: 8 = 2^3 and 27 = 3^3 pass, 9 does not, and 8 x 4 is not square. Level 2
// gives 8 x 8 = 64 = 4^3 pixels, a full colour cube with 4 steps per channel.
TEST(AssetRebinding, HaldClutImagesMustBeSquaresOfCubedLevels) {
  const testing::TempFolder data;
  auto image = [&](std::string name, int width, int height) {
    const auto path = data / name;
    put(path, "P5\n" + std::to_string(width) + " " + std::to_string(height) + "\n255\n" +
                  std::string(static_cast<std::size_t>(width * height), 'a'));
    return path;
  };
  EXPECT_TRUE(managed_lut_loads(image("eight.tif", 8, 8)));  // level 2
  EXPECT_TRUE(managed_lut_loads(image("level3.tiff", 27, 27)));
  EXPECT_FALSE(managed_lut_loads(image("nine.tif", 9, 9)));
  EXPECT_FALSE(managed_lut_loads(image("wide.tif", 8, 4)));
  // These are the same bytes as eight.tif, so the name alone decides.
  EXPECT_FALSE(managed_lut_loads(image("eight.pgm", 8, 8)));  // not a LUT file type
  EXPECT_FALSE(managed_lut_loads(data / "missing.cube"));
}

}  // namespace
}  // namespace ambrisa::editing

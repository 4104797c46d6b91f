/*
 * Checks reading 3D colour tables from HaldCLUT images and .cube text, and writing them back as
 * text. Images are made on the spot, by ffmpeg or by converting hand-built PNM bytes with vips, so
 * both programs must be installed and found by name. Most checks rest on identity tables, where
 * each entry's expected colour follows from its index, with red changing fastest. Each test works
 * in its own temporary folder.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "ambrisa/editing/cube_lut.hpp"
#include "ambrisa/platform/process.hpp"
#include "temp_folder.hpp"
#include "test_files.hpp"

namespace ambrisa::editing {
namespace {

namespace fs = std::filesystem;

// Runs a program and records a fatal failure unless it starts, exits normally and returns 0. The
// fatal assertion leaves only this function, so the calling test goes on to its next line; it also
// requires the void return type.
void run(std::string program, std::vector<std::string> args) {
  platform::ProcessRequest request;
  request.program = std::move(program);
  request.args = std::move(args);
  const auto done = platform::run_process(request);
  ASSERT_TRUE(done && done->end == platform::ProcessEnd::exited && done->exit_code == 0)
      << request.program << ": " << (done ? done->stderr_bytes : done.error().message);
}

// An identity HaldCLUT of the level as a 16-bit binary PPM: pixel i holds
// lattice point i, red changing fastest.
std::string identity_ppm16(int level) {
  // A level gives level² points per axis and an image side of level³, so pixels and lattice points
  // match in number: level 8 has 64 points and 512 * 512 = 64³ pixels. The level must be at least
  // 2, because points - 1 is a divisor below.
  const int side = level * level * level;
  const int points = level * level;
  std::string bytes = "P6\n" + std::to_string(side) + " " + std::to_string(side) + "\n65535\n";
  for (long i = 0; i < static_cast<long>(side) * side; ++i) {
    const long axis[3] = {i % points, (i / points) % points, i / (points * points)};
    for (const long a : axis) {
      // Rounding to the nearest step keeps each sample within half a step of its true value: at
      // level 8, a = 1 gives 65535 / 63 = 1040.24, stored as 1040.
      const auto value = static_cast<unsigned>(std::lround(65535.0 * a / (points - 1)));
      // A binary PPM with a maximum above 255 stores two bytes per sample, the high byte first.
      bytes += static_cast<char>(value >> 8);
      bytes += static_cast<char>(value & 0xFF);
    }
  }
  return bytes;
}

// The largest distance of a lattice from the identity.
float identity_error(const ParsedCubeLut& lut) {
  float worst = 0;
  const std::uint32_t n = lut.size;
  for (std::size_t i = 0; i < lut.table.size(); ++i) {
    // Splits the index into red, green and blue positions; with n = 4, entry 16 is {0, 0, 1}. An
    // empty table would give an error of 0, so the result says something only together with a
    // check of the table's size.
    const std::size_t axis[3] = {i % n, (i / n) % n, i / (std::size_t{n} * n)};
    for (int c = 0; c < 3; ++c) {
      worst = std::max(worst, std::abs(lut.table[i][c] - static_cast<float>(axis[c]) / static_cast<float>(n - 1)));
    }
  }
  return worst;
}

TEST(LutFiles, AnIdentityHaldClutMadeByFfmpegReadsAsTheIdentityLattice) {
  const testing::TempFolder folder;
  const auto png = folder / "identity.png";
  // Level 2 gives an 8×8 image and 4 points per axis. The steps of 1/3 fall on whole 8-bit values
  // (85 / 255), which is why the entries below can be compared exactly.
  run("ffmpeg",
      {"-v", "error", "-f", "lavfi", "-i", "haldclutsrc=level=2", "-frames:v", "1", "-pix_fmt", "rgb24", png.string()});
  const auto lut = read_lut_file(png);
  ASSERT_TRUE(lut) << lut.error().text();
  EXPECT_EQ(lut->size, 4u);
  ASSERT_EQ(lut->table.size(), 64u);
  EXPECT_EQ(lut->table[1], (Float3{1.0f / 3, 0, 0}));
  EXPECT_EQ(lut->table[4], (Float3{0, 1.0f / 3, 0}));
  EXPECT_EQ(lut->table[16], (Float3{0, 0, 1.0f / 3}));
  EXPECT_LT(identity_error(*lut), 1e-6f);
  EXPECT_EQ(lut->domain_min, (Float3{0, 0, 0}));
  EXPECT_EQ(lut->domain_max, (Float3{1, 1, 1}));
  EXPECT_TRUE(lut->shaper.empty());
}

TEST(LutFiles, LevelsAboveEightAreResampledTo64PointsAndSixteenBitSamplesKeepTheirPrecision) {
  const testing::TempFolder folder;
  testing::put(folder / "identity.ppm", identity_ppm16(9));
  // The upper-case extension also checks that the file type is recognised whatever its case.
  const auto tiff = folder / "Identity.TIFF";
  run("vips", {"copy", (folder / "identity.ppm").string(), tiff.string()});
  // Level 9 has 81 points per axis, above the 64 kept, so this read has to interpolate. The bound
  // of 2e-5 is a little over one 16-bit step (about 1.5e-5); samples cut to 8 bits would be off by
  // up to about 0.002 and fail it.
  const auto lut = read_lut_file(tiff);
  ASSERT_TRUE(lut) << lut.error().text();
  EXPECT_EQ(lut->size, 64u);
  ASSERT_EQ(lut->table.size(), 64u * 64 * 64);
  // Resampling an identity gives the identity (within the 16-bit steps of
  // the image); the corners stay exact.
  EXPECT_LT(identity_error(*lut), 2e-5f);
  EXPECT_EQ(lut->table.front(), (Float3{0, 0, 0}));
  EXPECT_EQ(lut->table.back(), (Float3{1, 1, 1}));

  // A level-8 image holds 64 points already and is read as it stands.
  testing::put(folder / "eight.ppm", identity_ppm16(8));
  run("vips", {"copy", (folder / "eight.ppm").string(), (folder / "eight.png").string()});
  const auto eight = read_lut_file(folder / "eight.png");
  ASSERT_TRUE(eight) << eight.error().text();
  EXPECT_EQ(eight->size, 64u);
  EXPECT_LE(identity_error(*eight), 0.5f / 65535 + 1e-7f);  // half a 16-bit step
}

TEST(LutFiles, ImageRefusals) {
  const testing::TempFolder folder;
  // Writes a single-colour PPM of the given size and has vips convert it to the format that the
  // name's extension selects.
  const auto image = [&](std::string name, int width, int height) {
    testing::put(folder / (name + ".ppm"), "P6\n" + std::to_string(width) + " " + std::to_string(height) + "\n255\n" +
                                               std::string(std::size_t(width * height * 3), '\x40'));
    run("vips", {"copy", (folder / (name + ".ppm")).string(), (folder / name).string()});
    return folder / name;
  };
  testing::put(folder / "empty.png", "");
  testing::put(folder / "text.tif", "not an image");
  testing::put(folder / "look.jpg", "whatever");
  testing::put(folder / "noextension", "LUT_3D_SIZE 2\n");
  const std::string shape =
      "invalid .cube LUT: HaldCLUT must be a square image whose side is an exact level³ from 8×8 through 1728×1728";
  // Each image breaks one rule: 9 is square but no cube, 8×4 is not square, and 1 is a cube but
  // below the smallest side of 8. The file without an extension holds .cube text and is still
  // refused, so the name decides the format, not the content.
  const struct {
    fs::path path;
    std::string text;  // the whole text, or its start when `prefix`
    bool prefix = false;
  } cases[] = {
      {image("nine.png", 9, 9), shape},
      {image("wide.tif", 8, 4), shape},
      {image("one.png", 1, 1), shape},
      {folder / "empty.png", "invalid .cube LUT: HaldCLUT image is empty or exceeds the 128 MiB file limit"},
      {folder / "text.tif", ".cube LUT read failed: ", true},
      {folder / "missing.png", ".cube LUT read failed: ", true},
      {folder / "look.jpg", "invalid .cube LUT: LUT file must be .cube or a PNG/TIFF HaldCLUT"},
      {folder / "noextension", "invalid .cube LUT: LUT file must be .cube or a PNG/TIFF HaldCLUT"},
  };
  for (const auto& c : cases) {
    const auto lut = read_lut_file(c.path);
    ASSERT_FALSE(lut) << c.path;
    // Read failures end in text that depends on the underlying error, so only their fixed start is
    // compared.
    if (c.prefix) {
      EXPECT_TRUE(lut.error().text().starts_with(c.text)) << lut.error().text();
    } else {
      EXPECT_EQ(lut.error().text(), c.text) << c.path;
    }
  }
  // A grey image of the right shape gives the grey value on every channel.
  const auto grey = folder / "grey.png";
  // One byte per pixel: 0x33 is 51, and 51 / 255 = 0.2.
  testing::put(folder / "grey.pgm", "P5\n8 8\n255\n" + std::string(64, '\x33'));
  run("vips", {"copy", (folder / "grey.pgm").string(), grey.string()});
  const auto lut = read_lut_file(grey);
  ASSERT_TRUE(lut) << lut.error().text();
  EXPECT_EQ(lut->table[5], (Float3{0.2f, 0.2f, 0.2f}));
}

TEST(LutFiles, WrittenCubeTextHasTheFixedLayoutAndReadsBack) {
  ParsedCubeLut plain;
  plain.size = 2;
  for (int i = 0; i < 8; ++i) {
    // Each channel has its own scale (1, 0.5 and 1/3), so swapped axes or channels would show in
    // the text. Entry 5, for example, is {1, 0, 1/3}.
    plain.table.push_back(Float3{float(i & 1), float((i >> 1) & 1) * 0.5f, float(i >> 2) / 3});
  }
  EXPECT_EQ(write_cube_lut(plain),
            "LUT_3D_SIZE 2\nDOMAIN_MIN 0 0 0\nDOMAIN_MAX 1 1 1\n"
            "0.00000000 0.00000000 0.00000000\n1.00000000 0.00000000 0.00000000\n"
            "0.00000000 0.50000000 0.00000000\n1.00000000 0.50000000 0.00000000\n"
            "0.00000000 0.00000000 0.33333334\n1.00000000 0.00000000 0.33333334\n"
            "0.00000000 0.50000000 0.33333334\n1.00000000 0.50000000 0.33333334\n");

  ParsedCubeLut shaped = plain;
  shaped.shaper = {Float3{0, 0, 0}, Float3{0.25f, 0.5f, 1}};
  shaped.domain_min = Float3{-0.5f, 0, 0};
  shaped.domain_max = Float3{1, 2.5f, 100000};
  shaped.input_range = Float2{0, 4};
  // The shaper adds its size line first and its rows ahead of the lattice rows. Domain and range
  // numbers are written in short form, table values with eight decimals.
  const std::string text = write_cube_lut(shaped);
  EXPECT_TRUE(
      text.starts_with("LUT_1D_SIZE 2\nLUT_3D_SIZE 2\nDOMAIN_MIN -0.5 0 0\nDOMAIN_MAX 1 2.5 100000\n"
                       "LUT_3D_INPUT_RANGE 0 4\n0.00000000 0.00000000 0.00000000\n"
                       "0.25000000 0.50000000 1.00000000\n0.00000000 0.00000000 0.00000000\n"))
      << text;
  for (const ParsedCubeLut& lut : {plain, shaped}) {
    const auto back = parse_cube_lut(write_cube_lut(lut));
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(back->size, lut.size);
    // Exact equality holds because eight decimals are enough to recover these floats: 0.33333334
    // parses to the same value as 1/3 in single precision.
    EXPECT_EQ(back->table, lut.table);
    EXPECT_EQ(back->shaper, lut.shaper);
    EXPECT_EQ(back->domain_min, lut.domain_min);
    EXPECT_EQ(back->domain_max, lut.domain_max);
    EXPECT_EQ(back->input_range, lut.input_range);
  }

  // A HaldCLUT converted to text reads back to the same lattice.
  const testing::TempFolder folder;
  const auto png = folder / "identity.png";
  run("ffmpeg",
      {"-v", "error", "-f", "lavfi", "-i", "haldclutsrc=level=3", "-frames:v", "1", "-pix_fmt", "rgb24", png.string()});
  const auto hald = read_lut_file(png);
  ASSERT_TRUE(hald) << hald.error().text();
  testing::put(folder / "identity.cube", write_cube_lut(*hald));
  const auto cube = read_lut_file(folder / "identity.cube");
  ASSERT_TRUE(cube) << cube.error().text();
  EXPECT_EQ(cube->size, 9u);
  ASSERT_EQ(cube->table.size(), hald->table.size());
  for (std::size_t i = 0; i < cube->table.size(); ++i) {
    // Rounding to eight decimals moves a value by at most 5e-9, hence the tolerance. The fatal
    // form stops at the first bad entry instead of reporting up to 729 * 3 of them.
    for (int c = 0; c < 3; ++c) ASSERT_NEAR(cube->table[i][c], hald->table[i][c], 5e-9f) << i;
  }
}

}  // namespace
}  // namespace ambrisa::editing

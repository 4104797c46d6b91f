/*
 * Checks how a 3D lookup table is sampled and applied to pixels, and how tables are loaded from
 * files and kept in a cache. Pixels are linear while the table works on encoded values, so
 * applying it means scaling down values above 1, encoding, sampling, decoding and scaling back.
 * The tests use lattices that return their own position times a factor, which makes each expected
 * output a short sum. File tests write such tables into a fresh directory and load them through
 * the cache by key.
 */
#include "ambrisa/render/cube_lut.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace ambrisa::render {
namespace {

// The sRGB decoding curve, written out here so that the expected values do not depend on the code
// under test.
float decode(float v) { return v <= 0.04045f ? v / 12.92f : std::pow((v + 0.055f) / 1.055f, 2.4f); }

// table(r, g, b) = scale * lattice position, in the encoded domain.
CubeLut scaled_identity(std::uint32_t size, float scale) {
  CubeLut lut;
  lut.size = size;
  // The last lattice point must land on exactly 1, so the divisor is size - 1. A size of 1 would
  // divide by zero, so callers must pass at least 2. Red runs fastest and blue slowest, the order
  // of entries in a .cube file.
  const float n = static_cast<float>(size - 1);
  for (std::uint32_t b = 0; b < size; ++b)
    for (std::uint32_t g = 0; g < size; ++g)
      for (std::uint32_t r = 0; r < size; ++r) lut.table.push_back({scale * r / n, scale * g / n, scale * b / n});
  return lut;
}

TEST(CubeLutCpu, HeadroomCarriesValuesAboveOneThroughTheTable) {
  // (2, 1, 0.5) goes through the table as (1, 0.5, 0.25) and comes back times 2.
  std::vector<float> pixel = {2.0f, 1.0f, 0.5f, 0.75f};
  ASSERT_TRUE(apply_cube_lut_cpu(pixel, scaled_identity(2, 1.0f), 1.0f));
  EXPECT_NEAR(pixel[0], 2.0f, 1e-5f);
  EXPECT_NEAR(pixel[1], 1.0f, 1e-5f);
  EXPECT_NEAR(pixel[2], 0.5f, 1e-5f);
  EXPECT_EQ(pixel[3], 0.75f);

  // Halving the encoded value of the headroom-scaled 1.0: decode(0.5) * 2.
  pixel = {2.0f, 0.0f, 0.0f, 1.0f};
  ASSERT_TRUE(apply_cube_lut_cpu(pixel, scaled_identity(2, 0.5f), 1.0f));
  EXPECT_NEAR(pixel[0], decode(0.5f) * 2.0f, 1e-6f);
  EXPECT_NEAR(pixel[0], 0.428079f, 1e-5f);
  EXPECT_EQ(pixel[1], 0.0f);
}

TEST(CubeLutCpu, StrengthBlendsLinearly) {
  const std::vector<float> input = {0.6f, 0.3f, 0.1f, 1.0f};
  const CubeLut lut = scaled_identity(3, 0.5f);
  std::vector<float> full = input, half = input, none = input;
  ASSERT_TRUE(apply_cube_lut_cpu(full, lut, 1.0f));
  ASSERT_TRUE(apply_cube_lut_cpu(half, lut, 0.5f));
  ASSERT_TRUE(apply_cube_lut_cpu(none, lut, 0.0f));
  // Strength 0 still reports success but must hand back the input bit for bit.
  EXPECT_EQ(none, input);
  // The blend happens on the linear values, after decoding: half strength is the plain average of
  // the input and the full result.
  for (int c = 0; c < 3; ++c) EXPECT_NEAR(half[c], 0.5f * (input[c] + full[c]), 1e-6f);
}

TEST(CubeLutCpu, ValuesOutsideTheDomainTakeTheEdgeEntries) {
  CubeLut lut = scaled_identity(2, 1.0f);
  lut.domain_min = {0.25f, 0.25f, 0.25f};
  lut.domain_max = {0.75f, 0.75f, 0.75f};
  // Encoded 1.0 is above the domain: the top entry (1); encoded 0 below it: the bottom entry (0).
  const Rgb high = sample_cube_lut(lut, {1.0f, 0.0f, 0.5f});
  EXPECT_EQ(high.r, 1.0f);
  EXPECT_EQ(high.g, 0.0f);
  // Inside the domain the position is relative: (0.5 - 0.25) / 0.5 gives 0.5, the middle of the
  // lattice.
  EXPECT_NEAR(high.b, 0.5f, 1e-6f);
}

TEST(CubeLutCpu, ExactlyOneUsesTheLastCellWithFractionOne) {
  // With two points there is one cell, from 0 to 1. Position 1 must use that cell's far end;
  // starting a new cell there would need a third point.
  const Rgb top = sample_cube_lut(scaled_identity(2, 1.0f), {1.0f, 1.0f, 1.0f});
  EXPECT_EQ(top.r, 1.0f);
  EXPECT_EQ(top.g, 1.0f);
  EXPECT_EQ(top.b, 1.0f);
}

TEST(CubeLutCpu, ATwoEntryShaperMapsAlongAStraightLine) {
  CubeLut lut = scaled_identity(2, 1.0f);
  // The shaper has one curve per channel, here with two entries each. Red rises from 0.2 to 0.6,
  // so 0.5 gives 0.4; blue falls from 1 to 0, so 0.75 gives 0.25. The identity lattice then passes
  // these on.
  lut.shaper = CubeLutShaper{{{0.2f, 0.0f, 1.0f}, {0.6f, 1.0f, 0.0f}}, {0, 0, 0}, {1, 1, 1}};
  const Rgb out = sample_cube_lut(lut, {0.5f, 0.25f, 0.75f});
  EXPECT_NEAR(out.r, 0.2f + 0.4f * 0.5f, 1e-6f);
  EXPECT_NEAR(out.g, 0.25f, 1e-6f);
  EXPECT_NEAR(out.b, 1.0f - 0.75f, 1e-6f);
}

TEST(CubeLutCpu, TablesThatCannotBeSampledChangeNothing) {
  // Built with size 2 and cut down afterwards, because the helper cannot make a lattice of one
  // point.
  CubeLut one = scaled_identity(2, 1.0f);
  one.size = 1;
  one.table.resize(1);
  CubeLut short_table = scaled_identity(3, 1.0f);
  // Leaves 26 of the 27 entries that size 3 needs.
  short_table.table.pop_back();
  CubeLut short_shaper = scaled_identity(2, 1.0f);
  // One shaper entry is too few, since a line needs two ends.
  short_shaper.shaper = CubeLutShaper{{{0, 0, 0}}, {0, 0, 0}, {1, 1, 1}};
  for (const CubeLut& lut : {one, short_table, short_shaper}) {
    std::vector<float> pixel = {0.3f, 0.2f, 0.1f, 1.0f};
    EXPECT_FALSE(apply_cube_lut_cpu(pixel, lut, 1.0f));
    EXPECT_EQ(pixel, (std::vector<float>{0.3f, 0.2f, 0.1f, 1.0f}));
  }
}

// A .cube file of a scaled identity lattice, written by the test.
std::filesystem::path write_cube(const std::filesystem::path& dir, const std::string& name, std::uint32_t size,
                                 float scale, const std::string& header = {}) {
  std::ostringstream text;
  text << "TITLE \"test\"\n" << header << "LUT_3D_SIZE " << size << "\n";
  const float n = static_cast<float>(size - 1);
  for (std::uint32_t b = 0; b < size; ++b)
    for (std::uint32_t g = 0; g < size; ++g)
      for (std::uint32_t r = 0; r < size; ++r) text << scale * r / n << ' ' << scale * g / n << ' ' << scale * b / n << '\n';
  const auto path = dir / name;
  // The stream is a temporary, so the file is flushed and closed before the path is returned and
  // can be loaded at once.
  std::ofstream(path) << text.str();
  return path;
}

class CubeLutFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "ambrisa-cube-lut.XXXXXX").string();
    // mkdtemp replaces the X characters in place, so the pattern must be a writable string and
    // holds the real directory name only after the call. A directory per test keeps equal file
    // names apart.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_;
};

TEST_F(CubeLutFiles, ALoadedTableIsParsedOnceAndSampledAsTheFileSays) {
  const auto path = write_cube(dir_, "half.cube", 3, 0.5f);
  CubeLutCache cache;
  auto first = load_cube_lut(cache, "a", path);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ((*first)->size, 3u);
  // The cost is counted in table bytes: 3 x 3 x 3 entries of three 4-byte floats, 324 in all.
  EXPECT_EQ(cache.bytes(), 27u * 12u);
  const Rgb out = sample_cube_lut(**first, {1.0f, 0.5f, 0.0f});
  EXPECT_NEAR(out.r, 0.5f, 1e-6f);
  EXPECT_NEAR(out.g, 0.25f, 1e-6f);
  EXPECT_NEAR(out.b, 0.0f, 1e-6f);
  // A second load is the same table, even with the file gone.
  std::filesystem::remove(path);
  auto second = load_cube_lut(cache, "a", path);
  ASSERT_TRUE(second);
  // The same address shows that the table was shared and not parsed or copied again. The cache
  // goes by the key alone, as the path no longer exists.
  EXPECT_EQ(second->get(), first->get());
}

TEST_F(CubeLutFiles, RoomIsMadeBeforeAnInsertAndAHitMovesToTheBack) {
  // Each 4-point lattice costs 64 x 12 = 768 bytes; room for two.
  CubeLutCache cache(1600);
  for (const char* key : {"a", "b"}) ASSERT_TRUE(load_cube_lut(cache, key, write_cube(dir_, std::string(key) + ".cube", 4, 1.0f)));
  ASSERT_TRUE(load_cube_lut(cache, "a", dir_ / "a.cube"));  // a is now the most recent
  // Two tables take 1536 bytes and a third would need 2304, above the limit of 1600. One must go
  // first, and since a was just used, that is b.
  ASSERT_TRUE(load_cube_lut(cache, "c", write_cube(dir_, "c.cube", 4, 1.0f)));
  EXPECT_TRUE(cache.contains("a"));
  EXPECT_FALSE(cache.contains("b"));
  EXPECT_TRUE(cache.contains("c"));
  EXPECT_EQ(cache.bytes(), 1536u);
}

TEST_F(CubeLutFiles, DomainsComeFromTheInputRangeOrTheDomainLines) {
  CubeLutCache cache;
  // The input range line gives one pair of limits for all three channels, while the domain lines
  // below give each channel its own.
  auto ranged = load_cube_lut(cache, "r", write_cube(dir_, "r.cube", 2, 1.0f, "LUT_3D_INPUT_RANGE -0.5 2\n"));
  ASSERT_TRUE(ranged) << ranged.error().message();
  EXPECT_EQ((*ranged)->domain_min, (std::array<float, 3>{-0.5f, -0.5f, -0.5f}));
  EXPECT_EQ((*ranged)->domain_max, (std::array<float, 3>{2.0f, 2.0f, 2.0f}));
  auto domain = load_cube_lut(cache, "d", write_cube(dir_, "d.cube", 2, 1.0f, "DOMAIN_MIN 0 0.1 0.2\nDOMAIN_MAX 1 2 3\n"));
  ASSERT_TRUE(domain) << domain.error().message();
  EXPECT_EQ((*domain)->domain_min, (std::array<float, 3>{0.0f, 0.1f, 0.2f}));
  EXPECT_EQ((*domain)->domain_max, (std::array<float, 3>{1.0f, 2.0f, 3.0f}));
}

TEST_F(CubeLutFiles, FailuresAreReadOrParseErrorsAndNothingIsCached) {
  std::ofstream(dir_ / "broken.cube") << "LUT_3D_SIZE 2\n0 0 0\n";
  std::ofstream(dir_ / "table.3dl") << "0 0 0\n";
  std::ofstream(dir_ / "hald.png") << "not a png";
  // Only the start of a text is compared, since what follows a read failure depends on the system.
  // A directory counts as unreadable, and the broken table has 1 sample where 2 x 2 x 2 are
  // needed.
  const struct {
    std::filesystem::path path;
    std::string starts;
  } cases[] = {
      {dir_ / "missing.cube", ".cube LUT read failed: "},
      {dir_, ".cube LUT read failed: "},
      {dir_ / "broken.cube", "invalid .cube LUT: the table holds 1 samples where 8 are expected"},
      {dir_ / "table.3dl", "invalid .cube LUT: LUT file must be .cube or a PNG/TIFF HaldCLUT"},
      {dir_ / "hald.png", ".cube LUT read failed: "},
  };
  CubeLutCache cache;
  for (const auto& c : cases) {
    auto loaded = load_cube_lut(cache, "k", c.path);
    ASSERT_FALSE(loaded) << c.path;
    EXPECT_EQ(loaded.error().kind, RapidErrorKind::Preview);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(loaded.error().text.rfind(c.starts, 0), 0u) << loaded.error().text;
  }
  // The cases share one key, so a table stored by any of them would be found here.
  EXPECT_FALSE(cache.contains("k"));
  EXPECT_EQ(cache.bytes(), 0u);
}

}  // namespace
}  // namespace ambrisa::render

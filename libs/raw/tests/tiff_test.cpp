/*
 * Feeds hand-built byte strings to parse_tiff and checks the directories, values or errors that
 * come back. The inputs cover pointer loops, entries that share data, damaged headers and nested
 * directories. Their offsets are worked out by hand from an 8-byte header and directories of 2 +
 * 12 * entries + 4 bytes, so adding an entry can mean recomputing the offsets after it.
 */
#include <gtest/gtest.h>

#include "ambrisa/raw/tiff.hpp"
#include "support.hpp"

namespace ambrisa::raw {
namespace {

using test::Bytes;

TEST(TiffParse, ChainThatReturnsToItselfEnds) {
  // Two directories whose next pointers point at each other.
  Bytes b;
  b.text("II").u16(42).u32(8);
  // One entry makes a directory of 2 + 12 + 4 = 18 bytes, which puts the second at 8 + 18 = 26.
  b.u16(1).entry(256, 3, 1, 7).u32(26);   // IFD at 8, next 26
  b.u16(1).entry(257, 3, 1, 9).u32(8);    // IFD at 26, next back to 8
  auto tiff = parse_tiff(b.data);
  ASSERT_TRUE(tiff) << tiff.error().text();
  EXPECT_EQ(tiff->ifds.size(), 2u);
}

TEST(TiffParse, OverlappingEntriesCannotMultiplyTheFile) {
  // 4000 entries that all point at the same 1 MiB: copying each would take 4 GB.
  const std::uint32_t blob = 1u << 20;
  Bytes b;
  b.text("II").u16(42).u32(8);
  const std::uint32_t data_at = 8 + 2 + 4000 * 12 + 4;
  b.u16(4000);
  // Tags 1000 to 4999 are all different, so no entry replaces another in the directory's map.
  for (std::uint16_t i = 0; i < 4000; ++i) b.entry(static_cast<std::uint16_t>(1000 + i), 7, blob, data_at);
  b.u32(0).zeros(blob);
  auto tiff = parse_tiff(b.data);
  ASSERT_TRUE(tiff);
  std::size_t copied = 0;
  for (const auto& [tag, e] : tiff->ifds.front().entries) copied += e.value.count();
  // The bound is 4 MiB in total, against 4000 MiB if each entry had its own copy.
  EXPECT_LE(copied, 3 * std::size_t{blob} + (1u << 20));
}

TEST(TiffParse, HeaderAndEntryFaultsTable) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    const char* error;  // nullptr: parses
  };
  const std::vector<Case> cases{
      {"five bytes", Bytes().text("II").u16(42).u8(0).data, "I/O error: failed to fill whole buffer"},
      {"no root", Bytes().text("II").u16(42).u32(0).data, "General error: Invalid TIFF header, contains no root IFD"},
      {"bad marker", Bytes().text("IM").u16(42).u32(8).data, "General error: TIFF: don't know marker 0x4d49"},
      {"empty directory", Bytes().text("II").u16(42).u32(8).u16(0).u32(0).data,
       "General error: TIFF is invalid, IFD must contain at least one entry"},
      {"root past the end", Bytes().text("II").u16(42).u32(0xFFFFFFF0u).data, "I/O error"},
      {"huge count skipped", Bytes().text("II").u16(42).u32(8).u16(2).entry(256, 4, 0x40000000u, 0).entry(257, 3, 1, 5).u32(0).data,
       nullptr},
      {"big endian any magic", Bytes().text("MM").u8(0).u8(1).u8(0).u8(0).u8(0).u8(8).u8(0).u8(1).u8(1).u8(0).u8(0).u8(3).u8(0).u8(0).u8(0).u8(1).u8(0).u8(5).u8(0).u8(0).u32(0).data,
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto tiff = parse_tiff(c.bytes);
    if (c.error) {
      ASSERT_FALSE(tiff);
      // The expected text may be just a part of the message, as with "I/O error".
      EXPECT_NE(tiff.error().text().find(c.error), std::string::npos) << tiff.error().text();
    } else {
      ASSERT_TRUE(tiff) << tiff.error().text();
      EXPECT_TRUE(tiff->ifds.front().has(257) || tiff->ifds.front().has(256));
      // Entry 256 claims 0x40000000 values of four bytes, 4 GiB in all, so it must be dropped
      // while 257 survives.
      EXPECT_FALSE(tiff->ifds.front().has(256) && std::string(c.name) == "huge count skipped");
    }
  }
}

TEST(TiffParse, SubDirectoriesAndValues) {
  Bytes b;
  b.text("II").u16(42).u32(8);
  // Root: SubIFDs -> 52, Make "Canon  " at 80, Model inline "M1".
  b.u16(3).entry(271, 2, 8, 90).entry(272, 2, 3, 0x0031'4D).entry(330, 4, 1, 52).u32(0);
  while (b.data.size() < 52) b.u8(0);
  b.u16(2).entry(256, 3, 1, 4000).entry(257, 4, 1, 70000).u32(0);
  while (b.data.size() < 90) b.u8(0);
  // Seven characters and a NUL match the count of 8 in entry 271. Offset 90 lies past the second
  // directory, which ends at 52 + 30 = 82.
  b.text("Canon  ").u8(0);
  auto tiff = parse_tiff(b.data);
  ASSERT_TRUE(tiff) << tiff.error().text();
  const Ifd& root = tiff->ifds.front();
  // as_str() drops the trailing spaces and first_string() keeps them.
  EXPECT_EQ(root.get(271)->value.as_str(), "Canon");
  EXPECT_EQ(root.get(271)->value.first_string(), "Canon  ");
  EXPECT_EQ(root.get(272)->value.first_string(), "M1");
  ASSERT_EQ(root.sub_ifds.at(330).size(), 1u);
  const Ifd& sub = root.sub_ifds.at(330).front();
  EXPECT_EQ(sub.get(256)->value.get_u16(0), 4000);
  EXPECT_EQ(sub.get(257)->value.get_u16(0), std::nullopt);  // 70000 does not fit
  EXPECT_EQ(sub.get(257)->value.force_u32(0), 70000u);
  EXPECT_EQ(sub.get(256)->value.force_u16(1), 0);  // index past the end reads 0
  // The root has no tag 256, so the search must go down into its sub-directory.
  EXPECT_EQ(tiff_find_first_ifd_with_tag(*tiff, 256), &sub);
  EXPECT_EQ(trim_end_unicode("Canon\xC2\xA0\t \xE3\x80\x80"), "Canon");
}

}  // namespace
}  // namespace ambrisa::raw

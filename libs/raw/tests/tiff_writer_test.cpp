#include <gtest/gtest.h>

#include "ambrisa/raw/tiff_writer.hpp"
#include "support.hpp"
#include "writer_support.hpp"

namespace ambrisa::raw {
namespace {

using Bytes = std::vector<std::uint8_t>;

TiffValue shorts(std::vector<std::uint16_t> v) { return TiffValue{std::move(v)}; }

TEST(TiffWriter, GoldenFileWithInlineAndOutOfLineValues) {
  test::TempDir dir;
  const auto path = dir.file("a.tif");
  auto writer = TiffWriter::create(path);
  ASSERT_TRUE(writer) << writer.error().text();
  // 10 bytes at 8, so the next block starts after two zero bytes at 20.
  const Bytes block{1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  EXPECT_EQ(*writer->write_aligned_bytes(block), 8u);
  EXPECT_EQ(*writer->write_aligned_u16(std::vector<std::uint16_t>{0x0102}), 20u);
  IfdWriter ifd;
  ifd.add(259, shorts({5}));
  ifd.add(258, shorts({16, 16, 16}));
  ifd.add(259, TiffValue{std::vector<std::uint32_t>{8}});  // replaces the first value
  ifd.add(33434, TiffValue{TiffAscii{{"ab", "c"}, {}}});
  ASSERT_TRUE(writer->build(ifd));
  const Bytes expected{
      0x49, 0x49, 0x2A, 0x00, 0x28, 0x00, 0x00, 0x00,  // header, IFD 0 at 40
      1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 0, 0,  // first block and its padding
      0x02, 0x01, 0, 0,                     // second block at 20, then the file is 22 bytes long
      16, 0, 16, 0, 16, 0, 0, 0,            // the three shorts out of line at 24
      0x61, 0x62, 0x00, 0x63, 0x00, 0, 0, 0,  // the two strings at 32
      3, 0,                                    // IFD 0 at 40: three entries in tag order
      0x02, 0x01, 3, 0, 3, 0, 0, 0, 24, 0, 0, 0,
      0x03, 0x01, 4, 0, 1, 0, 0, 0, 8, 0, 0, 0,
      0x9A, 0x82, 2, 0, 5, 0, 0, 0, 32, 0, 0, 0,
      0, 0, 0, 0};
  EXPECT_EQ(test::read_file(path.string()), expected);
}

TEST(TiffWriter, InlineValueFields) {
  struct Case {
    TiffValue value;
    Bytes field;
  };
  const Case cases[] = {
      {shorts({1}), {1, 0, 0, 0}},
      {TiffValue{std::vector<std::uint8_t>{1, 6, 0, 0}}, {1, 6, 0, 0}},
      {TiffValue{std::vector<std::byte>{std::byte{'0'}, std::byte{'2'}, std::byte{'2'}, std::byte{'0'}}}, {0x30, 0x32, 0x32, 0x30}},
      {TiffValue{std::vector<std::int16_t>{-2, 5}}, {0xFE, 0xFF, 0x05, 0x00}},
      {TiffValue{std::vector<float>{1.5f}}, {0x00, 0x00, 0xC0, 0x3F}},
      {TiffValue{TiffAscii{{"ab"}, {}}}, {0x61, 0x62, 0x00, 0x00}},
  };
  for (const auto& c : cases) {
    test::TempDir dir;
    auto writer = TiffWriter::create(dir.file("v.tif"));
    ASSERT_TRUE(writer);
    IfdWriter ifd;
    ifd.add(300, c.value);
    ASSERT_TRUE(writer->build(ifd));
    const auto file = test::read_file(dir.file("v.tif").string());
    ASSERT_EQ(file.size(), 8u + 2 + 12 + 4);
    EXPECT_EQ(Bytes(file.begin() + 18, file.begin() + 22), c.field) << c.value.type_name();
  }
}

TEST(TiffWriter, RefusesWhatWouldMakeAMalformedFile) {
  test::TempDir dir;
  auto writer = TiffWriter::create(dir.file("r.tif"));
  ASSERT_TRUE(writer);
  auto empty = writer->write_ifd(IfdWriter{});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message, "IFD is empty: a TIFF directory must hold at least one entry");
  IfdWriter no_value;
  no_value.add(300, shorts({}));
  EXPECT_FALSE(writer->write_ifd(no_value));
  IfdWriter nul;
  nul.add(305, TiffValue{TiffAscii{{std::string("a\0b", 3)}, {}}});
  EXPECT_FALSE(writer->write_ifd(nul));
  // A block that would end beyond 4 GiB is refused before a byte is read or written.
  const std::uint8_t one = 0;
  auto huge = writer->write_aligned_bytes(std::span<const std::uint8_t>(&one, std::size_t{0xFFFFFFFF}));
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().kind, TiffError::Kind::Overflow);
  EXPECT_EQ(writer->position(), 8u);
}

}  // namespace
}  // namespace ambrisa::raw

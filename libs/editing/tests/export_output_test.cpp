/*
 * Writes PNG files, reads them back as bytes to see what reached the disk, then checks exact key
 * matching and the conversion of raw integers to numbers. png_chunk walks the chunks of a written
 * file for the PNG test. Apart from the missing folder, refusals are compared by their whole text,
 * so a reworded message fails a test.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "ambrisa/editing/export_output.hpp"

#include "temp_folder.hpp"
#include "test_files.hpp"

namespace ambrisa::editing {
namespace {

// The bytes of the first chunk of a type in a PNG file, empty when there is none.
std::string png_chunk(const std::string& file, std::string_view type) {
  std::size_t at = 8;
  // The chunks follow the 8-byte signature. A chunk starts with 8 bytes of length and type, so a
  // shorter rest ends the walk before b reads past the end.
  while (at + 8 <= file.size()) {
    const auto b = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(file[i])); };
    const std::uint32_t length = b(at) << 24 | b(at + 1) << 16 | b(at + 2) << 8 | b(at + 3);
    if (std::string_view(file).substr(at + 4, 4) == type) return file.substr(at + 8, length);
    // 12 is the length, type and CRC, 4 bytes each: IHDR starts at 8 with 13 bytes of data, so the
    // next chunk is at 33.
    at += 12 + length;
  }
  return {};
}

TEST(SrgbPng, CarriesTheBuiltInProfile) {
  testing::TempFolder folder;
  for (const std::uint8_t bits : {std::uint8_t{8}, std::uint8_t{16}}) {
    RgbaPixels pixels{3, 2, bits, std::vector<std::uint8_t>(3 * 2 * 4 * (bits / 8), 200)};
    const auto path = folder / ("out" + std::to_string(bits) + ".png");
    ASSERT_TRUE(write_srgb_png(path, pixels)) << int(bits);
    const std::string file = testing::content(path);
    EXPECT_EQ(file.substr(1, 3), "PNG");
    const std::string iccp = png_chunk(file, "iCCP");
    // The profile name ends with a NUL, added as a character because one inside the literal would
    // end the string early.
    EXPECT_TRUE(iccp.starts_with(std::string("sRGB built-in") + '\0')) << int(bits);
    // Width and height take the first 8 bytes of IHDR, so byte 8 is the bit depth.
    EXPECT_EQ(static_cast<int>(static_cast<unsigned char>(png_chunk(file, "IHDR")[8])), bits);
  }
  const auto profile = srgb_profile_bytes();
  ASSERT_TRUE(profile);
  EXPECT_GT(profile->size(), 128u);  // an ICC header and its tags
  // 2 by 2 RGBA pixels at 8 bits need 16 bytes; 3 are given.
  EXPECT_EQ(write_png_with_profile(folder / "bad.png", RgbaPixels{2, 2, 8, std::vector<std::uint8_t>(3)}, *profile).error(),
            "linear PNG export requires an 8- or 16-bit RGBA buffer");
  EXPECT_FALSE(write_srgb_png(folder / "missing" / "x.png", RgbaPixels{1, 1, 8, std::vector<std::uint8_t>(4)}));
}

TEST(WatermarkKeys, ExactNamesOnly) {
  EXPECT_EQ(*match_watermark_key("text"), 0u);
  EXPECT_EQ(*match_watermark_key("opacityPercent"), 5u);
  EXPECT_EQ(*match_watermark_key("marginPercent"), 7u);
  EXPECT_EQ(match_watermark_key("opacity").error(),
            "unknown field `opacity`, expected one of `text`, `logoId`, `logoName`, `position`, `color`, "
            "`opacityPercent`, `sizePercent`, `marginPercent`");
}

TEST(AcrValues, IntegersRadiiAndCoordinates) {
  const std::vector<std::uint8_t> bytes = {1, 2, 3, 4, 5};
  // Little-endian: 2, 3, 4, 5 gives 0x05040302. Offset 1 is the last one with 4 of the 5 bytes
  // left.
  EXPECT_EQ(*read_acr_u32(bytes, 1), 0x05040302u);
  EXPECT_EQ(read_acr_u32(bytes, 2).error(), "ACR integer is truncated");
  EXPECT_EQ(read_acr_u32(bytes, 99).error(), "ACR integer is truncated");
  // The integer counts millionths: 100 / 1'000'000 = 0.0001, the smallest radius accepted.
  EXPECT_EQ(*acr_brush_radius(100), 0.0001f);
  EXPECT_EQ(acr_brush_radius(99).error(), "ACR brush radius is outside supported bounds");
  EXPECT_EQ(*acr_brush_radius(1'000'000), 1.0f);
  EXPECT_EQ(acr_brush_radius(1'000'001).error(), "ACR brush radius is outside 0..=1");
  EXPECT_EQ(*acr_dab_coordinate(0), 0.0f);
  EXPECT_EQ(*acr_dab_coordinate(3'000'000), 3.0f);
  EXPECT_EQ(acr_dab_coordinate(3'000'001).error(), "ACR brush dab coordinate is outside supported bounds");
}

}  // namespace
}  // namespace ambrisa::editing

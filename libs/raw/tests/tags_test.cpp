/*
 * Checks the TIFF, EXIF and ORF tag enums against fixed counts, numbers and spellings, then the
 * lookups built on them. The first test pins single values, and the second walks the whole 16-bit
 * number range through exif_tag_from_number. The third queries a hand-made Ifd with tags from both
 * the TIFF and EXIF enums and checks the text of missing-tag errors.
 */
#include <gtest/gtest.h>

#include <set>

#include "ambrisa/raw/tiff.hpp"
#include "decoders/ifd_image.hpp"
#include "tiff/tags.hpp"

namespace ambrisa::raw {
namespace {

TEST(TagVocabularies, SizesNumbersAndNames) {
  EXPECT_EQ(tiff_common_tag_count(), 85u);
  EXPECT_EQ(exif_tag_count(), 340u);
  EXPECT_EQ(orf_makernote_count(), 5u);
  EXPECT_EQ(tag_name(TiffCommonTag::ExifIFDPointer), "ExifIFDPointer");
  EXPECT_EQ(tag_name(ExifTag::ExifOffset), "ExifOffset");
  EXPECT_EQ(static_cast<std::uint16_t>(ExifTag::ExifOffset), 34665);
  EXPECT_EQ(tag_name(TiffCommonTag::PhotometricInt), "PhotometricInt");
  // The odd spellings are part of what is pinned: tag_name must return the enumerator's name
  // letter for letter.
  EXPECT_EQ(tag_name(TiffCommonTag::FrameFrate), "FrameFrate");
  EXPECT_EQ(tag_name(ExifTag::NumberofInks), "NumberofInks");
  EXPECT_EQ(tag_name(ExifTag::ISOSpeedLatitudezzz), "ISOSpeedLatitudezzz");
  EXPECT_EQ(tag_name(OrfMakernote::ImageProcessingIFD), "ImageProcessingIFD");
  // One name, two numbers: the TIFF/EP tag and the EXIF tag.
  EXPECT_EQ(static_cast<std::uint16_t>(TiffCommonTag::CFAPattern), 33422);
  EXPECT_EQ(static_cast<std::uint16_t>(ExifTag::CFAPattern), 41730);
  EXPECT_EQ(tag_name(ExifTag::CFAPattern2), "CFAPattern2");
  // The two free numbers stay clear of the listed ones.
  EXPECT_GT(static_cast<std::uint16_t>(TiffCommonTag::KdcIFD), 64772);
  const auto raw_info = static_cast<std::uint16_t>(OrfMakernote::RawInfo);
  EXPECT_TRUE(raw_info > 8208 && raw_info != 8256);
}

TEST(TagVocabularies, ExifTagFromNumber) {
  ASSERT_TRUE(exif_tag_from_number(316));
  EXPECT_EQ(tag_name(*exif_tag_from_number(316)), "HostComputer");
  EXPECT_EQ(exif_tag_from_number(50547), ExifTag::OriginalFileName);
  EXPECT_EQ(exif_tag_from_number(1), ExifTag::InteropIndex);
  // Numbers without a tag give an empty result, including 50548, right after the listed 50547.
  for (std::uint16_t n : {0, 3, 65535, 50548}) EXPECT_FALSE(exif_tag_from_number(n)) << n;
  std::set<std::string_view> names;
  std::size_t found = 0;
  // The counter is 32 bits wide because a 16-bit one would wrap from 65535 to 0 and the loop would
  // not end.
  for (std::uint32_t n = 0; n < 65536; ++n) {
    if (auto tag = exif_tag_from_number(static_cast<std::uint16_t>(n))) {
      ++found;
      EXPECT_EQ(static_cast<std::uint32_t>(*tag), n);
      names.insert(tag_name(*tag));
    }
  }
  EXPECT_EQ(found, 340u);
  // As many distinct names as tags means that no two numbers share a name.
  EXPECT_EQ(names.size(), 340u);
}

TEST(TagVocabularies, LookupsAndMissingTagMessages) {
  Ifd ifd;
  ifd.entries[34665] = Entry{34665, TiffValue{std::vector<std::uint32_t>{8}}, 0};
  ifd.entries[37500] = Entry{37500, TiffValue{std::vector<std::uint32_t>{9}}, 0};
  // Both enumerators stand for 34665, so the two lookups must return the same entry pointer.
  EXPECT_EQ(ifd.get(TiffCommonTag::ExifIFDPointer), ifd.get(ExifTag::ExifOffset));
  // Two null pointers would also compare equal above, so this shows that the entry was found.
  EXPECT_NE(ifd.get(TiffCommonTag::ExifIFDPointer), nullptr);
  EXPECT_EQ(ifd.get(TiffCommonTag::Makernote), ifd.get(ExifTag::MakerNotes));
  EXPECT_TRUE(ifd.has(TiffCommonTag::Makernote));
  EXPECT_FALSE(ifd.has(TiffCommonTag::Make));
  EXPECT_EQ(missing_tag_error(TiffCommonTag::Make).message(), "Couldn't find tag TiffCommonTag::Make");
  EXPECT_EQ(missing_tag_error(TiffCommonTag::StripOffsets).message(), "Couldn't find tag TiffCommonTag::StripOffsets");
  EXPECT_EQ(missing_tag_error("NikonMakernote", "NefKey").message(), "Couldn't find tag NikonMakernote::NefKey");
  EXPECT_EQ(missing_tag_error(OrfMakernote::EquipmentIFD).message(), "Couldn't find tag OrfMakernote::EquipmentIFD");
}

}  // namespace
}  // namespace ambrisa::raw

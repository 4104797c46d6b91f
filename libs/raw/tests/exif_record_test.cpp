// The EXIF record of a file written by the test: the first directory, an
// EXIF directory and a GPS directory, with values of the right and the wrong
// TIFF types.
#include <gtest/gtest.h>

#include <algorithm>

#include "decoders/decoders.hpp"
#include "support.hpp"

namespace ambrisa::raw {
namespace {

using namespace test;
using Tag = TiffBuilder::Tag;

// Each value becomes four bytes, least significant first, which is the byte order of the files
// these tests build with TiffBuilder(false): 250 gives FA 00 00 00.
ByteVec le32(std::initializer_list<std::uint32_t> values) {
  ByteVec out;
  for (const auto v : values)
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  return out;
}

// Type 5 RATIONAL, 10 SRATIONAL: numerator and denominator pairs.
Tag fractions(std::uint16_t tag, std::uint16_t type, std::initializer_list<std::uint32_t> pairs) {
  // The count is the number of fractions, not of integers: {1, 250} gives count 1 with 8 bytes of
  // data. The list must hold an even number of values, since the division drops an unpaired one
  // from the count but not from the bytes.
  return Tag{tag, type, static_cast<std::uint32_t>(pairs.size() / 2), le32(pairs), std::nullopt};
}
// Nothing derives the count from the bytes, so the caller keeps them in step: two values of the
// 2-byte type 8 need four bytes.
Tag typed(std::uint16_t tag, std::uint16_t type, std::uint32_t count, ByteVec bytes) {
  return Tag{tag, type, count, std::move(bytes), std::nullopt};
}

// Failures are recorded with EXPECT and an empty record is returned, because ASSERT cannot be used
// in a function that returns a value. The calling test goes on with that empty record.
Exif exif_of(const ByteVec& file) {
  auto tiff = parse_tiff(file);
  // gtest evaluates the streamed message only when the check fails, so error() is read only when
  // there is no parsed file.
  EXPECT_TRUE(tiff) << tiff.error().text();
  if (!tiff) return {};
  auto exif = read_exif(tiff->ifds.front(), file);
  EXPECT_TRUE(exif);
  return exif ? *exif : Exif{};
}

// A root with `root` tags pointing to an EXIF directory and, when given, a GPS one.
std::vector<Tag> by_tag(std::vector<Tag> tags) {
  // A TIFF directory lists its entries in ascending tag order. Sorting here lets the tests give
  // tags in any order and lets file_with append its pointer tags at the end.
  std::sort(tags.begin(), tags.end(), [](const Tag& a, const Tag& b) { return a.tag < b.tag; });
  return tags;
}

// The directories are written from the leaves up: the root needs the offsets of the EXIF and GPS
// directories, and the header needs the offset of the root, so first_ifd comes last.
ByteVec file_with(std::vector<Tag> root, std::vector<Tag> exif, std::optional<std::vector<Tag>> gps) {
  TiffBuilder file(false);
  const std::size_t exif_at = file.ifd(by_tag(std::move(exif)));
  // Tag 34665 points to the EXIF directory and 34853 to the GPS directory.
  root.push_back(file.longs(34665, {static_cast<std::uint32_t>(exif_at)}));
  if (gps) root.push_back(file.longs(34853, {static_cast<std::uint32_t>(file.ifd(by_tag(std::move(*gps))))}));
  file.first_ifd(static_cast<std::uint32_t>(file.ifd(by_tag(std::move(root)))));
  return file.out;
}

TEST(ExifRecord, FieldsFollowTheirTagsAndTypes) {
  // This builder only makes tags; file_with writes the file with a builder of its own.
  TiffBuilder b(false);
  const ByteVec file = file_with(
      {b.ascii(271, "Maker"), b.shorts(274, {6}), b.ascii(306, "2020:01:01 00:00:00"), b.ascii(315, "  Ann Example  "),
       fractions(33434, 5, {1, 250})},
      {fractions(33434, 10, {1, 60}),  // an SRATIONAL exposure time is not one
       fractions(33437, 5, {28, 10}), b.shorts(34855, {400}), typed(34858, 8, 2, {0xF8, 0xFF, 0x02, 0x00}),
       b.longs(34867, {6400}), b.ascii(36867, "2024:05:06 07:08:09  "), b.ascii(36880, "+02:00"),
       fractions(37377, 10, {static_cast<std::uint32_t>(-5), 1}), fractions(37380, 10, {static_cast<std::uint32_t>(-2), 3}),
       b.shorts(37385, {16}), fractions(37386, 5, {50, 1}), b.longs(37393, {12}), b.shorts(41987, {1}),
       b.ascii(42033, "\xC2\xA0 SN-1 "), b.ascii(42036, "Some Lens"), b.shorts(34850, {})},
      std::nullopt);
  const Exif e = exif_of(file);
  EXPECT_EQ(e.make, "Maker");
  EXPECT_EQ(e.orientation, 6);
  EXPECT_EQ(e.modify_date, "2020:01:01 00:00:00");
  EXPECT_EQ(e.artist, "Ann Example");                      // trimmed
  EXPECT_EQ(e.date_time_original, "2024:05:06 07:08:09  ");  // as stored
  // The bytes C2 A0 are the UTF-8 form of the no-break space, which a trim of ASCII blanks alone
  // would leave in front.
  EXPECT_EQ(e.serial_number, "SN-1");                      // Unicode white space too
  ASSERT_TRUE(e.exposure_time);                            // the first directory's, kept
  EXPECT_EQ(e.exposure_time->n, 1u);
  EXPECT_EQ(e.exposure_time->d, 250u);
  ASSERT_TRUE(e.fnumber);
  EXPECT_EQ(e.fnumber->n, 28u);
  EXPECT_EQ(e.iso_speed_ratings, 400);
  EXPECT_EQ(e.iso_speed, 6400u);
  // F8 FF is the little-endian word 0xFFF8, which is -8 as a signed 16-bit value.
  EXPECT_EQ(e.timezone_offset, (std::vector<std::int16_t>{-8, 2}));
  EXPECT_EQ(e.offset_time, "+02:00");
  ASSERT_TRUE(e.shutter_speed_value);
  // The tag was built from the unsigned value 0xFFFFFFFB; type 10 makes the reader take it as
  // signed.
  EXPECT_EQ(e.shutter_speed_value->n, -5);
  ASSERT_TRUE(e.exposure_bias);
  EXPECT_EQ(e.exposure_bias->n, -2);
  EXPECT_EQ(e.exposure_bias->d, 3);
  EXPECT_EQ(e.flash, 16);
  EXPECT_EQ(e.image_number, 12u);
  EXPECT_EQ(e.white_balance, 1);
  EXPECT_FALSE(e.exposure_program);  // a value without elements
  EXPECT_FALSE(e.lens_model);        // lens fields come from a lens description
  EXPECT_FALSE(e.gps);
}

TEST(ExifRecord, LaterDirectoriesReplaceEarlierValues) {
  TiffBuilder b(false);
  // Tag 306 stands only in the first directory here, so reading the EXIF directory afterwards must
  // not clear it.
  const Exif kept = exif_of(file_with({b.ascii(306, "2020:01:01 00:00:00")}, {b.shorts(37385, {0})}, std::nullopt));
  EXPECT_EQ(kept.modify_date, "2020:01:01 00:00:00");
  const Exif replaced = exif_of(file_with({b.ascii(306, "2020:01:01 00:00:00")}, {b.ascii(306, "2021:02:02 00:00:00")}, std::nullopt));
  EXPECT_EQ(replaced.modify_date, "2021:02:02 00:00:00");
}

TEST(ExifRecord, GpsValuesAsStored) {
  TiffBuilder b(false);
  const Exif e = exif_of(file_with(
      {}, {b.shorts(37385, {0})},
      std::vector<Tag>{typed(0, 1, 4, {2, 3, 0, 0}), b.ascii(1, "N"), fractions(2, 5, {51, 1, 30, 1}),  // two rationals
                       b.ascii(3, "W"), fractions(4, 5, {0, 1, 7, 1, 3906, 100}), typed(5, 1, 1, {1}),
                       fractions(6, 5, {1234, 10}), typed(27, 7, 3, {'G', 'P', 'S'}), b.shorts(30, {1}),
                       b.ascii(29, "2024:05:06")}));
  ASSERT_TRUE(e.gps);
  const ExifGps& g = *e.gps;
  EXPECT_EQ(g.gps_version_id, (std::array<std::uint8_t, 4>{2, 3, 0, 0}));
  EXPECT_EQ(g.gps_latitude_ref, "N");
  EXPECT_FALSE(g.gps_latitude);  // not three values
  ASSERT_TRUE(g.gps_longitude);
  // The fraction 3906/100 is neither reduced nor turned into 39.06.
  EXPECT_EQ((*g.gps_longitude)[2].n, 3906u);
  EXPECT_EQ((*g.gps_longitude)[2].d, 100u);
  EXPECT_EQ(g.gps_altitude_ref, 1);
  ASSERT_TRUE(g.gps_altitude);
  EXPECT_EQ(g.gps_altitude->n, 1234u);
  EXPECT_EQ(g.gps_processing_method, (std::vector<std::uint8_t>{'G', 'P', 'S'}));
  EXPECT_EQ(g.gps_differential, 1);
  EXPECT_EQ(g.gps_date_stamp, "2024:05:06");

  // A GPS directory whose only tag is 40 leaves the GPS part absent; one tag
  // of a wrong type still makes it present.
  EXPECT_FALSE(exif_of(file_with({}, {b.shorts(37385, {0})}, std::vector<Tag>{b.shorts(40, {1})})).gps);
  // Three values is the right count for a latitude, so the type SHORT alone keeps it from being
  // read.
  const Exif wrong = exif_of(file_with({}, {b.shorts(37385, {0})}, std::vector<Tag>{b.shorts(2, {1, 2, 3})}));
  ASSERT_TRUE(wrong.gps);
  EXPECT_FALSE(wrong.gps->gps_latitude);
}

// make and model have to equal the strings the test writes in tags 271 and 272; the clean names
// are what the metadata then reports.
constexpr std::string_view kHasselblad = R"(
[[cameras]]
make = "Hasselblad"
model = "TEST-H"
clean_make = "Hasselblad"
clean_model = "Test H"
color_pattern = "RGGB"
whitepoint = 65535
)";
const TestCameras hasselblad{kHasselblad};

TEST(TfrMetadata, RawDataUniqueIdOfSixteenBytes) {
  // One byte less than 16 leaves the identifier absent, while the rest of the metadata still
  // decodes.
  for (const std::size_t size : {16u, 15u}) {
    SCOPED_TRACE(size);
    TiffBuilder file(false);
    ByteVec id(size);
    // Bytes rising from A0 to AF let the checks at index 0 and 15 show that the order and both
    // ends arrive intact.
    for (std::size_t i = 0; i < size; ++i) id[i] = static_cast<std::uint8_t>(0xA0 + i);
    file.first_ifd(static_cast<std::uint32_t>(
        file.ifd({file.ascii(271, "Hasselblad"), file.ascii(272, "TEST-H"), typed(50781, 1, static_cast<std::uint32_t>(size), id)})));
    const RawSource source(file.out);
    auto decoder = select_raw_decoder(hasselblad(), source);
    ASSERT_TRUE(decoder) << decoder.error().text();
    EXPECT_EQ((*decoder)->format_kind(), RawFormatKind::Tfr);
    auto meta = (*decoder)->decode_metadata(source, {});
    ASSERT_TRUE(meta) << meta.error().text();
    EXPECT_EQ(meta->model, "Test H");
    if (size == 16) {
      ASSERT_TRUE(meta->unique_image_id);
      EXPECT_EQ((*meta->unique_image_id)[0], 0xA0);
      EXPECT_EQ((*meta->unique_image_id)[15], 0xAF);
    } else {
      EXPECT_FALSE(meta->unique_image_id);
    }
  }
}

}  // namespace
}  // namespace ambrisa::raw

/*
 * Checks the DNG decoder from pixels to metadata. Encoded samples are compared with golden sample
 * files, and prepared DNGs show how tags turn into areas, levels, white balance, camera names and
 * embedded previews. Small DNGs built in memory cover the cases where a tag is absent or does not
 * matter. The usual path is to build a RawSource, obtain a decoder from it, and pass the same
 * source again to each decoder call. Many of those calls return a result around an optional value,
 * so failure and absence are checked separately.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "ambrisa/raw/decoder.hpp"
#include "decoders/previews.hpp"
#include "support.hpp"

namespace ambrisa::raw {
namespace {

using test::dng_cases;
using test::fixture;
using test::read_file;
using test::source_of;

// Every DNG made by the encoders decodes to the samples they were given.
TEST(DngDecoding, EveryEncoderCaseDecodesToItsInput) {
  const auto cases = dng_cases();
  // With an empty manifest the loop would run zero times and the test would pass without checking
  // anything.
  ASSERT_GE(cases.size(), 40u) << "the fixture manifest is missing or short";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const RawSource source = source_of(fixture(c.file));
    auto decoder = decode_raw_file(source);
    ASSERT_TRUE(decoder) << decoder.error().text();
    EXPECT_EQ((*decoder)->format_kind(), RawFormatKind::Dng);
    auto image = (*decoder)->decode_raw_image(source, {}, false);
    ASSERT_TRUE(image) << image.error().text();
    EXPECT_EQ(image->width, c.width);
    EXPECT_EQ(image->height, c.height);
    EXPECT_EQ(image->cpp, c.cpp);
    const auto golden = read_file(fixture(c.golden));
    // Counts samples, not pixels: cpp is the number of samples per pixel. Golden files hold four
    // bytes per float sample or two per integer sample.
    const std::size_t n = c.width * c.height * c.cpp;
    if (c.is_float) {
      const auto* pixels = std::get_if<PixelArrayF32>(&image->data);
      ASSERT_NE(pixels, nullptr);
      ASSERT_EQ(pixels->data.size(), n);
      // The size must match before the memcpy below, which copies golden.size() bytes into a
      // buffer of exactly n floats.
      ASSERT_EQ(golden.size(), n * 4);
      std::vector<float> expected(n);
      std::memcpy(expected.data(), golden.data(), golden.size());
      EXPECT_EQ(pixels->data, expected);
    } else {
      const auto* pixels = std::get_if<PixelArrayU16>(&image->data);
      ASSERT_NE(pixels, nullptr);
      ASSERT_EQ(pixels->data.size(), n);
      ASSERT_EQ(golden.size(), n * 2);
      std::vector<std::uint16_t> expected(n);
      std::memcpy(expected.data(), golden.data(), golden.size());
      // Cases with zero tolerance must match bit for bit. The others are judged by their single
      // worst sample, so one bad pixel cannot hide in an average.
      if (c.tolerance == 0) {
        EXPECT_EQ(pixels->data, expected);
      } else {
        int worst = 0;
        for (std::size_t i = 0; i < n; ++i) worst = std::max(worst, std::abs(int(pixels->data[i]) - int(expected[i])));
        EXPECT_LE(worst, c.tolerance);
      }
    }
  }
}

}  // namespace
}  // namespace ambrisa::raw

namespace ambrisa::raw {
namespace {

TEST(DngDecoding, DescriptionTagsShapeTheImage) {
  const RawSource source = test::source_of(test::fixture("dng-levels.dng"));
  auto decoder = decode_raw_file(source);
  ASSERT_TRUE(decoder) << decoder.error().text();
  auto image = (*decoder)->decode_raw_image(source, {}, false);
  ASSERT_TRUE(image) << image.error().text();
  // Active area (left 1, top 2, right 23, bottom 14) of a 24 x 16 image.
  ASSERT_TRUE(image->active_area);
  // Rect holds left, top, width and height, while the tag gives edges: 23 - 1 = 22 and 14 - 2 =
  // 12.
  EXPECT_EQ(*image->active_area, (Rect{1, 2, 22, 12}));
  ASSERT_TRUE(image->crop_area);
  // The crop is in full-image coordinates and lies within the active area: 2 + 20 = 22 stays below
  // 23, and 3 + 10 = 13 below 14.
  EXPECT_EQ(*image->crop_area, (Rect{2, 3, 20, 10}));
  // RGGB shifted by one column to the active area's first pixel.
  const auto* cfa = std::get_if<PhotometricCfa>(&image->photometric);
  ASSERT_NE(cfa, nullptr);
  // The odd left edge swaps the columns, turning RG/GB into GR/BG. The top edge of 2 is a whole
  // pattern height, so the rows keep their order.
  EXPECT_EQ(cfa->config.cfa.name, "GRBG");
  EXPECT_EQ(image->black_level.width, 2u);
  EXPECT_EQ(image->black_level.height, 2u);
  EXPECT_EQ(image->black_level.levels[3], (Rational{103, 1}));
  // 16383 is 2^14 - 1, the largest value that the 14 bits expected below can hold.
  EXPECT_EQ(image->white_level.levels, std::vector<std::uint32_t>{16383});
  EXPECT_EQ(image->bps, 14u);
  // A zero in AsShotNeutral is an unknown white balance, not an infinite one.
  EXPECT_TRUE(std::isnan(image->wb_coeffs[0]));
  // The catalogue knows the camera: its clean names, the file's matrices.
  EXPECT_EQ(image->camera.clean_model, "EOS 40D");
  ASSERT_EQ(image->camera.color_matrix.count(Illuminant::D65), 1u);
  EXPECT_EQ(image->camera.color_matrix.at(Illuminant::D65).size(), 9u);
  EXPECT_EQ(image->camera.color_matrix.count(Illuminant::A), 0u);

  const RawSource balanced = test::source_of(test::fixture("dng-levels-wb.dng"));
  // The result holding the decoder is a temporary that ends with this statement, yet image2 is
  // read afterwards.
  auto image2 = (*decode_raw_file(balanced))->decode_raw_image(balanced, {}, false);
  ASSERT_TRUE(image2);
  // Coefficients are the reciprocals of the neutral values, so a neutral of 0.5 becomes a gain of
  // 2.0.
  EXPECT_FLOAT_EQ(image2->wb_coeffs[0], 2.0f);
  EXPECT_FLOAT_EQ(image2->wb_coeffs[1], 1.0f);
  EXPECT_FLOAT_EQ(image2->wb_coeffs[2], 3.0f);

  // Without AsShotNeutral the white point AsShotWhiteXY, through the D65 matrix.
  const RawSource white_xy = test::source_of(test::fixture("dng-white-xy.dng"));
  auto image3 = (*decode_raw_file(white_xy))->decode_raw_image(white_xy, {}, false);
  ASSERT_TRUE(image3) << image3.error().text();
  EXPECT_FLOAT_EQ(image3->wb_coeffs[0], 1.0f);
  EXPECT_FLOAT_EQ(image3->wb_coeffs[1], 0.5f);
  EXPECT_FLOAT_EQ(image3->wb_coeffs[2], 0.25f);
  // Three colours give three coefficients; the unused fourth slot is NaN, not zero.
  EXPECT_TRUE(std::isnan(image3->wb_coeffs[3]));

  auto meta = (*decoder)->decode_metadata(source, {});
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->make, "Canon");
  // The main fields carry the catalogue's clean name, while the exif block keeps the model string
  // with its "Canon" prefix.
  EXPECT_EQ(meta->model, "EOS 40D");
  EXPECT_EQ(meta->exif.model, "Canon EOS 40D");

  // The last argument asks for a dummy: the size and sample type are filled in, but no pixels are
  // decoded. std::get would throw if the type were not the 16-bit one.
  auto dummy = (*decoder)->decode_raw_image(source, {}, true);
  ASSERT_TRUE(dummy);
  EXPECT_EQ(dummy->width, 24u);
  EXPECT_TRUE(std::get<PixelArrayU16>(dummy->data).data.empty());
}

}  // namespace
}  // namespace ambrisa::raw

namespace ambrisa::raw {
namespace {

TEST(DngRenditions, ThumbnailPreviewAndDirectoriesByKind) {
  const RawSource source = test::source_of(test::fixture("dng-renditions.dng"));
  auto decoder = decode_raw_file(source);
  ASSERT_TRUE(decoder) << decoder.error().text();
  auto thumbnail = (*decoder)->thumbnail_image(source, {});
  ASSERT_TRUE(thumbnail) << thumbnail.error().text();
  ASSERT_TRUE(*thumbnail);
  EXPECT_EQ((*thumbnail)->width, 8u);
  EXPECT_EQ((*thumbnail)->channels, 3u);
  EXPECT_EQ(std::get<std::vector<std::uint8_t>>((*thumbnail)->samples), test::read_file(test::fixture("dng-renditions.thumbnail")));
  auto full = (*decoder)->full_image(source, {});
  ASSERT_TRUE(full) << full.error().text();
  ASSERT_TRUE(*full);
  EXPECT_EQ((*full)->width, 16u);
  EXPECT_EQ(std::get<std::vector<std::uint8_t>>((*full)->samples), test::read_file(test::fixture("dng-renditions.preview")));
  // Asking with 1 in place of the default parameters is no error; the call succeeds and holds no
  // image.
  auto none = (*decoder)->full_image(source, RawDecodeParams{1});
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  auto raw = (*decoder)->ifd_of_kind(1);
  ASSERT_TRUE(raw && *raw);
  // Tag 254 is the TIFF subfile type, and 0 marks the full-resolution image, so kind 1 must lead
  // to the raw directory and not to a preview.
  EXPECT_EQ((**raw)->get(254)->value.force_u32(0), 0u);
  auto root = (*decoder)->ifd_of_kind(7);
  ASSERT_TRUE(root && *root);
  EXPECT_TRUE((**root)->has(50706));
  // The outer star unwraps a successful result, so kinds 2 and 3 are absent without being errors.
  // Kind 5 differs again: it yields a directory that has no entries.
  EXPECT_FALSE(*(*decoder)->ifd_of_kind(2));
  EXPECT_FALSE(*(*decoder)->ifd_of_kind(3));
  auto profile = (*decoder)->ifd_of_kind(5);
  ASSERT_TRUE(profile && *profile);
  EXPECT_TRUE((**profile)->entries.empty());
}

TEST(Previews, SamplesScaleToSixteenBits) {
  const std::vector<std::uint16_t> samples{4095, 4094, 2048, 0};
  // Each value is scaled by 65535 / 4095 and truncated. 4094 gives 65518.996 and becomes 65518;
  // 2048 gives 32775.5 and becomes 32775. A plain shift by four bits would leave full white at
  // 65520.
  EXPECT_EQ(scale_samples_to_16bit(samples, 12), (std::vector<std::uint16_t>{65535, 65518, 32775, 0}));
}

}  // namespace
}  // namespace ambrisa::raw

namespace ambrisa::raw {
namespace {

// A 2 x 2 one-sample DNG of the given photometric interpretation, with or
// without a CFA pattern.
std::vector<std::uint8_t> one_sample_dng(std::uint16_t photometric, bool with_pattern, bool with_width = true) {
  test::TiffBuilder file(false);
  // The samples go in first because tag 273 needs their offset. They are the little-endian 16-bit
  // values 16, 32, 48 and 64, eight bytes in total, as tag 279 states.
  const std::size_t at = file.append({0x10, 0x00, 0x20, 0x00, 0x30, 0x00, 0x40, 0x00});
  std::vector<test::TiffBuilder::Tag> tags{
      file.longs(254, {0}),       file.longs(256, {2}),          file.longs(257, {2}),
      file.shorts(258, {16}),     file.shorts(259, {1}),         file.shorts(262, {photometric}),
      file.ascii(271, "Maker"),   file.ascii(272, "Mono One"),   file.longs(273, {static_cast<std::uint32_t>(at)}),
      file.shorts(277, {1}),      file.longs(278, {2}),          file.longs(279, {8})};
  if (with_pattern) {
    // A 2 x 2 repeat with colours 0, 1, 1, 2, which is RGGB. These tags are added before 50706
    // because TIFF wants entries in ascending order.
    tags.push_back(file.shorts(33421, {2, 2}));
    tags.push_back(file.undefined(33422, {0, 1, 1, 2}));
  }
  tags.push_back(file.undefined(50706, {1, 4, 0, 0}));
  if (!with_width) std::erase_if(tags, [](const test::TiffBuilder::Tag& t) { return t.tag == 256; });
  file.first_ifd(static_cast<std::uint32_t>(file.ifd(std::move(tags))));
  return file.out;
}

TEST(DngDecoding, OneSampleDataNeedsAPatternOnlyForAMosaic) {
  struct Case {
    std::uint16_t photometric;
    bool pattern;
    std::string outcome;  // "success" or the error's text
  };
  // Photometric 1 is BlackIsZero, 34892 LinearRaw and 32803 a colour filter array. Only the last
  // one cannot be interpreted without a pattern.
  const std::vector<Case> cases{
      {1, false, "success"},
      {1, true, "success"},
      {34892, false, "success"},
      {32803, true, "success"},
      {32803, false, "Couldn't find tag TiffCommonTag::CFAPattern"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.photometric) + (c.pattern ? " with pattern" : " without pattern"));
    auto image = test::decode_raw_with(camera_database(), one_sample_dng(c.photometric, c.pattern), RawFormatKind::Dng);
    // One search serves both outcomes, since error_text is expected to give "success" for a
    // decoded image.
    EXPECT_NE(test::error_text(image).find(c.outcome), std::string::npos) << test::error_text(image);
    if (!image) continue;
    EXPECT_EQ(test::samples_of(*image), (std::vector<std::uint16_t>{16, 32, 48, 64}));
    if (c.photometric == 1) {
      EXPECT_TRUE(std::holds_alternative<PhotometricBlackIsZero>(image->photometric));
      // Holds for the row with a pattern too: a monochrome image must not pick up a mosaic from a
      // stray pattern tag.
      EXPECT_FALSE(image->camera.cfa.is_valid());
    }
  }
}

TEST(DngDecoding, MetadataNamesTheCameraAndNeedsTheRawSize) {
  // A camera the database does not know keeps the DNG's own Make and Model.
  const RawSource known_size(one_sample_dng(1, false));
  auto decoder = select_raw_decoder(camera_database(), known_size);
  ASSERT_TRUE(decoder) << decoder.error().text();
  auto meta = (*decoder)->decode_metadata(known_size, {});
  ASSERT_TRUE(meta) << meta.error().text();
  EXPECT_EQ(meta->make, "Maker");
  EXPECT_EQ(meta->model, "Mono One");

  const RawSource no_width(one_sample_dng(1, false, false));
  auto without = select_raw_decoder(camera_database(), no_width);
  // Choosing the decoder does not need the width; only the metadata call reports that it is
  // absent.
  ASSERT_TRUE(without) << without.error().text();
  auto refused = (*without)->decode_metadata(no_width, {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Couldn't find tag TiffCommonTag::ImageWidth");
}

}  // namespace
}  // namespace ambrisa::raw

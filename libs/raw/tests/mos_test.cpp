// Leaf MOS files: names in the XMP packet, 16-bit or lossless JPEG tiles with
// a restart marker every 8 rows (written by the encoder below), the neutral
// point as text in the Leaf metadata.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <functional>
#include <random>

#include "support.hpp"

namespace ambrisa::raw {
namespace {

using namespace test;

// Two records that differ only in the interlaced hint, so the same tile data can be decoded with
// and without the row reordering. The white point is 65535 because the samples are full 16-bit
// values.
constexpr std::string_view kCameras = R"(
[[cameras]]
make = "Leaf"
model = "TEST-L"
clean_make = "Leaf"
clean_model = "Test L"
color_pattern = "RGGB"
whitepoint = 65535

[[cameras]]
make = "Leaf"
model = "TEST-I"
clean_make = "Leaf"
clean_model = "Test I"
color_pattern = "RGGB"
whitepoint = 65535
hints = ["interlaced"]
)";

const TestCameras cameras{kCameras};

// The seed comes from the size, and std::mt19937 yields the same sequence everywhere, so a given
// size gives the same mosaic on every run. For 24 columns the values stay between 20000 and 20598:
// a slope of 13 per column plus noise of 0 to 299, which keeps neighbouring differences from being
// constant.
Samples mosaic(std::size_t w, std::size_t h) {
  std::mt19937 rng(static_cast<unsigned>(w * h));
  Samples s(w * h);
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<std::uint16_t>(20000 + (i % w) * 13 + (rng() % 300));
  return s;
}

// Lossless JPEG, predictor 1, 16 bits, one component; a Huffman table giving
// every difference category a 5-bit code; a restart every 8 rows.
ByteVec encode_ljpeg(const Samples& s, std::size_t w, std::size_t h) {
  auto be16 = [](ByteVec& v, unsigned x) { v.insert(v.end(), {static_cast<std::uint8_t>(x >> 8), static_cast<std::uint8_t>(x)}); };
  // SOI, then SOF3, the frame type of lossless JPEG.
  ByteVec out{0xFF, 0xD8, 0xFF, 0xC3};
  // The length counts itself: 2 + precision 1 + height 2 + width 2 + component count 1 + 3 bytes
  // for the one component = 11.
  be16(out, 11);
  out.push_back(16);
  be16(out, static_cast<unsigned>(h));
  be16(out, static_cast<unsigned>(w));
  out.insert(out.end(), {1, 1, 0x11, 0});
  out.insert(out.end(), {0xFF, 0xC4});
  // 36 bytes: the length field, the table's class and id, the 16 counts of codes per length and
  // the 17 categories.
  be16(out, 2 + 1 + 16 + 17);
  out.push_back(0x00);
  // All 17 codes have length 5, and JPEG hands codes of one length out in counting order, so
  // category v gets the code with the value v: category 3 is 00011.
  for (unsigned l = 1; l <= 16; ++l) out.push_back(l == 5 ? 17 : 0);
  for (std::uint8_t v = 0; v <= 16; ++v) out.push_back(v);
  out.insert(out.end(), {0xFF, 0xDD});
  be16(out, 4);
  // The restart interval counts samples here, since one component without subsampling makes each
  // MCU a single sample: 8 rows of 24 give 192.
  be16(out, static_cast<unsigned>(8 * w));
  out.insert(out.end(), {0xFF, 0xDA});
  be16(out, 8);
  // One component using table 0; the 1 after that is the predictor, followed by an unused end
  // value and a point transform of 0.
  out.insert(out.end(), {1, 1, 0x00, 1, 0, 0});
  for (std::size_t strip = 0; strip * 8 < h; ++strip) {
    // A new bit writer for each strip, so no bits carry over a restart marker and each strip can
    // be decoded by itself.
    JpegBits bits;
    for (std::size_t y = strip * 8; y < std::min(h, strip * 8 + 8); ++y)
      for (std::size_t x = 0; x < w; ++x) {
        // The left neighbour predicts, or the sample above in the first column. The first sample
        // of a strip has neither, because a restart resets the prediction to half the 16-bit
        // range, 32768.
        const int pred = x > 0 ? s[y * w + x - 1] : y > strip * 8 ? s[(y - 1) * w] : 32768;
        bits.difference(static_cast<int>(s[y * w + x]) - pred);
      }
    // The strip must be filled up to a whole byte before the marker, which has to start on a byte
    // boundary.
    bits.align();
    out.insert(out.end(), bits.out.begin(), bits.out.end());
    // Markers stand between strips only and count modulo 8. A height of 20 gives strips of 8, 8
    // and 4 rows with the markers D0 and D1 between them.
    if ((strip + 1) * 8 < h) out.insert(out.end(), {0xFF, static_cast<std::uint8_t>(0xD0 + strip % 8)});
  }
  out.insert(out.end(), {0xFF, 0xD9});
  return out;
}

// The text starts 44 bytes after the start of the key: 16 bytes of key and 28 of filler. A zero
// byte ends it.
ByteVec leaf_metadata(std::string_view neutrals) {
  ByteVec m(12, 'x');
  const std::string key = "NeutObj_neutrals";
  m.insert(m.end(), key.begin(), key.end());
  m.insert(m.end(), 28, ' ');
  m.insert(m.end(), neutrals.begin(), neutrals.end());
  m.push_back(0);
  m.resize(m.size() + 64, 0);  // the key must lie at least 71 bytes before the end
  return m;
}

// Describes one file. The defaults make a decodable one as soon as data holds tiles that match
// compression, size and byte order.
struct MosSpec {
  // The suffix in brackets is not part of any camera record, so a successful decode also shows
  // that TEST-L is found in spite of it.
  std::string model = "TEST-L(v2)";
  std::size_t w = 24, h = 20;
  unsigned compression = 1;
  bool big = false;
  ByteVec data;
  std::optional<std::string> neutrals = std::string("1\n0.5\n0.25\n2");
  std::string xmp_close = "</tiff:Make>";
};

// Writes the raw directory with a tile offset of 0, then the root directory that points to it,
// then the tile data, and finally patches the offset, which is known only once the data has been
// appended.
ByteVec mos_file(const MosSpec& spec) {
  TiffBuilder file(spec.big);
  const std::string xmp = "<x:xmpmeta><tiff:Make>Leaf" + spec.xmp_close + "<tiff:Model>" + spec.model + "</tiff:Model></x:xmpmeta>";
  std::vector<TiffBuilder::Tag> root{file.ascii(305, "Camera Library"), file.undefined(700, ByteVec(xmp.begin(), xmp.end()))};
  if (spec.neutrals) root.push_back(file.undefined(34310, leaf_metadata(*spec.neutrals)));
  const std::size_t raw = file.ifd({file.longs(256, {static_cast<std::uint32_t>(spec.w)}),
                                    file.longs(257, {static_cast<std::uint32_t>(spec.h)}),
                                    file.shorts(259, {static_cast<std::uint16_t>(spec.compression)}), file.longs(324, {0})});
  // Tag 330 is SubIFDs: the decoder reaches the raw directory through this offset.
  root.push_back(file.longs(330, {static_cast<std::uint32_t>(raw)}));
  file.first_ifd(static_cast<std::uint32_t>(file.ifd(root)));
  const std::size_t at = file.append(spec.data);
  // TileOffsets is the raw directory's fourth entry.
  const std::size_t value_at = raw + 2 + 3 * 12 + 8;
  if (spec.big) {
    for (int i = 0; i < 4; ++i) file.out[value_at + i] = static_cast<std::uint8_t>(at >> (24 - 8 * i));
  } else {
    test::patch_u32(file.out, value_at, static_cast<std::uint32_t>(at));
  }
  return file.out;
}

RawResult<RawImage> decode(const ByteVec& bytes) { return cameras.decode(bytes, RawFormatKind::Mos); }

// The order chosen here has to agree with MosSpec::big, as the words carry no mark of their own.
ByteVec words(const Samples& s, bool big) {
  ByteVec out;
  for (auto v : s) {
    if (big) out.insert(out.end(), {static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)});
    else out.insert(out.end(), {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8)});
  }
  return out;
}

TEST(Mos, SixteenBitAndLosslessJpegTiles) {
  MosSpec spec;
  const Samples expected = mosaic(spec.w, spec.h);
  for (const bool big : {false, true}) {
    SCOPED_TRACE(big ? "big-endian words" : "little-endian words");
    MosSpec s = spec;
    s.big = big;
    s.data = words(expected, big);
    auto image = decode(mos_file(s));
    ASSERT_TRUE(image) << error_text(image);
    EXPECT_EQ(samples_of(*image), expected);
    // Each coefficient is the first neutral divided by a later one: 1 / 0.5 = 2, 1 / 0.25 = 4 and
    // 1 / 2 = 0.5. The fourth stays NaN, meaning unset.
    EXPECT_FLOAT_EQ(image->wb_coeffs[0], 2.0f);
    EXPECT_FLOAT_EQ(image->wb_coeffs[1], 4.0f);
    EXPECT_FLOAT_EQ(image->wb_coeffs[2], 0.5f);
    EXPECT_TRUE(std::isnan(image->wb_coeffs[3]));
  }
  MosSpec jpeg = spec;
  jpeg.compression = 7;
  jpeg.data = encode_ljpeg(expected, spec.w, spec.h);
  auto image = decode(mos_file(jpeg));
  ASSERT_TRUE(image) << error_text(image);
  EXPECT_EQ(samples_of(*image), expected);

  // Interlaced: decoded rows 0, 1, 2, 3 ... land in rows 0, last, 1, last but one ...
  jpeg.model = "TEST-I";
  auto interlaced = decode(mos_file(jpeg));
  ASSERT_TRUE(interlaced) << error_text(interlaced);
  const auto& got = samples_of(*interlaced);
  for (std::size_t u = 0; u < spec.h; ++u) {
    // With 20 rows, decoded row 1 goes to 19, row 2 to 1, row 3 to 18 and the last, 19, to 10, so
    // each output row is filled exactly once.
    const std::size_t to = u % 2 == 0 ? u / 2 : spec.h - 1 - (u - 1) / 2;
    EXPECT_TRUE(std::equal(got.begin() + static_cast<std::ptrdiff_t>(to * spec.w),
                           got.begin() + static_cast<std::ptrdiff_t>((to + 1) * spec.w),
                           expected.begin() + static_cast<std::ptrdiff_t>(u * spec.w)))
        << "decoded row " << u;
  }
}

TEST(Mos, FaultsEndInErrors) {
  MosSpec base;
  const Samples s = mosaic(base.w, base.h);
  const ByteVec jpeg = encode_ljpeg(s, base.w, base.h);
  struct Case {
    const char* name;
    std::function<void(MosSpec&)> change;
    const char* error;
  };
  // Each case breaks one thing in an otherwise valid 16-bit file. In the last one the height of 28
  // calls for four strips of 8 rows, while the JPEG was encoded for 20 rows and has three.
  const Case cases[] = {
      {"no closing Make tag", [](MosSpec& m) { m.xmp_close = ""; }, "MOS: Couldn't find XMP tag Make"},
      {"compression 8", [](MosSpec& m) { m.compression = 8; }, "MOS: unsupported compression 8"},
      {"no Leaf metadata", [](MosSpec& m) { m.neutrals.reset(); }, "Couldn't find tag TiffCommonTag::LeafMetadata"},
      {"16-bit data cut short", [&](MosSpec& m) { m.data = words(Samples(s.begin(), s.end() - 1), false); }, "truncated"},
      {"a strip too few", [&](MosSpec& m) { m.compression = 7; m.data = jpeg; m.h = 28; }, "MOS: expecting 4 strips found 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MosSpec spec = base;
    spec.data = words(s, false);
    // The change runs after the default data is set, so a case can replace the data too.
    c.change(spec);
    auto image = decode(mos_file(spec));
    EXPECT_NE(error_text(image).find(c.error), std::string::npos) << error_text(image);
  }
  // Three neutral lines leave the balance unset.
  MosSpec three = base;
  three.data = words(s, false);
  three.neutrals = "1\n2\n3";
  auto image = decode(mos_file(three));
  ASSERT_TRUE(image) << error_text(image);
  EXPECT_TRUE(std::isnan(image->wb_coeffs[0]));
}

}  // namespace
}  // namespace ambrisa::raw

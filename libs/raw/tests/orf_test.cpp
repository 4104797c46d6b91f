// ORF files written by the encoders below (one per sample layout) into TIFF
// containers with an Olympus maker note; the decoder must return the mosaic.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "ambrisa/raw/decoder.hpp"
#include "support.hpp"

namespace ambrisa::raw {
namespace {

using namespace test;

// TEST-A switches to its highres mode at a width of 400, so the layout cases stay narrower. TEST-N
// sets the switch at 16 but has no mode record, which makes wider files fail the camera lookup.
// TEST-I carries the hint that selects the two-field layout.
constexpr std::string_view kCameras = R"(
[[cameras]]
make = "OLYMPUS CORPORATION"
model = "TEST-A"
clean_make = "Olympus"
clean_model = "Test A"
color_pattern = "RGGB"
whitepoint = 4095
highres_width = 400
[[cameras.modes]]
mode = "highres"
color_pattern = "GBRG"
whitepoint = 4000

[[cameras]]
make = "OLYMPUS CORPORATION"
model = "TEST-I"
clean_make = "Olympus"
clean_model = "Test I"
color_pattern = "RGGB"
whitepoint = 4095
hints = ["interlaced"]

[[cameras]]
make = "OLYMPUS CORPORATION"
model = "TEST-N"
clean_make = "Olympus"
clean_model = "Test N"
color_pattern = "RGGB"
whitepoint = 4095
highres_width = 16
)";

const TestCameras cameras{kCameras};

// A formula rather than random numbers: slopes in both directions, a checkerboard step of 90 and a
// small product term that breaks the regularity. The largest value in these tests is below 4096,
// so the mask for 12 bits cuts nothing off.
Samples mosaic(std::size_t w, std::size_t h, unsigned bits) {
  Samples s(w * h);
  for (std::size_t y = 0; y < h; ++y)
    for (std::size_t x = 0; x < w; ++x)
      s[y * w + x] = static_cast<std::uint16_t>((300 + 7 * x + 5 * y + ((x ^ y) & 1) * 90 + (x * y) % 13) &
                                                ((1u << bits) - 1));
  return s;
}

// MSB-first bit writer.
struct BitWriter {
  std::vector<std::uint8_t> bytes;
  // Bits taken in the last byte; 0 means that the next bit opens a new byte. This is why a caller
  // may prefill bytes with a header and go on writing behind it.
  unsigned used = 0;
  // Writes the low n bits of value, highest first, and ignores the bits above them. Into an empty
  // writer, put(5, 3) gives the byte 0xA0. With n = 0 nothing is written, which the escape code in
  // encode_compressed relies on.
  void put(std::uint32_t value, unsigned n) {
    for (unsigned i = n; i-- > 0;) {
      if (used == 0) bytes.push_back(0);
      if ((value >> i) & 1) bytes.back() |= static_cast<std::uint8_t>(0x80 >> used);
      used = (used + 1) % 8;
    }
  }
};

std::vector<std::uint8_t> encode_left_aligned(const Samples& s, bool big) {
  std::vector<std::uint8_t> out;
  for (auto v : s) {
    // The 12 bits sit at the top of the word: 0xABC becomes 0xABC0.
    const std::uint16_t w = static_cast<std::uint16_t>(v << 4);
    if (big) out.insert(out.end(), {static_cast<std::uint8_t>(w >> 8), static_cast<std::uint8_t>(w)});
    else out.insert(out.end(), {static_cast<std::uint8_t>(w), static_cast<std::uint8_t>(w >> 8)});
  }
  return out;
}

// Ten samples in 16 bytes: five little-endian 12-bit pairs and a control byte.
std::vector<std::uint8_t> encode_control(const Samples& s, std::size_t w, std::size_t h) {
  std::vector<std::uint8_t> out;
  for (std::size_t y = 0; y < h; ++y)
    for (std::size_t g = 0; g < w / 10; ++g) {
      for (std::size_t k = 0; k < 10; k += 2) {
        const unsigned a = s[y * w + g * 10 + k], b = s[y * w + g * 10 + k + 1];
        // The first sample's low byte comes first, and the middle byte shares its nibbles: 0x123
        // and 0x456 become 23 61 45.
        out.insert(out.end(), {static_cast<std::uint8_t>(a), static_cast<std::uint8_t>((a >> 8) | (b & 15) << 4),
                               static_cast<std::uint8_t>(b >> 4)});
      }
      // Not zero, so a decoder that took the control byte for sample data would produce a visible
      // difference.
      out.push_back(0xA5);
    }
  return out;
}

// Big-endian pairs in three bytes: 0x123 and 0x456 become 12 34 56. In a row of odd width the last
// sample would be dropped.
void put_12be_row(std::vector<std::uint8_t>& out, const std::uint16_t* row, std::size_t w) {
  for (std::size_t x = 0; x + 1 < w; x += 2)
    out.insert(out.end(), {static_cast<std::uint8_t>(row[x] >> 4),
                           static_cast<std::uint8_t>((row[x] & 15) << 4 | row[x + 1] >> 8),
                           static_cast<std::uint8_t>(row[x + 1])});
}

// Even rows packed from the start, odd rows from a 2048-aligned second field.
std::vector<std::uint8_t> encode_two_fields(const Samples& s, std::size_t w, std::size_t h) {
  std::vector<std::uint8_t> out;
  for (std::size_t y = 0; y < h; y += 2) put_12be_row(out, &s[y * w], w);
  // The even field's length in bytes divided by 2048 and rounded down, plus one block. For 256 x
  // 256 the even field takes 49152 bytes, which is 24 blocks, and the odd field starts at 51200:
  // even an exact fit leaves a whole block between them.
  const std::size_t second = ((w * ((h + 1) >> 1) * 3) >> 12) * 2048 + 2048;
  // The offset lies beyond the even field for any size, so this only adds zero bytes and cuts no
  // samples.
  out.resize(second, 0);
  for (std::size_t y = 1; y < h; y += 2) put_12be_row(out, &s[y * w], w);
  return out;
}

// Eight 12-bit samples as 96 bits, most significant first, in three 32-bit
// little-endian words.
std::vector<std::uint8_t> encode_words32(const Samples& s) {
  std::vector<std::uint8_t> out;
  for (std::size_t g = 0; g + 8 <= s.size(); g += 8) {
    BitWriter bits;
    for (std::size_t k = 0; k < 8; ++k) bits.put(s[g + k], 12);
    // Each word's four bytes go out last to first, so a stream starting 12 34 56 78 is stored as
    // 78 56 34 12.
    for (std::size_t word = 0; word < 3; ++word)
      for (std::size_t b = 4; b-- > 0;) out.push_back(bits.bytes[word * 4 + b]);
  }
  return out;
}

// The adaptive coder, run forwards: the same carries and predictions as the
// decoder, choosing for each sample the code that yields it.
std::vector<std::uint8_t> encode_compressed(const Samples& s, std::size_t w, std::size_t h, std::size_t header) {
  BitWriter bits;
  // Filler in front of the coded data, which the decoder has to skip. The tests pass 7 bytes for
  // 12-bit files and 8 for the 14-bit one.
  bits.bytes.assign(header, 0x77);
  for (std::size_t y = 0; y < h; ++y) {
    // The carries start from zero in each row, with one set for even and one for odd columns,
    // since neighbouring columns hold different colours. In each set c0 is the last coded
    // magnitude, c1 a running offset and c2 the number of small magnitudes in a row.
    std::int64_t c[2][3] = {};
    // Columns are coded in pairs, so an odd width leaves its last column out.
    for (std::size_t x = 0; x < w / 2 * 2; ++x) {
      auto& [c0, c1, c2] = c[x & 1];
      const unsigned k = c2 < 3 ? 2 : 0;
      // The number of plain bits grows with the last magnitude, from 2 + k up to 16. With c0 = 100
      // and k = 2, 100 >> 6 is still 1 but 100 >> 7 is 0, so nbits becomes 5. Both sides must
      // reach this from the carries alone, because it is not stored.
      unsigned nbits = 2 + k;
      while (nbits < 16 && ((static_cast<std::uint32_t>(c0) >> (nbits + k)) & 0xFFFF) != 0) ++nbits;
      std::int64_t pred;
      const std::int64_t left = x >= 2 ? s[y * w + x - 2] : 0;
      // The first two rows have no row of the same colour above them, so only the left neighbour
      // two columns away can predict, or 0 at the start of the row.
      if (y < 2) {
        pred = x < 2 ? 0 : left;
      } else if (x < 2) {
        pred = s[(y - 2) * w + x];
      } else {
        // Neighbours lie two rows or columns away to stay on the same colour. Using the source
        // samples is correct because the coding is lossless: the decoder holds the same values at
        // this point.
        const std::int64_t up = s[(y - 2) * w + x], ul = s[(y - 2) * w + x - 2];
        const std::int64_t dl = left - ul, du = up - ul;
        // Differences of the same sign, or a zero one, choose a single neighbour: the one that
        // lies further from the corner ul. With opposite signs a step above 32 takes left + up -
        // ul and smaller ones the mean. With ul 100 and left 110, an up of 104 gives 110, 96 gives
        // 103 and 60 gives 70.
        if ((dl >= 0) == (du >= 0) || dl == 0 || du == 0) pred = std::abs(du) < std::abs(dl) ? left : up;
        else pred = std::abs(dl) > 32 || std::abs(du) > 32 ? left + up - ul : (left + up) >> 1;
      }
      const std::int64_t value = s[y * w + x] - pred;
      // The two low bits are stored as they are and only the rest is coded adaptively. A value of
      // -5 splits into low 3 and diff -2, and -2 * 4 + 3 gives -5 again.
      const std::int64_t low = value & 3, diff = value >> 2;
      const std::int64_t t = diff - c1;
      const unsigned sign = t < 0;
      // The complement folds negative numbers onto 0 and up: -1 becomes 0 and -3 becomes 2. With
      // the sign bit stored apart, no value has two codes.
      c0 = sign ? ~t : t;
      const std::int64_t high = c0 >> nbits;
      bits.put(sign, 1);
      bits.put(static_cast<std::uint32_t>(low), 2);
      // Up to 11 the high part is written as that many zeros and a one, so 3 becomes 0001.
      if (high < 12) {
        bits.put(1, static_cast<unsigned>(high) + 1);
      } else {
        // Twelve zeros cannot come from the short form and mark the escape. The high part follows
        // in 16 - nbits bits, shifted up by one so that the last bit of the field is 0.
        bits.put(0, 12);
        bits.put(static_cast<std::uint32_t>(high << 1), 16 - nbits);
      }
      bits.put(static_cast<std::uint32_t>(c0 & ((std::int64_t{1} << nbits) - 1)), nbits);
      // Undoing the complement and adding c1 gives diff back, as the decoder computes it. It has
      // to happen before c1 is updated in the next step.
      const std::int64_t d = (c0 ^ (sign ? -1 : 0)) + c1;
      // Moves the offset towards about a tenth of recent differences: with d = 40 and c1 = 8 it
      // becomes 128 >> 5 = 4.
      c1 = (3 * d + c1) >> 5;
      // A magnitude above 16 restarts the count. After three small ones in a row k drops from 2 to
      // 0, which changes how nbits is chosen.
      c2 = c0 > 16 ? 0 : c2 + 1;
    }
  }
  return bits.bytes;
}

// Describes one file. An optional without a value leaves its tag out, which is how the fault cases
// remove single entries.
struct OrfSpec {
  std::string model = "TEST-A";
  bool big = false;
  std::size_t width = 20, height = 10;
  std::vector<std::uint8_t> strip;
  // The length is given explicitly because the text contains zero bytes, at which the string would
  // otherwise end. The II marks the note's byte order and is the same even in the big-endian test
  // file.
  std::string header = std::string("OLYMPUS\0II\3\0", 12);
  // Gains in units of 1/256: 512 is 2.0 and 400 is 1.5625.
  std::optional<std::array<std::uint16_t, 2>> rb_levels = std::array<std::uint16_t, 2>{512, 400};
  std::optional<std::array<std::uint16_t, 2>> red_blue;
  std::optional<std::array<std::uint16_t, 4>> black = std::array<std::uint16_t, 4>{64, 65, 66, 67};
  std::optional<std::uint16_t> valid_bits;
  std::optional<std::array<std::uint16_t, 4>> crop;
  bool image_processing = true;
  std::optional<std::uint32_t> byte_count;  // overrides the strip's length
  std::optional<std::array<std::uint8_t, 4>> lens_type;  // Equipment directory's 0x0201 BYTE values
  std::optional<std::vector<std::uint16_t>> focal_shorts;  // FocalLength (37386) as SHORT values in the root
};

// Builds the maker note first as a block of its own, because its offsets count from the note's
// start and so do not depend on where the file puts it. The block then goes into the root
// directory as the value of tag 37500.
std::vector<std::uint8_t> build_orf(const OrfSpec& spec) {
  // The maker note: its header, its directory (inline values only), then the
  // ImageProcessing directory at an offset counted from the note's start.
  TiffBuilder note(spec.big, false);
  note.append(std::vector<std::uint8_t>(spec.header.begin(), spec.header.end()));
  std::vector<TiffBuilder::Tag> main;
  if (spec.red_blue) {
    main.push_back(note.shorts(0x1017, {(*spec.red_blue)[0]}));
    main.push_back(note.shorts(0x1018, {(*spec.red_blue)[1]}));
  }
  // A placeholder offset: the entry has to be in the list now, since the directory's size, and
  // with it the real offset, depends on the number of entries.
  if (spec.lens_type) main.push_back(note.longs(0x2010, {0}));
  if (spec.image_processing) main.push_back(note.longs(0x2040, {0}));
  // The Equipment directory (one inline entry) follows the note's directory,
  // then the ImageProcessing directory.
  const std::size_t eq_at = note.out.size() + TiffBuilder::inline_ifd_size(main.size());
  const std::size_t ip_at = eq_at + (spec.lens_type ? TiffBuilder::inline_ifd_size(1) : 0);
  // Replaces the placeholders. The number of entries stays the same, so the positions computed
  // above still hold.
  for (auto& tag : main) {
    if (tag.tag == 0x2010) tag = note.longs(0x2010, {static_cast<std::uint32_t>(eq_at)});
    if (tag.tag == 0x2040) tag = note.longs(0x2040, {static_cast<std::uint32_t>(ip_at)});
  }
  note.ifd(main);
  if (spec.lens_type) {
    // Checks that the directory was written where the pointer says. Type 1 is BYTE, and the four
    // values fit inside the entry itself.
    EXPECT_EQ(note.ifd({TiffBuilder::Tag{0x0201, 1, 4, {spec.lens_type->begin(), spec.lens_type->end()}, std::nullopt}}), eq_at);
  }
  if (spec.image_processing) {
    std::vector<TiffBuilder::Tag> ip;
    if (spec.rb_levels) ip.push_back(note.shorts(0x0100, {(*spec.rb_levels)[0], (*spec.rb_levels)[1]}));
    if (spec.black) ip.push_back(note.shorts(0x0600, {spec.black->begin(), spec.black->end()}));
    if (spec.valid_bits) ip.push_back(note.shorts(0x0611, {*spec.valid_bits}));
    if (spec.crop) {
      // The crop is spread over four single-value tags, 0x0612 to 0x0615, in the order x, y,
      // width, height.
      for (std::uint16_t i = 0; i < 4; ++i) ip.push_back(note.shorts(static_cast<std::uint16_t>(0x0612 + i), {(*spec.crop)[i]}));
    }
    EXPECT_EQ(note.ifd(ip), ip_at);
  }

  TiffBuilder file(spec.big);
  // The strip is written before the directory, so its offset is already known when the tags are
  // made.
  const std::size_t strip_at = file.append(spec.strip);
  std::vector<TiffBuilder::Tag> extra;
  if (spec.focal_shorts) extra.push_back(file.shorts(37386, *spec.focal_shorts));
  std::vector<TiffBuilder::Tag> tags{
      file.longs(256, {static_cast<std::uint32_t>(spec.width)}),
      file.longs(257, {static_cast<std::uint32_t>(spec.height)}),
      file.ascii(271, "OLYMPUS CORPORATION"),
      file.ascii(272, spec.model),
      file.longs(273, {static_cast<std::uint32_t>(strip_at)}),
      file.longs(279, {spec.byte_count.value_or(static_cast<std::uint32_t>(spec.strip.size()))}),
      file.undefined(37500, note.out),
  };
  tags.insert(tags.end(), extra.begin(), extra.end());
  const std::size_t root = file.ifd(tags);
  file.first_ifd(static_cast<std::uint32_t>(root));
  return file.out;
}

RawResult<RawImage> decode(const std::vector<std::uint8_t>& bytes) {
  return cameras.decode(bytes, RawFormatKind::Orf);
}

TEST(Orf, EveryLayoutDecodesToTheEncodersMosaic) {
  struct Case {
    const char* name;
    std::string model;
    bool big;
    std::size_t w, h;
    std::function<std::vector<std::uint8_t>(const Samples&, std::size_t, std::size_t)> encode;
    std::optional<std::uint16_t> valid_bits;
  };
  // The three little-endian TEST-A cases of 20 x 10 differ in nothing but their strips, of 400,
  // 320 and 300 bytes, so the decoder has to tell these layouts apart from the strip.
  const Case cases[] = {
      {"left-aligned little-endian words", "TEST-A", false, 20, 10,
       [](const Samples& s, std::size_t, std::size_t) { return encode_left_aligned(s, false); }, {}},
      {"left-aligned big-endian words", "TEST-A", true, 20, 10,
       [](const Samples& s, std::size_t, std::size_t) { return encode_left_aligned(s, true); }, {}},
      {"packed with control bytes", "TEST-A", false, 20, 10, encode_control, {}},
      {"two fields", "TEST-I", false, 256, 256, encode_two_fields, {}},
      {"32-bit words", "TEST-A", false, 20, 10, [](const Samples& s, std::size_t, std::size_t) { return encode_words32(s); }, {}},
      {"compressed", "TEST-A", false, 64, 32,
       [](const Samples& s, std::size_t w, std::size_t h) { return encode_compressed(s, w, h, 7); }, {}},
      {"compressed odd width", "TEST-A", false, 33, 12,
       [](const Samples& s, std::size_t w, std::size_t h) { return encode_compressed(s, w, h, 7); }, {}},
      {"compressed 14-bit", "TEST-A", false, 64, 32,
       [](const Samples& s, std::size_t w, std::size_t h) { return encode_compressed(s, w, h, 8); }, 14},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Samples expected = mosaic(c.w, c.h, c.valid_bits.value_or(12));
    OrfSpec spec;
    spec.model = c.model;
    spec.big = c.big;
    spec.width = c.w;
    spec.height = c.h;
    spec.strip = c.encode(expected, c.w, c.h);
    spec.valid_bits = c.valid_bits;
    if (c.w % 2) {
      for (std::size_t y = 0; y < c.h; ++y) expected[y * c.w + c.w - 1] = 0;  // the pair loop leaves it
    }
    auto image = decode(build_orf(spec));
    ASSERT_TRUE(image) << image.error().text();
    EXPECT_EQ(image->width, c.w);
    EXPECT_EQ(image->height, c.h);
    EXPECT_EQ(samples_of(*image), expected);
    // The levels in the camera record and the note are meant for 12 bits. With 14 valid bits they
    // are multiplied by 4: 4095 becomes 16380 and the black level 67 becomes 268.
    const std::uint32_t scale = c.valid_bits == 14 ? 4 : 1;
    EXPECT_EQ(image->white_level.levels, std::vector<std::uint32_t>{4095 * scale});
    ASSERT_EQ(image->black_level.levels.size(), 4u);
    EXPECT_EQ(image->black_level.width, 2u);
    EXPECT_EQ(image->black_level.levels[3], (Rational{67 * scale, 1}));
    EXPECT_FLOAT_EQ(image->wb_coeffs[0], 2.0f);
    EXPECT_FLOAT_EQ(image->wb_coeffs[1], 1.0f);
    EXPECT_FLOAT_EQ(image->wb_coeffs[2], 1.5625f);
    EXPECT_TRUE(std::isnan(image->wb_coeffs[3]));
  }
}

TEST(Orf, CompressedFixturesAreShortEnoughToChooseTheCoder) {
  // Guards the table above: the coder is chosen only below 1.5 bytes a sample.
  const auto bytes = encode_compressed(mosaic(64, 32, 12), 64, 32, 7);
  // The bound is 3072 bytes and the filler header counts towards the size.
  EXPECT_LT(bytes.size(), 64u * 32 * 12 / 8);
}

TEST(Orf, MakerNoteBalanceCropAndHighResolution) {
  OrfSpec spec;
  spec.strip = encode_left_aligned(mosaic(20, 10, 12), false);
  // The ImageProcessing levels of 512 and 400 are still present, so the expected 384 / 256 = 1.5
  // and 640 / 256 = 2.5 also show that these two tags win over them.
  spec.red_blue = std::array<std::uint16_t, 2>{384, 640};
  spec.crop = std::array<std::uint16_t, 4>{2, 1, 16, 8};
  auto image = decode(build_orf(spec));
  ASSERT_TRUE(image) << image.error().text();
  EXPECT_FLOAT_EQ(image->wb_coeffs[0], 1.5f);
  EXPECT_FLOAT_EQ(image->wb_coeffs[2], 2.5f);
  ASSERT_TRUE(image->crop_area);
  EXPECT_EQ(*image->crop_area, (Rect{2, 1, 16, 8}));

  // At the high-resolution width the "highres" record applies, but the
  // colour pattern stays the ordinary record's.
  OrfSpec wide;
  wide.width = 400;
  wide.height = 2;
  wide.strip = encode_left_aligned(mosaic(400, 2, 12), false);
  auto highres = decode(build_orf(wide));
  ASSERT_TRUE(highres) << highres.error().text();
  EXPECT_EQ(highres->white_level.levels, std::vector<std::uint32_t>{4000});
  EXPECT_EQ(std::get<PhotometricCfa>(highres->photometric).config.cfa.name, "RGGB");
}

TEST(Orf, FaultsEndInErrors) {
  const auto compressed = encode_compressed(mosaic(64, 32, 12), 64, 32, 7);
  struct Case {
    const char* name;
    std::function<void(OrfSpec&)> change;
    const char* error;
  };
  // The cases start from a valid compressed 64 x 32 file. Halving its strip keeps it below the
  // size limit for the coder, which then runs out of data. A strip of 5 bytes ends inside the
  // 7-byte header.
  const Case cases[] = {
      {"compressed data cut short", [&](OrfSpec& s) { s.strip.resize(s.strip.size() / 2); }, "truncated"},
      {"compressed data shorter than its header", [&](OrfSpec& s) { s.strip.resize(5); }, "truncated"},
      {"strip past the end of the file", [&](OrfSpec& s) { s.byte_count = 1u << 30; }, "subview_padded(): Offset"},
      {"no balance in the maker note", [&](OrfSpec& s) { s.image_processing = false; }, "ORF: Couldn't find ImgProc IFD"},
      {"no red/blue levels", [&](OrfSpec& s) { s.rb_levels.reset(); }, "Couldn't find tag OrfImageProcessing::WB_RBLevels"},
      {"high resolution without a record", [&](OrfSpec& s) { s.model = "TEST-N"; }, "Unknown camera"},
      {"control-byte rows whose width the groups do not divide",
       [&](OrfSpec& s) {
         // 24 samples in 40 bytes lie between the 36 bytes of plain 12-bit packing and the 48 of
         // 16-bit words, and a row of 12 is not made of whole groups of ten.
         s.width = 12;
         s.height = 2;
         s.strip.assign(40, 0);
       },
       "cannot hold a width of 12"},
      {"two fields shorter than the second field",
       [&](OrfSpec& s) {
         s.model = "TEST-I";
         s.width = 256;
         s.height = 256;
         // Above the 98304 bytes at which the coder would be chosen and past the start of the odd
         // field at 51200, but short of the 100352 bytes that both fields need.
         s.strip.assign(99000, 0);
       },
       "truncated"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OrfSpec spec;
    spec.width = 64;
    spec.height = 32;
    spec.strip = compressed;
    c.change(spec);
    auto image = decode(build_orf(spec));
    ASSERT_FALSE(image);
    EXPECT_NE(image.error().text().find(c.error), std::string::npos) << image.error().text();
  }
}

TEST(Orf, ConstructionNeedsAMakerNote) {
  TiffBuilder file;
  const std::size_t root = file.ifd({file.ascii(271, "OLYMPUS CORPORATION"), file.ascii(272, "TEST-A")});
  file.first_ifd(static_cast<std::uint32_t>(root));
  // The failure comes from choosing the decoder, before any image data is asked for.
  auto decoder = select_raw_decoder(cameras(), RawSource(file.out));
  ASSERT_FALSE(decoder);
  EXPECT_NE(decoder.error().text().find("File has not makernotes"), std::string::npos);

  OrfSpec spec;
  spec.strip = encode_left_aligned(mosaic(20, 10, 12), false);
  // A 16-byte header of another kind with the byte order mark MM; the error must name the \"II\"
  // that was expected.
  spec.header = std::string("OM SYSTEM\0\0\0MM\0\0", 16);
  auto om = select_raw_decoder(cameras(), RawSource(build_orf(spec)));
  ASSERT_FALSE(om);
  EXPECT_NE(om.error().text().find("\"II\""), std::string::npos) << om.error().text();
}

// The lens search of an ORF names the Equipment directory's composite lens
// ID and the MFT mount. The compiled-in lens database lists no lens, so the
// search misses: quietly by default, as a failure that prints the search in
// strict mode.
TEST(Orf, LensSearchUsesTheCompositeIdOfTheEquipmentDirectory) {
  struct Case {
    const char* name;
    std::optional<std::array<std::uint8_t, 4>> lens_type;
    std::optional<std::vector<std::uint16_t>> focal;
    const char* strict_error;  // nullptr: no search is made
  };
  // The ID is made of bytes 0, 2 and 3 of the lens type: 00 EE 01 1A gives 00 01 1A, and the EE
  // must not show up. The focal length is the second of two SHORT values, so 12, 25 gives 25/1 and
  // a single value gives none.
  const Case cases[] = {
      {"lens type and a SHORT focal length", std::array<std::uint8_t, 4>{0x00, 0xEE, 0x01, 0x1A},
       std::vector<std::uint16_t>{12, 25},
       "camera make: \"Olympus\", camera model: \"Test A\", focal length: 25/1, olympus id: \"00 01 1A\", "
       "mounts: [\"MFT-mount\"]"},
      {"one SHORT focal length adds none", std::array<std::uint8_t, 4>{0xAB, 0, 0xCD, 0xEF},
       std::vector<std::uint16_t>{25}, "camera model: \"Test A\", olympus id: \"AB CD EF\", mounts"},
      {"no Equipment directory", std::nullopt, std::nullopt, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OrfSpec spec;
    spec.strip = encode_left_aligned(mosaic(spec.width, spec.height, 12), false);
    spec.lens_type = c.lens_type;
    spec.focal_shorts = c.focal;
    const ByteVec bytes = build_orf(spec);
    const RawSource source{bytes};
    auto decoder = select_raw_decoder(cameras(), source);
    ASSERT_TRUE(decoder) << decoder.error().text();

    // Cleared first, so that a setting inherited from the environment cannot make the default run
    // strict.
    unsetenv("BRISEL_FAIL_NO_LENS");
    auto meta = (*decoder)->decode_metadata(source, {});
    ASSERT_TRUE(meta) << meta.error().text();
    EXPECT_FALSE(meta->lens);
    EXPECT_FALSE(meta->exif.lens_spec);
    EXPECT_EQ(meta->model, "Test A");

    setenv("BRISEL_FAIL_NO_LENS", "1", 1);
    meta = (*decoder)->decode_metadata(source, {});
    // Cleared before any assertion can leave the test, otherwise strict mode would stay on for the
    // tests that follow.
    unsetenv("BRISEL_FAIL_NO_LENS");
    // Without a lens type no search takes place, so even strict mode has nothing to fail on.
    if (!c.strict_error) {
      EXPECT_TRUE(meta) << meta.error().text();
      continue;
    }
    ASSERT_FALSE(meta);
    EXPECT_NE(meta.error().text().find("No lens definition found in database, search parameters: camera make: "
                                       "\"Olympus\", camera model: \"Test A\", "),
              std::string::npos)
        << meta.error().text();
    EXPECT_NE(meta.error().text().find(c.strict_error), std::string::npos) << meta.error().text();
  }
}

}  // namespace
}  // namespace ambrisa::raw

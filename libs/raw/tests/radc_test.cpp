// RADC streams written by the small encoder below: raw-value codes for every
// column pair, and flat runs of pure prediction across two groups.
#include <gtest/gtest.h>

#include <random>

#include "../src/decompress/radc.hpp"
#include "ambrisa/raw/bits.hpp"
#include "support.hpp"

namespace ambrisa::raw {
namespace {

using test::error_text;
using ByteVec = std::vector<std::uint8_t>;
using Samples = std::vector<std::uint16_t>;

class BitWriter {
 public:
  void put(std::uint32_t value, unsigned n) {
    for (unsigned i = n; i-- > 0;) {
      acc_ = static_cast<std::uint8_t>(acc_ << 1 | ((value >> i) & 1));
      if (++held_ == 8) {
        out.push_back(acc_);
        held_ = 0;
      }
    }
  }
  ByteVec finish() {
    if (held_) put(0, 8 - held_);
    return out;
  }
  ByteVec out;

 private:
  std::uint8_t acc_ = 0;
  unsigned held_ = 0;
};

// The 16 zero bytes the file readers append for the reader's last top-up.
ByteVec padded(ByteVec bytes) {
  bytes.insert(bytes.end(), 16, 0);
  return bytes;
}

// The tone curve through its knots and its dithered lookup, row by row.
Samples tone_mapped(Samples pre, std::size_t width) {
  const int knots[][2] = {{0, 0}, {1280, 1344}, {2320, 3616}, {3328, 8000}, {4095, 16383}, {65535, 16383}};
  std::vector<std::uint16_t> curve(65536);
  for (int k = 0; k < 5; ++k)
    for (int i = knots[k][0]; i <= knots[k + 1][0]; ++i) {
      const float v = static_cast<float>(i - knots[k][0]) / static_cast<float>(knots[k + 1][0] - knots[k][0]) *
                          static_cast<float>(knots[k + 1][1] - knots[k][1]) +
                      static_cast<float>(knots[k][1]) + 0.5f;
      curve[i] = static_cast<std::uint16_t>(v);
    }
  const auto table = *LookupTable::with_bits(curve, 16);
  for (std::size_t y = 0; y < pre.size() / width; ++y) {
    std::uint16_t* row = pre.data() + y * width;
    std::uint32_t seed = (std::uint32_t{row[0]} << 16) + row[1];
    for (std::size_t x = 0; x < width; ++x) row[x] = table.dither(row[x], seed);
  }
  return pre;
}

struct RawValueStream {
  ByteVec bytes;
  Samples expected;
};

// Every column pair coded by raw values of `cbpp` bits; the samples before
// the curve are those values times 16, with planes 1 and 2 turned from
// offsets into values.
RawValueStream raw_value_stream(std::size_t width, std::size_t height, std::uint8_t cbpp, unsigned seed) {
  std::mt19937 random(seed);
  const std::size_t w2 = width / 2;
  Samples pre(width * height, 0);
  BitWriter bits;
  auto put = [&](std::size_t row, std::size_t col, std::int32_t v) {
    if (row < height && col < width) pre[row * width + col] = static_cast<std::uint16_t>(v);
  };
  for (std::size_t row = 0; row < height; row += 4) {
    for (int c = 0; c < 3; ++c) bits.put(1 + random() % 63, 6);
    for (int c = 0; c < 3; ++c)
      for (int r = 0; r < (c == 0 ? 2 : 1); ++r) {
        std::vector<std::array<std::int32_t, 2>> line(w2);  // values of lines 1 and 2 per entry
        for (std::size_t step = 0; step < w2 / 2; ++step) {
          if (step == 0) bits.put(0xFF, 8);  // table 1: go to the raw-value tree
          else bits.put(0b110, 3);           // table 8: stay there
          const std::size_t col = w2 - 2 * (step + 1);
          for (std::size_t y = 0; y < 2; ++y)
            for (std::size_t x : {col + 1, col}) {
              const unsigned q = random() % (1u << (8 - cbpp));
              bits.put(q, 8 - cbpp);
              line[x][y] = static_cast<std::int32_t>((q << cbpp) | (1u << (cbpp - 1))) * 16;
            }
        }
        for (std::size_t y = 0; y < 2; ++y)
          for (std::size_t x = 0; x < w2; ++x) {
            if (c == 0) put(row + 2 * r + y, 2 * x + y, line[x][y]);
            else if (c == 1) put(row + 2 * y, 2 * x + 1, line[x][y]);
            else put(row + 1 + 2 * y, 2 * x, line[x][y]);
          }
      }
  }
  Samples values = pre;
  for (std::size_t y = 0; y < height; ++y)
    for (std::size_t x = (y + 1) % 2; x < width; x += 2) {
      const std::size_t left = x == 0 ? 1 : x - 1, right = x + 1 == width ? x - 1 : x + 1;
      const int v = (pre[y * width + left] + pre[y * width + right]) / 2 + 2 * pre[y * width + x] - 4096;
      values[y * width + x] = static_cast<std::uint16_t>(std::max(v, 0));
    }
  return {bits.finish(), tone_mapped(values, width)};
}

TEST(Radc, RawValueCodesGiveTheirSamples) {
  struct Case {
    std::size_t width, height;
    std::uint8_t cbpp;
  };
  for (const Case c : {Case{8, 4, 3}, Case{16, 6, 2}, Case{769, 9, 3}}) {
    SCOPED_TRACE(std::to_string(c.width) + " x " + std::to_string(c.height));
    const auto stream = raw_value_stream(c.width, c.height, c.cbpp, static_cast<unsigned>(c.width));
    auto out = decode_radc(padded(stream.bytes), c.width, c.height, c.cbpp, false);
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_TRUE(out->initialized);
    EXPECT_EQ(out->data, stream.expected);
  }
}

// A run of pure prediction keeps the starting 2048 everywhere, also after
// the second group rescales the lines to a gain of 32. Runs of 9 or more
// column pairs take 8 and repeat.
ByteVec flat_stream(std::size_t width, std::size_t groups) {
  BitWriter bits;
  const std::uint32_t run_codes[9][2] = {{0b00, 2}, {0b01, 2},    {0b100, 3},   {0b101, 3}, {0b1100, 4},
                                         {0b1101, 4}, {0b11100, 5}, {0b11101, 5}, {0b1111, 4}};
  for (std::size_t g = 0; g < groups; ++g) {
    const unsigned gain = g == 0 ? 16 : 32;
    for (int c = 0; c < 3; ++c) bits.put(gain, 6);
    for (int pass = 0; pass < 4; ++pass) {
      bits.put(0, 1);  // table 1: a run
      std::size_t steps = width / 4;
      for (;;) {
        std::size_t n = 1;
        if (steps > 1) {  // more than one pair left: table 9 gives the run length
          n = std::min<std::size_t>(steps, 9);
          bits.put(run_codes[n - 1][0], run_codes[n - 1][1]);
        }
        const std::size_t reps = std::min<std::size_t>(n, 8);
        for (std::size_t rep = 1; rep < reps; rep += 2) bits.put(0, 1);  // table 10: no step
        steps -= std::min(reps, steps);
        if (n != 9) break;
      }
    }
  }
  return bits.finish();
}

TEST(Radc, RunsOfPredictionAcrossGroups) {
  for (const std::size_t width : {8, 40, 68}) {
    SCOPED_TRACE(width);
    auto out = decode_radc(padded(flat_stream(width, 2)), width, 6, 3, false);
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_EQ(out->data, tone_mapped(Samples(width * 6, 2048), width));
  }
}

TEST(Radc, FaultsEndInErrors) {
  const auto good = padded(raw_value_stream(8, 8, 3, 1).bytes);
  ByteVec zero_gain = good;
  zero_gain[0] &= 0x03;  // the first plane's gain becomes 0
  struct Case {
    const char* name;
    ByteVec bytes;
    std::size_t width;
    const char* error;
  };
  const Case cases[] = {
      {"stream cut short", ByteVec(good.begin(), good.begin() + static_cast<long>(good.size() / 2)), 8,
       "Can't refill bitpump, buffer exhausted"},
      {"empty stream", {}, 8, "Can't refill bitpump, buffer exhausted"},
      {"a gain of 0", zero_gain, 8, "gain of 0"},
      {"an odd half width", good, 10, "half the width must be even"},
      {"wider than the lines", good, 772, "half the width must be even"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = decode_radc(c.bytes, c.width, 8, 3, false);
    ASSERT_FALSE(out);
    EXPECT_NE(out.error().message().find(c.error), std::string::npos) << out.error().message();
  }
  auto huge = decode_radc(good, 768, 60000, 3, false);
  ASSERT_FALSE(huge);
  EXPECT_NE(huge.error().message().find("surely there's no such thing"), std::string::npos);
}

TEST(Radc, DummyModeOnlyGivesTheShape) {
  auto out = decode_radc({}, 640, 480, 3, true);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->width, 640u);
  EXPECT_EQ(out->height, 480u);
  EXPECT_FALSE(out->initialized);
  EXPECT_TRUE(out->data.empty());
}

TEST(Radc, ArbitraryBytesNeverCrash) {
  std::mt19937 random(7);
  for (int i = 0; i < 200; ++i) {
    ByteVec bytes(random() % 400);
    for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
    auto out = decode_radc(bytes, 16, 12, static_cast<std::uint8_t>(2 + i % 2), false);
    if (out) {
      EXPECT_EQ(out->data.size(), 16u * 12u);
    }
  }
}

constexpr std::string_view kCameras = R"(
[[cameras]]
make = "EASTMAN KODAK COMPANY"
model = "KODAK DC50 ZOOM DIGITAL CAMERA"
clean_make = "Kodak"
clean_model = "DC50"
color_pattern = "GRBG"
whitepoint = 16383
raw_width = 16
raw_height = 6
)";

// A DC50 KDC file: the stream at the raw directory's first strip offset,
// with CompressedBitsPerPixel 243/100 marking 2-bit raw values.
ByteVec dc50_file(const ByteVec& stream, bool two_bits) {
  test::TiffBuilder file(false);
  std::vector<test::TiffBuilder::Tag> tags{file.ascii(271, "EASTMAN KODAK COMPANY"),
                                           file.ascii(272, "KODAK DC50 ZOOM DIGITAL CAMERA"), file.longs(273, {0}),
                                           file.undefined(33422, {1, 0, 2, 1})};
  if (two_bits) {
    const std::size_t at = file.append({243, 0, 0, 0, 100, 0, 0, 0});
    tags.push_back(file.placed(37122, 5, 1, static_cast<std::uint32_t>(at)));
  }
  const std::size_t root = file.ifd(tags);
  file.first_ifd(static_cast<std::uint32_t>(root));
  const std::size_t at = file.append(stream);
  test::patch_u32(file.out, test::value_position(file.out, 273, 0, 4), static_cast<std::uint32_t>(at));
  return file.out;
}

const test::TestCameras kodak_cameras{kCameras};

TEST(Radc, Dc50FilesDecodeWithTheirRawValueBits) {
  for (const bool two_bits : {false, true}) {
    SCOPED_TRACE(two_bits ? "2-bit raw values" : "3-bit raw values");
    const auto stream = raw_value_stream(16, 6, two_bits ? 2 : 3, 5);
    auto image = kodak_cameras.decode(dc50_file(stream.bytes, two_bits), RawFormatKind::Kdc);
    ASSERT_TRUE(image) << error_text(image);
    EXPECT_EQ(image->width, 16u);
    EXPECT_EQ(image->height, 6u);
    EXPECT_EQ(test::samples_of(*image), stream.expected);
    EXPECT_EQ(image->white_level.levels, std::vector<std::uint32_t>{16383});
  }
  const auto stream = raw_value_stream(16, 6, 3, 5);
  auto bytes = dc50_file(stream.bytes, false);
  bytes.resize(bytes.size() - stream.bytes.size() / 2);
  auto cut = kodak_cameras.decode(bytes, RawFormatKind::Kdc);
  // Half the stream: the padding's zero bits run out or give a gain of 0.
  ASSERT_FALSE(cut);
  EXPECT_FALSE(cut.error().is_unsupported()) << error_text(cut);
}

constexpr std::string_view kQuickTakeCameras = R"(
[[cameras]]
make = "Apple"
model = "QuickTake 150"
clean_make = "Apple"
clean_model = "QuickTake 150"
color_pattern = "RGGB"
whitepoint = 16383
[[cameras]]
make = "Apple"
model = "QuickTake 200"
clean_make = "Apple"
clean_model = "QuickTake 200"
color_pattern = "RGGB"
whitepoint = 16383
)";
const test::TestCameras quicktake_cameras{kQuickTakeCameras};

// "qktn" files: the header's size at 544, the RADC data from 736.
TEST(Radc, QuickTake150And200FilesDecodeTheirRadcData) {
  for (const std::uint8_t byte5 : {0, 1}) {
    ByteVec file(736, 0);
    file[0] = 'q', file[1] = 'k', file[2] = 't', file[3] = 'n', file[5] = byte5;
    file[545] = 8;   // height
    file[547] = 40;  // width
    const ByteVec stream = flat_stream(40, 2);
    file.insert(file.end(), stream.begin(), stream.end());
    const RawSource source{file};
    auto decoder = select_raw_decoder(quicktake_cameras(), source);
    ASSERT_TRUE(decoder) << decoder.error().text();
    EXPECT_EQ((*decoder)->decode_metadata(source, {})->model, byte5 ? "QuickTake 200" : "QuickTake 150");
    auto image = (*decoder)->decode_raw_image(source, {}, false);
    ASSERT_TRUE(image) << image.error().text();
    EXPECT_EQ(image->width, 40u);
    EXPECT_EQ(image->height, 8u);
    EXPECT_EQ(test::samples_of(*image), tone_mapped(Samples(40 * 8, 2048), 40));
  }
}

}  // namespace
}  // namespace ambrisa::raw

#include <gtest/gtest.h>

#include <random>

#include "ambrisa/raw/ljpeg_encoder.hpp"
#include "decompress/ljpeg.hpp"
#include "writer_support.hpp"

namespace ambrisa::raw {
namespace {

std::vector<std::uint8_t> encode(const std::vector<std::uint16_t>& samples, std::size_t w, std::size_t h,
                                 std::size_t c, std::uint8_t pred, std::uint8_t bits, std::uint8_t pt = 0,
                                 std::size_t skip = 0) {
  auto encoder = new_ljpeg_encoder(samples, w, h, c, pred, bits, pt, skip);
  EXPECT_TRUE(encoder) << encoder.error().message;
  if (!encoder) return {};
  auto out = ljpeg_encode(std::move(*encoder));
  EXPECT_TRUE(out);
  return out ? *out : std::vector<std::uint8_t>{};
}

std::vector<std::uint8_t> hex(std::initializer_list<int> bytes) {
  return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
}

// Our decoder's samples for a stream: frame width x components per row.
std::vector<std::uint16_t> decode(const std::vector<std::uint8_t>& stream) {
  auto parsed = parse_ljpeg(stream);
  EXPECT_TRUE(parsed) << parsed.error().text();
  if (!parsed) return {};
  std::vector<std::uint16_t> out(std::size_t{parsed->sof.width} * parsed->sof.cps * parsed->sof.height);
  auto ok = ljpeg_decode_frame(*parsed, out);
  EXPECT_TRUE(ok) << ok.error().text();
  return out;
}

std::vector<std::uint16_t> random_samples(std::size_t n, unsigned bits, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<std::uint16_t> s(n);
  // A smooth ramp with noise, so residuals span small and large categories.
  for (std::size_t i = 0; i < n; ++i) {
    s[i] = static_cast<std::uint16_t>(((i * 37) + (rng() % 97)) & ((1u << bits) - 1));
  }
  return s;
}

TEST(LjpegEncoder, GoldenStreams) {
  // The four-sample example: categories 0, 1, 2 coded 0, 10, 110; the reserved
  // code point takes the one-bit length that category 0's codesize would not give it.
  EXPECT_EQ(encode({128, 129, 131, 131}, 4, 1, 1, 1, 8),
            hex({0xFF, 0xD8, 0xFF, 0xC3, 0x00, 0x0B, 0x08, 0x00, 0x01, 0x00, 0x04, 0x01, 0x00, 0x11, 0x00, 0xFF,
                 0xC4, 0x00, 0x16, 0x00, 0x01, 0x01, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x01,
                 0x02, 0xFF, 0xDA, 0x00, 0x08, 0x01, 0x00, 0x00, 0x01, 0x00, 0x00, 0x5D, 0x00, 0xFF, 0xD9}));
  // One sample: category 0 and the reserved entry tie; the reserved one goes first.
  EXPECT_EQ(encode({128}, 1, 1, 1, 1, 8),
            hex({0xFF, 0xD8, 0xFF, 0xC3, 0x00, 0x0B, 0x08, 0x00, 0x01, 0x00, 0x01, 0x01, 0x00, 0x11, 0x00, 0xFF,
                 0xC4, 0x00, 0x14, 0x00, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x00, 0xFF, 0xDA,
                 0x00, 0x08, 0x01, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0xFF, 0xD9}));
}

TEST(LjpegEncoder, RefusesParametersInOrder) {
  const std::vector<std::uint16_t> s(16, 0);
  struct Case {
    std::size_t w, h, c;
    std::uint8_t pred, bits, pt;
    std::size_t skip, size;
    std::string message;
  };
  const Case cases[] = {
      {4, 4, 1, 0, 99, 0, 0, 1, "Unsupported predictor: 0"},  // predictor first, before the buffer size
      {4, 4, 1, 8, 16, 0, 0, 16, "Unsupported predictor: 8"},
      {4, 4, 1, 1, 16, 0, 1, 16, "Image input buffer is not large enough for given dimensions"},
      {4, 4, 1, 1, 1, 0, 0, 16, "Overflow for bit depth 1, only 2 >= bp <= 16 is supported"},
      {4, 4, 1, 1, 17, 0, 0, 16, "Overflow for bit depth 17, only 2 >= bp <= 16 is supported"},
      {4, 4, 5, 1, 16, 0, 0, 16, "Image input buffer is not large enough for given dimensions"},
      {0, 4, 1, 1, 16, 0, 0, 16, "An empty image cannot be encoded as lossless JPEG"},
      {4, 4, 1, 1, 8, 8, 0, 16, "Point transform 8 must be below the bit depth 8"},
  };
  for (const auto& c : cases) {
    auto e = new_ljpeg_encoder(std::span(s).first(c.size), c.w, c.h, c.c, c.pred, c.bits, c.pt, c.skip);
    ASSERT_FALSE(e) << c.message;
    EXPECT_EQ(e.error().kind, LjpegEncodeError::Kind::Overflow);
    EXPECT_EQ(e.error().message, c.message);
  }
  // Sizes of 65536 are refused by name, height before width, without reading the samples.
  std::vector<std::uint16_t> big(65536 * 2, 0);
  auto tall = new_ljpeg_encoder(big, 1, 65536, 1, 1, 16, 0, 0);
  ASSERT_FALSE(tall);
  EXPECT_EQ(tall.error().message, "Overflow for height 65536, only h <= 65.535 is supported");
  auto wide = new_ljpeg_encoder(big, 65536, 1, 1, 1, 16, 0, 0);
  ASSERT_FALSE(wide);
  EXPECT_EQ(wide.error().message, "Overflow for width 65536, only h <= 65.535 is supported");
  auto components = new_ljpeg_encoder(s, 1, 1, 5, 1, 16, 0, 0);
  ASSERT_FALSE(components);
}

// One call of the row kernel in every build this processor runs.
std::vector<std::int16_t> predict(const std::vector<std::uint16_t>& prev, const std::vector<std::uint16_t>& cur,
                                  bool first, std::size_t c, std::uint8_t pred, std::uint8_t pt, std::uint8_t bits) {
  std::vector<std::int16_t> res(cur.size(), 0x5A5A);
  ljpeg_predict_row(first ? cur.data() : prev.data(), cur.data(), res.data(), cur.size(), c, pred, pt, bits);
  return res;
}

TEST(LjpegEncoder, RowPredictionRules) {
  for (std::uint8_t p = 1; p <= 7; ++p) {
    EXPECT_EQ(predict({}, {2048, 2050, 2040}, true, 1, p, 0, 12), (std::vector<std::int16_t>{0, 2, -10}));
  }
  EXPECT_EQ(predict({}, {0}, true, 1, 1, 0, 16), (std::vector<std::int16_t>{-32768}));
  EXPECT_EQ(predict({}, {65535}, true, 1, 1, 0, 16), (std::vector<std::int16_t>{32767}));
  // Point transform 2 at 10 bits: both first samples are predicted by 2^7.
  EXPECT_EQ(predict({}, {1000, 600}, true, 2, 1, 2, 10), (std::vector<std::int16_t>{122, 22}));
  // Later rows start from the sample above, component by component.
  EXPECT_EQ(predict({10, 20, 30}, {11, 25, 27}, false, 3, 7, 0, 16), (std::vector<std::int16_t>{1, 5, -3}));
  struct Case {
    std::uint8_t pred;
    std::uint16_t ra, rb, rc, x;
    std::int16_t residual;
  };
  const Case cases[] = {
      {4, 65535, 65535, 0, 65535, 1},  // 131070 wraps
      {5, 10, 3, 6, 8, 0},             // 10 + floor(-3 / 2)
      {6, 3, 10, 6, 7, -1},
      {7, 65535, 65535, 0, 0, 1},      // the sum is halved unwrapped
      {1, 0, 40000, 0, 0, 0},
      {2, 0, 40000, 0, 0, 25536},
      {3, 0, 0, 20, 10, -10},
  };
  for (const auto& c : cases) {
    // Row layout: pixel 0 is (Rc above, Ra current), pixel 1 is (Rb above, x current).
    const auto res = predict({c.rc, c.rb}, {c.ra, c.x}, false, 1, c.pred, 0, 16);
    EXPECT_EQ(res[1], c.residual) << "predictor " << int(c.pred);
  }
  // Point transform 4 drops the low bits of 15 instead of rounding them.
  EXPECT_EQ(predict({0, 0}, {0, 15}, false, 1, 4, 4, 16)[1], 0);
  // Only whole pixels are written.
  EXPECT_EQ(predict({}, {1, 2, 3, 4, 5}, true, 2, 1, 0, 16)[4], 0x5A5A);
}

TEST(LjpegEncoder, EveryBuildGivesTheSameResiduals) {
  const int level = ljpeg_cpu_vector_level();
  std::vector<int> builds{0};
  if (level == 1) builds = {0, 1, 2};
  if (level == 2) builds = {0, 2};
  for (std::size_t c = 1; c <= 4; ++c) {
    for (std::uint8_t p = 1; p <= 7; ++p) {
      for (std::size_t n : {c, 17 * c, 33 * c + (c > 1 ? 1 : 0)}) {
        const auto prev = random_samples(n, 16, static_cast<unsigned>(n + p));
        const auto cur = random_samples(n, 16, static_cast<unsigned>(n * 3 + p));
        for (std::uint8_t pt : {0, 3}) {
          std::vector<std::int16_t> base(n), other(n);
          ljpeg_predict_row_build(0, prev.data(), cur.data(), base.data(), n, c, p, pt, 16);
          for (int b : builds) {
            ljpeg_predict_row_build(b, prev.data(), cur.data(), other.data(), n, c, p, pt, 16);
            EXPECT_EQ(other, base) << "build " << b << " c " << c << " p " << int(p) << " n " << n;
          }
        }
      }
    }
  }
}

TEST(LjpegEncoder, StreamsDecodeToTheirSamplesWithOurDecoder) {
  for (std::size_t c = 1; c <= 4; ++c) {
    for (std::uint8_t p = 1; p <= 7; ++p) {
      for (std::uint8_t bits : {8, 12, 16}) {
        const std::size_t w = 19, h = 7;
        const auto s = random_samples(w * h * c, bits, static_cast<unsigned>(c * 100 + p + bits));
        EXPECT_EQ(decode(encode(s, w, h, c, p, bits)), s) << "c " << c << " p " << int(p) << " bits " << int(bits);
      }
    }
  }
  // Extreme residuals: a 16-bit first sample 0 (category 16) and alternating 0 / 65535.
  std::vector<std::uint16_t> extreme(64);
  for (std::size_t i = 0; i < extreme.size(); ++i) extreme[i] = i % 2 ? 65535 : 0;
  EXPECT_EQ(decode(encode(extreme, 8, 8, 1, 1, 16)), extreme);
  // Skipped pixels are not coded: the stream equals the one of the cropped rows.
  const auto wide = random_samples(6 * 4, 12, 7);
  std::vector<std::uint16_t> cropped;
  for (std::size_t r = 0; r < 4; ++r) cropped.insert(cropped.end(), wide.begin() + r * 6, wide.begin() + r * 6 + 4);
  EXPECT_EQ(encode(wide, 4, 4, 1, 6, 12, 0, 2), encode(cropped, 4, 4, 1, 6, 12));
}

TEST(LjpegEncoder, DcmdjpegDecodesOurStreams) {
  struct Case {
    std::size_t components;
    std::uint8_t predictor, bits;
  };
  const Case cases[] = {{1, 1, 8}, {1, 4, 12}, {1, 7, 16}, {3, 6, 16}, {3, 1, 12}, {3, 5, 8}};
  for (const auto& c : cases) {
    const std::size_t w = 37, h = 11;
    const auto s = random_samples(w * h * c.components, c.bits, static_cast<unsigned>(c.components * 7 + c.predictor));
    std::string error;
    const auto decoded =
        test::dcmdjpeg_decode(encode(s, w, h, c.components, c.predictor, c.bits), w, h, c.components, c.bits, error);
    ASSERT_TRUE(error.empty()) << error;
    EXPECT_EQ(decoded, s) << "c " << c.components << " p " << int(c.predictor) << " bits " << int(c.bits);
  }
}

}  // namespace
}  // namespace ambrisa::raw

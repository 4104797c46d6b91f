// Lossless JPEG frames with subsampled chroma (4:2:2 and 4:2:0), written by
// the stream writer below from chosen differences or chosen samples; the
// decoder must give back Y, Cb, Cr per pixel.
#include <gtest/gtest.h>

#include <bit>
#include <cstdlib>
#include <random>

#include "decompress/ljpeg.hpp"
#include "support.hpp"

namespace ambrisa::raw {
namespace {

using namespace test;

// Header parameters for one three-component test stream. The defaults describe a single 4:2:2
// unit, two pixels side by side with one shared Cb and Cr, and the tests change only the fields
// they need. super_h and super_v are the luma sampling factors, so 2 and 2 give 4:2:0. tables
// holds the Huffman table index of each component.
struct Frame {
  unsigned width = 2, height = 1, precision = 12, pt = 0, pred = 1;
  unsigned super_h = 2, super_v = 1;
  std::array<unsigned, 3> tables = {0, 0, 0};
};

ByteVec stream(const Frame& f, const ByteVec& entropy) {
  auto be16 = [](ByteVec& v, unsigned x) { v.insert(v.end(), {static_cast<std::uint8_t>(x >> 8), static_cast<std::uint8_t>(x)}); };
  ByteVec out{0xFF, 0xD8, 0xFF, 0xC3};
  // The segment length counts its own two bytes but not the marker: 8 fixed bytes plus 3 for each
  // component, 17 here.
  be16(out, 8 + 3 * 3);
  out.push_back(static_cast<std::uint8_t>(f.precision));
  be16(out, f.height);
  be16(out, f.width);
  out.push_back(3);
  // Each component is an id, a sampling byte and a zero. Luma gets 0x21 for 4:2:2 and 0x22 for
  // 4:2:0, while chroma stays at 0x11.
  out.insert(out.end(), {1, static_cast<std::uint8_t>(f.super_h << 4 | f.super_v), 0, 2, 0x11, 0, 3, 0x11, 0});
  // All four tables carry the same codes under different ids, so the entropy data can be written
  // without knowing which table a component selects.
  for (std::uint8_t th = 0; th < 4; ++th) {
    out.insert(out.end(), {0xFF, 0xC4});
    be16(out, 2 + 1 + 16 + 17);
    out.push_back(th);
    // All 17 categories, 0 to 16, get a code of 5 bits. Canonical numbering starts at zero, so the
    // code equals the category: category 10 is 01010.
    for (unsigned l = 1; l <= 16; ++l) out.push_back(l == 5 ? 17 : 0);
    for (std::uint8_t v = 0; v <= 16; ++v) out.push_back(v);
  }
  out.insert(out.end(), {0xFF, 0xDA});
  be16(out, 6 + 2 * 3);
  out.push_back(3);
  // The scan names components 1 to 3 in frame order, with the table index in the high four bits.
  for (std::uint8_t c = 0; c < 3; ++c) out.insert(out.end(), {static_cast<std::uint8_t>(c + 1), static_cast<std::uint8_t>(f.tables[c] << 4)});
  out.insert(out.end(), {static_cast<std::uint8_t>(f.pred), 0, static_cast<std::uint8_t>(f.pt)});
  out.insert(out.end(), entropy.begin(), entropy.end());
  out.insert(out.end(), {0xFF, 0xD9});
  return out;
}

// Parses and decodes in one step, passing on the error of whichever fails. The buffer holds three
// samples per pixel because chroma is returned at full resolution, and it starts as 0xBEEF so that
// a sample the decoder leaves unwritten shows up in the comparison.
RawResult<Samples> decode(const ByteVec& bytes, LjpegLumaChain chain = LjpegLumaChain::Standard) {
  auto s = parse_ljpeg(bytes);
  if (!s) return std::unexpected(s.error());
  Samples out(std::size_t{s->sof.width} * 3 * s->sof.height, 0xBEEF);
  if (auto r = ljpeg_decode_frame(*s, out, chain); !r) return std::unexpected(r.error());
  return out;
}

// Codes the differences in the order given, without prediction. A complete frame needs 4 values
// per 4:2:2 unit (Y1, Y2, Cb, Cr) or 6 per 4:2:0 block, and a shorter list makes a truncated
// stream.
ByteVec differences(const Frame& f, const std::vector<int>& d) {
  JpegBits bits;
  for (const int v : d) bits.difference(v);
  bits.align();
  return stream(f, bits.out);
}

TEST(Ljpeg422, KnownDifferences) {
  auto one = decode(differences(Frame{}, {1, 2, 3, 4}));
  ASSERT_TRUE(one) << one.error().text();
  // The start value is 1 << 11 = 2048. Y1 is 2048 + 1, Y2 is Y1 + 2, and Cb and Cr are 2048 + 3
  // and 2048 + 4, repeated for both pixels.
  EXPECT_EQ(*one, (Samples{2049, 2051, 2052, 2051, 2051, 2052}));

  // 4 x 2: unit 2 of row 0 follows pixel 1 (Y2 and the shared chroma); row 1
  // starts from pixel 0 of row 0; the predictor byte changes nothing.
  for (const unsigned pred : {1u, 6u}) {
    Frame f;
    f.width = 4, f.height = 2, f.pred = pred;
    auto image = decode(differences(f, {1, 2, 3, 4, 10, 20, 30, 40, -1, -2, -3, -4, 5, 5, 5, 5}));
    ASSERT_TRUE(image) << image.error().text();
    const Samples row0 = {2049, 2051, 2052, 2051, 2051, 2052, 2061, 2081, 2092, 2081, 2081, 2092};
    const Samples row1 = {2048, 2048, 2048, 2046, 2048, 2048, 2051, 2053, 2053, 2056, 2053, 2053};
    EXPECT_EQ(Samples(image->begin(), image->begin() + 12), row0);
    EXPECT_EQ(Samples(image->begin() + 12, image->end()), row1);
  }
}

// 4:2:0 samples chosen per block, the differences computed by the encoder's
// own walk over the blocks in each luma chain.
ByteVec encode_420(const Frame& f, const Samples& yuv, bool sony) {
  const std::size_t w = 3 * f.width;
  const int initial = 1 << (f.precision - f.pt - 1);
  JpegBits bits;
  auto at = [&](std::size_t x, std::size_t y, int c) { return static_cast<int>(yuv[y * w + 3 * x + c]); };
  for (std::size_t r = 0; r < f.height; r += 2)
    for (std::size_t bx = 0; bx < f.width; bx += 2) {
      const int tl = at(bx, r, 0), tr = at(bx + 1, r, 0), bl = at(bx, r + 1, 0), br = at(bx + 1, r + 1, 0);
      int p_tl, p_bl, p_cb, p_cr;
      // At the left edge the predictions come from the first block of the block row above, or from
      // the initial value in the top row.
      if (bx == 0) {
        p_tl = r == 0 ? initial : at(0, r - 2, 0);
        p_cb = r == 0 ? initial : at(0, r - 2, 1);
        p_cr = r == 0 ? initial : at(0, r - 2, 2);
        p_bl = sony ? tl : tr;
      } else {
        // The standard chain runs through a block as tl, tr, bl, br and enters the next from br.
        // The Sony chain continues each luma row on its own: tl follows the previous block's tr,
        // and bl follows its br.
        p_tl = sony ? at(bx - 1, r, 0) : at(bx - 1, r + 1, 0);
        p_bl = sony ? at(bx - 1, r + 1, 0) : tr;
        p_cb = at(bx - 1, r, 1), p_cr = at(bx - 1, r, 2);
      }
      for (const int d : {tl - p_tl, tr - tl, bl - p_bl, br - bl, at(bx, r, 1) - p_cb, at(bx, r, 2) - p_cr}) bits.difference(d);
    }
  bits.align();
  return stream(f, bits.out);
}

TEST(Ljpeg420, KnownDifferencesInBothChains) {
  Frame f;
  f.width = 2, f.height = 2, f.super_v = 2;
  const ByteVec bytes = differences(f, {0, 1, 2, 3, 4, 5});
  auto standard = decode(bytes);
  ASSERT_TRUE(standard) << standard.error().text();
  EXPECT_EQ(*standard, (Samples{2048, 2052, 2053, 2049, 2052, 2053, 2051, 2052, 2053, 2054, 2052, 2053}));
  auto sony = decode(bytes, LjpegLumaChain::Sony);
  ASSERT_TRUE(sony) << sony.error().text();
  // Only the lower luma row differs from the standard result: bl is 2048 + 2 = 2050 from tl, not
  // 2049 + 2 = 2051 from tr, and br adds 3 to either.
  EXPECT_EQ(*sony, (Samples{2048, 2052, 2053, 2049, 2052, 2053, 2050, 2052, 2053, 2053, 2052, 2053}));

  // Zero differences give the initial value everywhere: 512 with Pt 2.
  f.pt = 2;
  auto flat = decode(differences(f, {0, 0, 0, 0, 0, 0}));
  ASSERT_TRUE(flat);
  EXPECT_EQ(*flat, Samples(12, 512));
  // Sums wrap at 16 bits: 32768 + 32767 is 65535, and one more is 0.
  f.pt = 0, f.precision = 16;
  auto wrapped = decode(differences(f, {32767, 1, 0, 0, 0, 0}));
  ASSERT_TRUE(wrapped) << wrapped.error().text();
  EXPECT_EQ((*wrapped)[0], 65535);
  EXPECT_EQ((*wrapped)[3], 0);
}

TEST(Ljpeg420, ChosenSamplesComeBackInBothChains) {
  std::mt19937 rng(5);
  Frame f;
  f.width = 8, f.height = 6, f.super_v = 2, f.tables = {1, 2, 0};
  Samples yuv(3 * f.width * f.height);
  for (std::size_t y = 0; y < f.height; y += 2)
    for (std::size_t x = 0; x < f.width; x += 2) {
      const std::uint16_t cb = rng() % 4096, cr = rng() % 4096;
      for (std::size_t k = 0; k < 4; ++k) {
        // k counts through the block row by row, so k = 3 is the pixel at x + 1, y + 1.
        std::uint16_t* px = &yuv[(y + k / 2) * 3 * f.width + 3 * (x + k % 2)];
        px[0] = rng() % 4096, px[1] = cb, px[2] = cr;
      }
    }
  for (const bool sony : {false, true}) {
    SCOPED_TRACE(sony ? "Sony chain" : "standard chain");
    auto image = decode(encode_420(f, yuv, sony), sony ? LjpegLumaChain::Sony : LjpegLumaChain::Standard);
    ASSERT_TRUE(image) << image.error().text();
    EXPECT_EQ(*image, yuv);
  }
}

TEST(LjpegSubsampled, FaultsEndInErrors) {
  Frame f;
  f.width = 4;
  auto s = parse_ljpeg(differences(f, std::vector<int>(8, 1)));
  ASSERT_TRUE(s);
  Samples out(15 * 1, 7);
  // Width is counted in samples, so 4 pixels make 12. Asking for 15 must fail before anything is
  // written, which the untouched sevens confirm.
  auto wide = decode_ljpeg_422(*s, out, 15, 1);
  ASSERT_FALSE(wide);
  EXPECT_EQ(wide.error().message(), "ljpeg: trying to decode 12x1 into 15x1");
  EXPECT_EQ(out, Samples(15, 7));
  EXPECT_FALSE(decode_ljpeg_422(*s, std::span<std::uint16_t>(out).first(11), 12, 1));
  // A width of 3 does not divide into pairs of pixels, nor does a height of 3 divide into pairs of
  // rows below.
  f.width = 3;
  EXPECT_FALSE(decode(differences(f, std::vector<int>(8, 1))));
  f.width = 4, f.super_v = 2, f.height = 3;
  EXPECT_FALSE(decode(differences(f, std::vector<int>(18, 1))));
  // Data that ends before the last block (here after exactly the 40 bits of
  // the first) is a truncated frame, not a block of zeros.
  f.height = 2;
  // Six 5-bit codes plus the 10 extra bits of 600 make 40 bits, exactly five bytes, so no padding
  // can pass for the start of the second block.
  auto cut = decode(differences(f, {0, 0, 0, 0, 0, 600}));
  ASSERT_FALSE(cut);
  EXPECT_NE(cut.error().message().find("truncated"), std::string::npos) << cut.error().text();
  // Other sampling factors stay refused.
  f.super_h = 1, f.super_v = 2;
  auto other = decode(differences(f, std::vector<int>(12, 0)));
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message(), "ljpeg: unsupported interleave configuration, super_h: 1, super_v: 2");
}

}  // namespace
}  // namespace ambrisa::raw

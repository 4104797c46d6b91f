// Every packing checked against the bit pump that reads its bit order, over
// the same random bytes.
#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "ambrisa/raw/packed.hpp"

namespace ambrisa::raw {
namespace {

// The fixed seed gives the same bytes on every run, so a mismatch can be reproduced.
std::vector<std::uint8_t> random_bytes(std::size_t n) {
  std::mt19937 rng(35);
  std::vector<std::uint8_t> out(n);
  for (auto& b : out) b = static_cast<std::uint8_t>(rng());
  return out;
}

// Reverses the bytes within each word: with word = 2, 1 2 3 4 5 becomes 2 1 4 3 5. An incomplete
// word at the end stays as it is.
std::vector<std::uint8_t> swap_words(std::vector<std::uint8_t> b, std::size_t word) {
  for (std::size_t i = 0; i + word <= b.size(); i += word) std::reverse(b.begin() + static_cast<std::ptrdiff_t>(i), b.begin() + static_cast<std::ptrdiff_t>(i + word));
  return b;
}

// Reads n samples one after another without regard to rows. This matches an image only if its rows
// follow each other without padding bits, which the width chosen in the test ensures.
template <class Pump>
std::vector<std::uint16_t> pumped(const std::vector<std::uint8_t>& bytes, unsigned bits, std::size_t n) {
  Pump pump(bytes);
  std::vector<std::uint16_t> out(n);
  for (auto& s : out) s = static_cast<std::uint16_t>(pump.get(bits));
  return out;
}

TEST(PackedLayouts, EachMatchesItsBitOrder) {
  // A row of 40 samples ends on a whole byte at each depth used here: 50 bytes at 10 bits, 60 at
  // 12 and 70 at 14. The strides passed below equal these lengths, so the stride variants can be
  // compared with the same continuous stream.
  const std::size_t w = 40, h = 6;
  const auto in = random_bytes(w * h * 2 + 64);
  struct Case {
    const char* name;
    std::function<RawResult<PixelArrayU16>()> decode;
    std::vector<std::uint16_t> expected;
  };
  // Expected values for layouts with one sample per 16-bit word. The mask is applied before the
  // shift: for 0x1234 a mask of 0x0FFF gives 0x234, while a shift of 4 with the full mask gives
  // 0x123.
  auto in16 = [&](bool little, unsigned shift, unsigned mask) {
    std::vector<std::uint16_t> out(w * h);
    for (std::size_t i = 0; i < out.size(); ++i) {
      const unsigned v = little ? (in[2 * i] | in[2 * i + 1] << 8) : (in[2 * i] << 8 | in[2 * i + 1]);
      out[i] = static_cast<std::uint16_t>((v & mask) >> shift);
    }
    return out;
  };
  // The expected samples are computed while the table is built; the decoders run only in the loop
  // below, each under its own trace name.
  const std::vector<Case> cases{
      {"12be", [&] { return decode_12be(in, w, h, false); }, pumped<BitPumpMsb>(in, 12, w * h)},
      {"12le", [&] { return decode_12le(in, w, h, false); }, pumped<BitPumpLsb>(in, 12, w * h)},
      {"12be stride", [&] { return decode_12be_stride(in, w, h, w * 3 / 2, false); }, pumped<BitPumpMsb>(in, 12, w * h)},
      {"12le stride", [&] { return decode_12le_stride(in, w, h, w * 3 / 2, false); }, pumped<BitPumpLsb>(in, 12, w * h)},
      {"14le stride", [&] { return decode_14le_stride(in, w, h, w * 14 / 8, false); }, pumped<BitPumpLsb>(in, 14, w * h)},
      {"12be words16", [&] { return decode_12be_words16(in, w, h, false); }, pumped<BitPumpMsb>(swap_words(in, 2), 12, w * h)},
      {"10be words16", [&] { return decode_10be_words16(in, w, h, false); }, pumped<BitPumpMsb>(swap_words(in, 2), 10, w * h)},
      {"12 packed", [&] { return decode_12bit_packed(in, w, h, false); }, pumped<BitPumpMsb32>(in, 12, w * h)},
      {"14be words32", [&] { return decode_14be_words32(in, w, h, false); }, pumped<BitPumpMsb32>(in, 14, w * h)},
      {"16le", [&] { return decode_16le(in, w, h, false); }, in16(true, 0, 0xFFFF)},
      {"16be", [&] { return decode_16be(in, w, h, false); }, in16(false, 0, 0xFFFF)},
      {"12le in16", [&] { return decode_12le_in16(in, w, h, false); }, in16(true, 0, 0x0FFF)},
      {"12be in16", [&] { return decode_12be_in16(in, w, h, false); }, in16(false, 0, 0x0FFF)},
      {"14le in16", [&] { return decode_14le_in16(in, w, h, false); }, in16(true, 0, 0x3FFF)},
      {"14be in16", [&] { return decode_14be_in16(in, w, h, false); }, in16(false, 0, 0x3FFF)},
      {"12le msb in16", [&] { return decode_12le_msb_in16(in, w, h, false); }, in16(true, 4, 0xFFFF)},
      {"12be msb in16", [&] { return decode_12be_msb_in16(in, w, h, false); }, in16(false, 4, 0xFFFF)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto image = c.decode();
    ASSERT_TRUE(image) << image.error().text();
    // Compares the whole array, so a wrong size fails as well as a wrong sample.
    EXPECT_EQ(image->data, c.expected);
  }
}

TEST(PackedLayouts, ControlBytesFieldsAndShortData) {
  // 12-bit pairs with a control byte after every 15 bytes.
  const auto in = random_bytes(64);
  std::vector<std::uint8_t> plain;
  // Copies 15 of every 16 bytes. Two groups leave 30 bytes, exactly the 20 samples of the row, and
  // the pump can then read them as an ordinary stream.
  for (std::size_t g = 0; g + 16 <= 32; g += 16) plain.insert(plain.end(), in.begin() + static_cast<std::ptrdiff_t>(g), in.begin() + static_cast<std::ptrdiff_t>(g + 15));
  auto ctrl = decode_12be_ctrl(in, 20, 1, 32, false);
  ASSERT_TRUE(ctrl);
  EXPECT_EQ(ctrl->data, pumped<BitPumpMsb>(plain, 12, 20));

  // Two fields: even rows first, odd rows after the first field.
  const std::size_t w = 4, h = 3;
  std::vector<std::uint8_t> fields(12 + 6, 0);
  // The 18 bytes all differ, so a row taken from the wrong place cannot match by chance.
  for (std::size_t i = 0; i < fields.size(); ++i) fields[i] = static_cast<std::uint8_t>(i * 17);
  auto unaligned = decode_12be_interlaced_unaligned(fields, w, h, false);
  ASSERT_TRUE(unaligned);
  const auto even = pumped<BitPumpMsb>(std::vector<std::uint8_t>(fields.begin(), fields.begin() + 12), 12, 8);
  const auto odd = pumped<BitPumpMsb>(std::vector<std::uint8_t>(fields.begin() + 12, fields.end()), 12, 4);
  // The two even rows lie next to each other in the data but have to end up in rows 0 and 2 of the
  // image, with the odd row between them.
  EXPECT_EQ(std::vector<std::uint16_t>(unaligned->data.begin(), unaligned->data.begin() + 4), std::vector<std::uint16_t>(even.begin(), even.begin() + 4));
  EXPECT_EQ(std::vector<std::uint16_t>(unaligned->data.begin() + 4, unaligned->data.begin() + 8), odd);
  EXPECT_EQ(std::vector<std::uint16_t>(unaligned->data.begin() + 8, unaligned->data.end()), std::vector<std::uint16_t>(even.begin() + 4, even.end()));

  // Data that ends inside a group leaves the rest of the image at 0.
  const std::vector<std::uint8_t> five{0x12, 0x34, 0x56, 0x78, 0x9A};
  auto shortened = decode_12be(five, 4, 1, false);
  ASSERT_TRUE(shortened);
  // Only whole groups of three bytes are decoded. The last two bytes would hold a third sample,
  // 0x789, but it stays 0 because its group is incomplete.
  EXPECT_EQ(shortened->data, (std::vector<std::uint16_t>{0x123, 0x456, 0, 0}));
  // The last argument asks for a dummy image: the call succeeds but returns no samples.
  auto dummy = decode_12be(five, 4, 1, true);
  ASSERT_TRUE(dummy);
  EXPECT_TRUE(dummy->data.empty());
  // A row of 50001 samples must give an error here, not an image filled up with zeros as above.
  EXPECT_FALSE(decode_16le(five, 50001, 1, false));
}

}  // namespace
}  // namespace ambrisa::raw

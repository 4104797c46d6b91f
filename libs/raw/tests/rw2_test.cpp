// Panasonic RW2 files written by the packet encoders below (versions 5, 6
// and 7, and the plain layouts behind StripOffsets).
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "decompress/panasonic.hpp"
#include "support.hpp"

namespace ambrisa::raw {
namespace {

using namespace test;

// The images decoded below have sides of about 3 to 2, such as 150 x 100, 63 x 42 and 30 x 20,
// which is the ratio of the first mode.
constexpr std::string_view kCameras = R"(
[[cameras]]
make = "Panasonic"
model = "TEST-P"
clean_make = "Panasonic"
clean_model = "Test P"
color_pattern = "BGGR"
whitepoint = 4095
[[cameras.modes]]
mode = "3:2"
[[cameras.modes]]
mode = "16:9"
)";

const TestCameras cameras{kCameras};

// The mask keeps the low bits, so 12 bits give values from 0 to 4095. The same seed gives the same
// samples on each run.
Samples mosaic(std::size_t count, unsigned bits, unsigned seed) {
  std::mt19937 rng(seed);
  Samples s(count);
  for (auto& v : s) v = static_cast<std::uint16_t>(rng() & ((1u << bits) - 1));
  return s;
}

// A 16-byte packet as one 128-bit little-endian number: `put` places a value
// at a bit position.
struct PacketWriter {
  std::array<std::uint8_t, 16> bytes{};
  // Bit 0 of the value goes to position `at` and the rest follow upwards, so put(12, 1, 12) sets
  // bit 4 of byte 1. Bits are only ever set, so each position may be written once, and at + n must
  // not pass 128.
  void put(unsigned at, std::uint32_t value, unsigned n) {
    for (unsigned b = 0; b < n; ++b)
      if ((value >> b) & 1) bytes[(at + b) / 8] |= static_cast<std::uint8_t>(1u << ((at + b) % 8));
  }
};

void put_lsb_packet(ByteVec& out, const std::uint16_t* samples, std::size_t n, unsigned bps) {
  // Ten 12-bit samples fill 120 bits and nine 14-bit samples fill 126; the bits left at the top of
  // the packet stay 0. The caller must supply n readable samples.
  PacketWriter p;
  for (std::size_t s = 0; s < n; ++s) p.put(static_cast<unsigned>(s * bps), samples[s], bps);
  out.insert(out.end(), p.bytes.begin(), p.bytes.end());
}

ByteVec encode_v5(const Samples& s, unsigned bps) {
  // A block is 1024 packets of 16 bytes, or 16384 bytes, and holds 10240 samples at 12 bits or
  // 9216 at 14 bits.
  const std::size_t n = bps == 12 ? 10 : 9, per_block = n * 1024;
  ByteVec out;
  for (std::size_t start = 0; start < s.size(); start += per_block) {
    ByteVec block;
    for (std::size_t j = 0; j < 1024; ++j) {
      std::vector<std::uint16_t> packet(n, 0);
      // Slots past the end of the image stay 0, so the last block is still written in full; the
      // decoder needs whole blocks because of the swap below.
      for (std::size_t k = 0; k < n && start + j * n + k < s.size(); ++k) packet[k] = s[start + j * n + k];
      put_lsb_packet(block, packet.data(), n, bps);
    }
    // Stored with its halves swapped: the first 8200 bytes go last.
    out.insert(out.end(), block.begin() + 8200, block.end());
    // The stored block therefore opens with the 8184 bytes from 8200 to 16383, and packet 0 starts
    // at stored byte 8184.
    out.insert(out.end(), block.begin(), block.begin() + 8200);
  }
  return out;
}

// Packets simply follow each other, without blocks or a swap. The sample count must be a multiple
// of the packet's 9 or 10, because n samples are read from each start; 63 x 42 gives 2646, or 294
// packets of nine. The width is accepted only so that the function fits the encode member of the
// test cases.
ByteVec encode_v7(const Samples& s, std::size_t width, unsigned bps) {
  const std::size_t n = bps == 12 ? 10 : 9;
  ByteVec out;
  for (std::size_t i = 0; i < s.size(); i += n) put_lsb_packet(out, &s[i], n, bps);
  (void)width;
  return out;
}

// Version 6 at 12 bits: fields from the top of the packet; shift code 0 (a
// multiplier of 1, base 128) whose raw values add to the previous value of
// the same parity less 128.
ByteVec encode_v6_12(const Samples& s) {
  // Two 12-bit values are followed by four groups of a 2-bit shift code and three 8-bit values: 24
  // + 4 * 26 = 128 bits, which fills the packet exactly with 14 samples.
  const unsigned fields[18] = {12, 12, 2, 8, 8, 8, 2, 8, 8, 8, 2, 8, 8, 8, 2, 8, 8, 8};
  ByteVec out;
  for (std::size_t at = 0; at < s.size(); at += 14) {
    PacketWriter p;
    unsigned top = 128, f = 0;
    // Takes the next field downwards from bit 128, so calls must come in the order of `fields`. A
    // value too wide for its field loses its upper bits.
    auto put = [&](std::uint32_t v) {
      top -= fields[f];
      p.put(top, v, fields[f++]);
    };
    // The previous values start afresh in each packet, which makes packets independent. They are
    // kept with the 15 still added, as the differences are taken before the decoder removes it.
    std::uint32_t prev[2] = {0, 0};
    for (unsigned k = 0; k < 14; ++k) {
      const std::uint32_t v = s[at + k] + 15u;  // the decoder takes 15 off
      if (k % 3 == 2) put(0);
      if (k < 2) {
        put(v);
      } else {
        // With the first samples of v6_mosaic, 1000 and 1074, the values are 1015 and 1089, and
        // the raw value is 1089 - (1015 - 128) = 202.
        put(v - (prev[k % 2] > 128 ? prev[k % 2] - 128 : 0));
      }
      prev[k % 2] = v;
    }
    out.insert(out.end(), p.bytes.begin(), p.bytes.end());
  }
  return out;
}

// Version 6 values stay within 255 of the previous value of their parity
// less 128, and above 0.
Samples v6_mosaic(std::size_t count) {
  Samples s(count);
  // Neighbours of one parity differ by 74, or by 74 - 200 = -126 when the remainder wraps, so the
  // raw values are 202 or 2 and fit in 8 bits. Another step must be checked against that range.
  for (std::size_t i = 0; i < count; ++i) s[i] = static_cast<std::uint16_t>(1000 + (i * 37) % 200 + (i % 2) * 500);
  return s;
}

// Builds a file whose data follows the directory. `pana_offsets` chooses whether tag 280 or tag
// 273 points to it, and the version tag is left out when no version is given. The offset is
// written as 0 first and patched once the data's position is known.
ByteVec rw2_file(std::size_t w, std::size_t h, unsigned bps, std::optional<std::uint32_t> version, const ByteVec& data,
                 bool pana_offsets = true) {
  TiffBuilder file(false);
  std::vector<TiffBuilder::Tag> tags{file.ascii(271, "Panasonic"), file.ascii(272, "TEST-P"),
                                     file.shorts(2, {static_cast<std::uint16_t>(w)}),
                                     file.shorts(3, {static_cast<std::uint16_t>(h)}),
                                     file.shorts(10, {static_cast<std::uint16_t>(bps)}),
                                     file.longs(pana_offsets ? 280 : 273, {0})};
  if (version) tags.push_back(file.shorts(45, {static_cast<std::uint16_t>(*version)}));
  file.first_ifd(static_cast<std::uint32_t>(file.ifd(tags)));
  const std::size_t at = file.append(data);
  test::patch_u32(file.out, test::value_position(file.out, pana_offsets ? 280 : 273, 0, 4), static_cast<std::uint32_t>(at));
  return file.out;
}

RawResult<RawImage> decode(const ByteVec& bytes) { return cameras.decode(bytes, RawFormatKind::Rw2); }

TEST(Rw2, PacketVersionsDecodeToTheEncodersMosaic) {
  struct Case {
    const char* name;
    std::size_t w, h;
    unsigned bps, version;
    // Both functions travel with the case because each version limits which samples it can carry;
    // the lambdas bring the encoders to one signature.
    std::function<Samples(std::size_t)> make;
    std::function<ByteVec(const Samples&, std::size_t, unsigned)> encode;
  };
  const Case cases[] = {
      {"version 5, 12 bits, a partial last block", 150, 100, 12, 5,
       [](std::size_t n) { return mosaic(n, 12, 1); }, [](const Samples& s, std::size_t, unsigned b) { return encode_v5(s, b); }},
      {"version 5, 14 bits", 90, 60, 14, 5,
       [](std::size_t n) { return mosaic(n, 14, 2); }, [](const Samples& s, std::size_t, unsigned b) { return encode_v5(s, b); }},
      {"version 7, 12 bits", 60, 40, 12, 7,
       [](std::size_t n) { return mosaic(n, 12, 3); }, encode_v7},
      {"version 7, 14 bits", 63, 42, 14, 7,
       [](std::size_t n) { return mosaic(n, 14, 4); }, encode_v7},
      {"version 6, 12 bits", 42, 28, 12, 6, v6_mosaic,
       [](const Samples& s, std::size_t, unsigned) { return encode_v6_12(s); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Samples expected = c.make(c.w * c.h);
    if (c.version == 5) {
      // Pixels of a last partial packet stay 0.
      const std::size_t n = c.bps == 12 ? 10 : 9, per_block = n * 1024;
      // For 150 x 100 at 12 bits, last_block is 15000 / 10240 * 10240 = 10240. The other 4760
      // samples make 476 whole packets, which the decoder must return although their block is not
      // full of pixels.
      const std::size_t total = c.w * c.h, last_block = total / per_block * per_block;
      for (std::size_t i = last_block + (total - last_block) / n * n; i < total; ++i) expected[i] = 0;
    }
    auto image = decode(rw2_file(c.w, c.h, c.bps, c.version, c.encode(expected, c.w, c.bps)));
    ASSERT_TRUE(image) << error_text(image);
    EXPECT_EQ(samples_of(*image), expected);
  }
}

TEST(Rw2, VersionSixClipsAndShifts) {
  // One 12-bit packet: pixel 0 raw 15 gives 0, pixel 1 raw 16 gives 1; at
  // pixel 2 shift code 3 gives a multiplier of 16 and a base of 2048, which
  // is not below the threshold, so nothing is added.
  PacketWriter p;
  // The positions follow the field list of encode_v6_12 counted down from 128: 12 bits at 116, 12
  // at 104, the 2-bit shift code at 102 and the first 8-bit value at 94.
  p.put(116, 15, 12);
  p.put(104, 16, 12);
  p.put(102, 3, 2);
  p.put(94, 100, 8);
  ByteVec packet(p.bytes.begin(), p.bytes.end());
  auto out = decode_panasonic_v6(packet, 14, 1, 12, false);
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_EQ(out->data[0], 0);
  EXPECT_EQ(out->data[1], 1);
  // The raw 100 times the multiplier 16 is 1600, and taking 15 off gives 1585.
  EXPECT_EQ(out->data[2], 1600 - 15);
}

TEST(Rw2, StripOffsetLayoutsByLength) {
  const std::size_t w = 30, h = 20;
  const Samples expected = mosaic(w * h, 12, 9);
  ByteVec words, control;
  // Each sample sits in the upper 12 bits of a little-endian word: 0xABC is stored as C0 AB. The
  // image takes 1200 bytes this way.
  for (auto v : expected) words.insert(words.end(), {static_cast<std::uint8_t>(v << 4), static_cast<std::uint8_t>(v >> 4)});
  for (std::size_t y = 0; y < h; ++y)
    for (std::size_t g = 0; g < w / 10; ++g) {
      for (std::size_t k = 0; k < 10; k += 2) {
        // Two samples share three bytes: 0xABC and 0x123 become BC 3A 12. Ten samples take 15
        // bytes and the zero control byte makes 16, so the image takes 960 bytes. With no version
        // tag in the file, this length is what sets the layout apart from the 16-bit words.
        const unsigned a = expected[y * w + g * 10 + k], b = expected[y * w + g * 10 + k + 1];
        control.insert(control.end(), {static_cast<std::uint8_t>(a), static_cast<std::uint8_t>((a >> 8) | (b & 15) << 4),
                                       static_cast<std::uint8_t>(b >> 4)});
      }
      control.push_back(0);
    }
  for (const auto& [name, data] : {std::pair{"16-bit words", words}, std::pair{"control bytes", control}}) {
    SCOPED_TRACE(name);
    auto image = decode(rw2_file(w, h, 12, std::nullopt, data, false));
    ASSERT_TRUE(image) << error_text(image);
    EXPECT_EQ(samples_of(*image), expected);
  }
}

TEST(Rw2, FullSizeJpegFromTag46) {
  const ByteVec jpeg = test::read_file(test::fixture("dispatch-other.jpg"));
  // Tag 46 in the first root directory, in the second only, or not a JPEG.
  auto file = [&](const ByteVec& preview, bool second) {
    TiffBuilder f(false);
    std::vector<TiffBuilder::Tag> raw{f.ascii(271, "Panasonic"), f.ascii(272, "TEST-P"), f.shorts(2, {30}),
                                      f.shorts(3, {20}), f.shorts(10, {12}), f.longs(273, {8})};
    std::vector<TiffBuilder::Tag> other{f.shorts(1, {0})};
    (second ? other : raw).push_back(f.undefined(46, preview));
    // Tag 46 was pushed after 273, and TIFF wants the entries of a directory in ascending order.
    std::ranges::sort(raw, {}, &TiffBuilder::Tag::tag);
    // The second directory is written first because the first one has to store its offset as the
    // link to the next.
    const std::size_t next = f.ifd(other);
    f.first_ifd(static_cast<std::uint32_t>(f.ifd(raw, 0, static_cast<std::uint32_t>(next))));
    return f.out;
  };
  for (bool second : {false, true}) {
    SCOPED_TRACE(second ? "second directory" : "first directory");
    const RawSource source(file(jpeg, second));
    auto decoder = select_raw_decoder(cameras(), source);
    ASSERT_TRUE(decoder) << decoder.error().text();
    auto image = (*decoder)->full_image(source, {});
    ASSERT_TRUE(image) << image.error().text();
    ASSERT_TRUE(*image);
    EXPECT_EQ((*image)->width, 8u);
    EXPECT_EQ((*image)->height, 8u);
    RawDecodeParams second_image;
    // An index past the single preview must give a successful but empty result, which callers can
    // tell apart from an error.
    second_image.image_index = 1;
    auto none = (*decoder)->full_image(source, second_image);
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
  }
  // The tag is present but its bytes are no JPEG, so the result must be an error and not the empty
  // image.
  const RawSource broken(file(ByteVec(64, 0x42), false));
  auto decoder = select_raw_decoder(cameras(), broken);
  ASSERT_TRUE(decoder) << decoder.error().text();
  auto image = (*decoder)->full_image(broken, {});
  ASSERT_FALSE(image);
  EXPECT_NE(image.error().text().find("Unable to load jpeg preview: "), std::string::npos) << image.error().text();
}

TEST(Rw2, FaultsEndInErrors) {
  const Samples s = mosaic(60 * 40, 12, 5);
  // The full data is 240 packets, or 3840 bytes. Dropping the last 16 bytes in the first case
  // takes away exactly one packet, so only the final row falls short.
  const ByteVec v7 = encode_v7(s, 60, 12);
  struct Case {
    const char* name;
    std::size_t w;
    unsigned bps, version;
    ByteVec data;
    const char* error;
  };
  const Case cases[] = {
      {"rows past the data", 60, 12, 7, ByteVec(v7.begin(), v7.end() - 16), "truncated"},
      {"a width the packets do not divide", 61, 12, 7, v7, "not a multiple of 10"},
      {"a bit depth of 10", 60, 10, 7, v7, "a bit depth of 10"},
      {"blocks past the data", 60, 12, 5, ByteVec(100, 0), "truncated"},
      {"an unknown version", 60, 12, 2, v7, "Format 2 is not implemented"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto image = decode(rw2_file(c.w, 40, c.bps, c.version, c.data));
    EXPECT_NE(error_text(image).find(c.error), std::string::npos) << error_text(image);
  }
}

}  // namespace
}  // namespace ambrisa::raw

#pragma once
// Encoders that write RAW files and coded streams for the tests and the
// benchmarks: each writes the bytes a decoder reads, and where the caller
// compares, the samples the decoder must return.
#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

#include "ambrisa/raw/bits.hpp"
#include "support.hpp"

namespace ambrisa::raw::test {

// QuickTake files: the fixed header, then the coder's bits.
struct Header {
  std::size_t width = 640, height = 480, hint = 0;
  std::uint8_t rotation = 0;  // the byte at 731 (733 with hint 30)
};

inline ByteVec quicktake_100_file(const Header& h, const ByteVec& data) {
  ByteVec file(h.hint == 30 ? 738 : 736, 0);
  file[0] = 'q', file[1] = 'k', file[2] = 't', file[3] = 'k';
  auto put16 = [&](std::size_t at, std::size_t v) {
    file[at] = static_cast<std::uint8_t>(v >> 8);
    file[at + 1] = static_cast<std::uint8_t>(v);
  };
  put16(544, h.height);
  put16(546, h.width);
  put16(552, h.hint);
  file[h.hint == 30 ? 733 : 731] = h.rotation;
  file.insert(file.end(), data.begin(), data.end());
  return file;
}

// RADC streams: raw-value codes for every column pair, and flat runs of
// pure prediction across two groups.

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
inline ByteVec padded(ByteVec bytes) {
  bytes.insert(bytes.end(), 16, 0);
  return bytes;
}

// The tone curve through its knots and its dithered lookup, row by row.
inline Samples tone_mapped(Samples pre, std::size_t width) {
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
inline RawValueStream raw_value_stream(std::size_t width, std::size_t height, std::uint8_t cbpp, unsigned seed) {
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

// A run of pure prediction keeps the starting 2048 everywhere, also after
// the second group rescales the lines to a gain of 32. Runs of 9 or more
// column pairs take 8 and repeat.
inline ByteVec flat_stream(std::size_t width, std::size_t groups) {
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

// IIQ compressed rows; every row starts at its own offset.
// Most significant bit first, stored as little-endian 32-bit words; a last
// run of one to three bytes is one little-endian number of that many bytes.
struct IiqWriter {
  std::vector<bool> bits;
  void put(std::uint32_t v, unsigned n) {
    for (unsigned i = n; i-- > 0;) bits.push_back((v >> i) & 1);
  }
  std::vector<std::uint8_t> bytes() const {
    std::vector<std::uint8_t> out;
    const std::size_t total = (bits.size() + 7) / 8;
    for (std::size_t at = 0; at < total; at += 4) {
      const std::size_t k = std::min<std::size_t>(4, total - at);
      std::uint32_t v = 0;
      for (std::size_t b = 0; b < 8 * k; ++b) v = v << 1 | (at * 8 + b < bits.size() && bits[at * 8 + b]);
      for (std::size_t i = 0; i < k; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    }
    return out;
  }
};

inline constexpr unsigned kLengths[10] = {8, 7, 6, 9, 11, 10, 5, 12, 14, 13};

// Samples for L rows: per channel mostly small steps, now and then a jump
// that needs a long length or the 16-bit escape.
inline Samples l_row_samples(std::size_t width, std::size_t height, std::mt19937& rng) {
  Samples samples(width * height);
  for (std::size_t y = 0; y < height; ++y) {
    int v[2] = {3000, 9000};
    for (std::size_t x = 0; x < width; ++x) {
      const int step = x % 16 == 9 ? static_cast<int>(rng() % 40000) - 20000 : static_cast<int>(rng() % 61) - 30;
      v[x % 2] = std::clamp(v[x % 2] + step, 0, 65535);
      samples[y * width + x] = static_cast<std::uint16_t>(v[x % 2]);
    }
  }
  return samples;
}

// One L row: per group of 8 columns a length code per channel, chosen as the
// shortest length that holds the group's differences.
inline void encode_l_row(IiqWriter& w, const std::uint16_t* row, std::size_t width) {
  const std::size_t grouped = width / 8 * 8;
  std::int64_t pred[2] = {0, 0};
  unsigned len[2] = {0, 0};
  for (std::size_t x = 0; x < width; ++x) {
    const std::size_t c = x % 2;
    if (x >= grouped) {
      w.put(row[x], 16);
      continue;
    }
    if (x % 8 == 0) {
      for (std::size_t ch = 0; ch < 2; ++ch) {
        std::int64_t p = pred[ch];
        unsigned need = 14;  // the escape when no length holds the differences
        for (unsigned idx = 0; idx < 10; ++idx) {
          const unsigned i = kLengths[idx];
          if (i == 14) continue;
          bool fits = true;
          std::int64_t q = p;
          for (std::size_t k = ch; k < 8; k += 2) {
            const std::int64_t d = row[x + k] - q;
            fits = fits && d >= 1 - (std::int64_t{1} << (i - 1)) && d <= (std::int64_t{1} << (i - 1));
            q = row[x + k];
          }
          if (fits && (need == 14 || i < need)) need = i;
        }
        unsigned idx = 0;
        while (kLengths[idx] != need) ++idx;
        const unsigned j = idx / 2 + 1, b = idx % 2;
        w.put(0, j);
        if (j < 5) w.put(1, 1);
        w.put(b, 1);
        len[ch] = need;
      }
    }
    const unsigned i = len[c];
    if (i == 14) {
      w.put(row[x], 16);
    } else {
      w.put(static_cast<std::uint32_t>(row[x] - pred[c] - 1 + (std::int64_t{1} << (i - 1))), i);
    }
    pred[c] = row[x];
  }
}

struct Rows {
  std::vector<std::uint32_t> offsets;
  std::vector<std::uint8_t> data;
};

template <class EncodeRow>
Rows encode_rows(std::size_t height, EncodeRow&& encode_row) {
  Rows rows;
  for (std::size_t y = 0; y < height; ++y) {
    IiqWriter w;
    encode_row(w, y);
    rows.offsets.push_back(static_cast<std::uint32_t>(rows.data.size()));
    // A row is read in whole words from its offset: rows end in whole words,
    // and only the last one may end in a short word.
    if (y + 1 < height) w.bits.resize((w.bits.size() + 31) / 32 * 32, false);
    const auto bytes = w.bytes();
    rows.data.insert(rows.data.end(), bytes.begin(), bytes.end());
  }
  return rows;
}

// Sv2 rows built from chosen codes: width codes (absolute and relative), D
// codes and differences picked so that every value stays in 14 bits.
struct Sv2Row {
  IiqWriter bits;
  Samples values;
};

inline Sv2Row encode_sv2_row(std::size_t width, unsigned t, std::mt19937& rng) {
  Sv2Row row;
  row.bits.put(0x1230 | t, 16);  // the header: 13 ignored bits, then t
  std::int64_t pred[2] = {0, 0};
  int widths[2] = {0, 0};
  // Per block and channel: the width code as (bits, length, width it gives).
  struct Code {
    std::uint32_t bits;
    unsigned length;
    int width;
  };
  const std::vector<std::array<Code, 2>> plan = {
      {Code{0b00010, 5, 1}, Code{0b0000000, 7, 9}},   // absolute 1; absolute 9: 14-bit escapes
      {Code{0b10, 2, 1}, Code{0b10, 2, 9}},           // both kept
      {Code{0b11, 2, 2}, Code{0b0010, 4, 3}},         // 1 + 1; absolute 3
      {Code{0b01, 2, 1}, Code{0b000011, 6, 5}},       // 2 - 1; absolute 5
      {Code{0b0011, 4, 2}, Code{0b0000010, 7, 0}},    // absolute 2; absolute 0
  };
  const std::uint32_t d_codes[5][2] = {{1, 1}, {0b000, 3}, {0b001, 3}, {0b010, 3}, {0b011, 3}};
  std::size_t x = 0;
  for (std::size_t block = 0; x + 8 <= width; x += 8, ++block) {
    const auto& codes = plan[block % plan.size()];
    for (std::size_t c = 0; c < 2; ++c) {
      row.bits.put(codes[c].bits, codes[c].length);
      widths[c] = codes[c].width;
    }
    const unsigned d = static_cast<unsigned>(block % 5);
    row.bits.put(d_codes[d][0], d_codes[d][1]);
    const unsigned n = t + d;
    for (std::size_t k = 0; k < 8; ++k) {
      const std::size_t c = k % 2;
      const int w = widths[c];
      std::int64_t v;
      if (w == 9) {
        v = rng() % 0x4000;
        row.bits.put(static_cast<std::uint32_t>(v), 14);
      } else {
        const unsigned shift = w < static_cast<int>(d) ? 0 : static_cast<unsigned>(w - static_cast<int>(d));
        const std::int64_t sub = 0xFFFF >> ((17 - static_cast<int>(t) - w) & 31);
        const std::int64_t step = std::int64_t{1} << shift;
        std::int64_t lo = std::max<std::int64_t>(0, (sub - pred[c] + step - 1) / step);
        if (sub - pred[c] < 0) lo = 0;
        const std::int64_t hi = std::min<std::int64_t>((std::int64_t{1} << n) - 1, (0x3FFF + sub - pred[c]) / step);
        const std::int64_t j = hi <= lo ? lo : lo + static_cast<std::int64_t>(rng() % static_cast<unsigned>(hi - lo + 1));
        v = pred[c] - sub + (j << shift);
        row.bits.put(static_cast<std::uint32_t>(j), n);
      }
      pred[c] = v;
      row.values.push_back(static_cast<std::uint16_t>(v));
    }
  }
  for (; x < width; ++x) {
    const auto v = static_cast<std::uint16_t>(rng() % 0x4000);
    row.bits.put(v, 14);
    row.values.push_back(v);
  }
  return row;
}

// Kodak DCR files of 65000 code blocks.
// The 65000 coder run forwards: per block the 4-bit code lengths, low nibble
// first, then the codes least significant bit first, in a first 16-bit word
// when the block's width is 4 modulo 8 and then in 32-bit words whose bytes
// are stored 1 0 3 2.
inline ByteVec encode_65000(const std::vector<std::int64_t>& sums, std::size_t w, std::size_t h) {
  ByteVec out;
  for (std::size_t row = 0; row < h; ++row)
    for (std::size_t col = 0; col < w; col += 256) {
      const std::size_t n = std::min<std::size_t>(256, w - col);
      std::vector<unsigned> lengths(n);
      std::vector<bool> bits;
      std::int64_t last[2] = {0, 0};
      for (std::size_t k = 0; k < n; ++k) {
        const std::int64_t v = sums[row * w + col + k];
        const std::int64_t d = v - last[k % 2];
        last[k % 2] = v;
        const unsigned len = d == 0 ? 0 : static_cast<unsigned>(std::bit_width(static_cast<std::uint64_t>(d < 0 ? -d : d)));
        lengths[k] = len;
        const std::uint64_t code = static_cast<std::uint64_t>(d >= 0 ? d : d + (std::int64_t{1} << len) - 1);
        for (unsigned b = 0; b < len; ++b) bits.push_back((code >> b) & 1);
      }
      for (std::size_t k = 0; k < n; k += 2) {
        const unsigned hi = k + 1 < n ? lengths[k + 1] : 0;
        out.push_back(static_cast<std::uint8_t>(lengths[k] | hi << 4));
      }
      auto chunk = [&](std::size_t from, unsigned count) {
        std::uint32_t v = 0;
        for (unsigned b = 0; b < count; ++b)
          if (from + b < bits.size() && bits[from + b]) v |= 1u << b;
        return v;
      };
      std::size_t at = 0;
      if (n % 8 == 4) {
        const std::uint32_t v = chunk(0, 16);
        out.insert(out.end(), {static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)});
        at = 16;
      }
      for (; at < bits.size(); at += 32) {
        const std::uint32_t v = chunk(at, 32);
        out.insert(out.end(), {static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v),
                               static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16)});
      }
    }
  return out;
}

struct DcrSpec {
  std::size_t w = 260, h = 3;
  ByteVec data;
  std::array<std::uint16_t, 3> wb{2048, 1024, 4096};
  bool linearization = true;
};

inline ByteVec dcr_file(const DcrSpec& spec) {
  TiffBuilder file(false);
  std::vector<std::uint16_t> curve(4096);
  for (std::size_t i = 0; i < curve.size(); ++i) curve[i] = static_cast<std::uint16_t>(i);
  ByteVec wb(48, 0);
  for (std::size_t i = 0; i < 3; ++i) {
    wb[40 + 2 * i] = static_cast<std::uint8_t>(spec.wb[i] >> 8);
    wb[41 + 2 * i] = static_cast<std::uint8_t>(spec.wb[i]);
  }
  std::vector<TiffBuilder::Tag> kodak{file.undefined(0x03FD, wb)};
  if (spec.linearization) kodak.push_back(file.shorts(0x090D, curve));
  const std::size_t kodak_at = file.ifd(kodak);
  const std::size_t root = file.ifd({file.longs(256, {static_cast<std::uint32_t>(spec.w)}),
                                     file.longs(257, {static_cast<std::uint32_t>(spec.h)}), file.ascii(271, "Kodak"),
                                     file.ascii(272, "TEST-DCR"), file.longs(273, {0}), file.undefined(33422, {1, 0, 2, 1}),
                                     file.longs(33424, {static_cast<std::uint32_t>(kodak_at)})});
  file.first_ifd(static_cast<std::uint32_t>(root));
  const std::size_t at = file.append(spec.data);
  test::patch_u32(file.out, test::value_position(file.out, 273, 0, 4), static_cast<std::uint32_t>(at));
  return file.out;
}

// Two 12-bit samples in three bytes, most significant first.
inline void put_12be_pair(ByteVec& out, unsigned a, unsigned b) {
  out.insert(out.end(), {static_cast<std::uint8_t>(a >> 4), static_cast<std::uint8_t>((a & 15) << 4 | b >> 8),
                         static_cast<std::uint8_t>(b)});
}

// Epson ERF files of 12-bit rows with a control byte after every ten samples.
// An Epson maker note ("EPSON" header) whose directory lies in the file with
// offsets from the file's start; EpsonWB holds the red and blue levels at
// bytes 48 to 51.
inline ByteVec erf_file(const Samples& s, std::size_t w, std::size_t h, std::size_t wb_count, bool black) {
  TiffBuilder file(true);
  ByteVec data;
  for (std::size_t y = 0; y < h; ++y)
    for (std::size_t g = 0; g < w / 10; ++g) {
      for (std::size_t k = 0; k < 10; k += 2) put_12be_pair(data, s[y * w + g * 10 + k], s[y * w + g * 10 + k + 1]);
      data.push_back(0x3C);
    }
  const std::size_t data_at = file.append(data);
  const std::size_t note_at = file.append({'E', 'P', 'S', 'O', 'N', 0, 1, 0});
  ByteVec wb(wb_count, 0);
  wb[48] = 1;
  wb[50] = 1;
  std::vector<TiffBuilder::Tag> note{file.undefined(3712, wb)};
  if (black) note.push_back(file.shorts(1025, {256, 257, 258, 259}));
  file.ifd(note);
  const std::size_t note_end = file.out.size();
  const std::size_t root = file.ifd({file.longs(256, {static_cast<std::uint32_t>(w)}),
                                     file.longs(257, {static_cast<std::uint32_t>(h)}),
                                     file.ascii(271, "SEIKO EPSON CORP."),
                                     file.ascii(272, "TEST-E"),
                                     file.longs(273, {static_cast<std::uint32_t>(data_at)}),
                                     file.undefined(33422, {0, 1, 1, 2}),
                                     file.placed(37500, 7, static_cast<std::uint32_t>(note_end - note_at),
                                                 static_cast<std::uint32_t>(note_at))});
  file.first_ifd(static_cast<std::uint32_t>(root));
  return file.out;
}

}  // namespace ambrisa::raw::test

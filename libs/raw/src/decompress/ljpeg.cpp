/*
 * Parses a lossless JPEG stream and decodes its scan into 16-bit samples. The parser collects the
 * frame header and Huffman tables, and stops at the scan header with a view of the coded data, so
 * the input must outlive the parsed stream. The frame decoder then picks a path by the first
 * component's sampling factors: 4:2:2, 4:2:0 or plain interleaved. On every path a sample is a
 * prediction from output already written plus a decoded difference, so the order of reads and
 * writes is part of the format. Running out of data is tested once, after the last sample.
 */
#include "ljpeg.hpp"

#include "ambrisa/raw/bits.hpp"

namespace ambrisa::raw {

namespace {

RawDecodeError fail(std::string message) { return RawDecodeError::failed("ljpeg: " + std::move(message)); }

// Reading past the end gives zeros and clears `ok` for good, so a caller may read several fields
// and test `ok` once before relying on them.
struct ByteReader {
  std::span<const std::uint8_t> d;
  std::size_t pos = 0;
  bool ok = true;
  std::uint8_t u8() {
    if (pos >= d.size()) {
      ok = false;
      return 0;
    }
    return d[pos++];
  }
  std::uint16_t u16() {
    std::uint16_t hi = u8();
    return static_cast<std::uint16_t>((hi << 8) | u8());
  }
};

// Next marker code: 0xFF followed by a byte that is neither 0x00 nor 0xFF.
std::optional<std::uint8_t> next_marker(ByteReader& r) {
  // Leaves `r.pos` just after the code, where a segment's length field starts. In a run of 0xFF
  // fill bytes the search steps along until the last one meets the code.
  while (r.pos + 1 < r.d.size()) {
    if (r.d[r.pos] == 0xFF && r.d[r.pos + 1] != 0x00 && r.d[r.pos + 1] != 0xFF) {
      std::uint8_t code = r.d[r.pos + 1];
      r.pos += 2;
      return code;
    }
    ++r.pos;
  }
  return std::nullopt;
}

}  // namespace

// `bits[l]` is the number of codes of length `l`, and `values` lists their categories in code
// order. The result is a direct table with one slot for each pattern of `max_code_len` bits, so a
// code of any length is decoded by a single lookup.
RawResult<HuffTable> build_huff_table(const std::array<std::uint32_t, 17>& bits, std::span<const std::uint8_t> values) {
  HuffTable t;
  t.bits = bits;
  std::size_t n = 0;
  for (unsigned l = 1; l <= 16; ++l) {
    n += bits[l];
    if (bits[l] != 0) t.max_code_len = l;
  }
  if (n > values.size() || n > 256) return std::unexpected(fail("invalid DHT table"));
  for (std::size_t i = 0; i < n; ++i) {
    t.huffval[i] = values[i];
    // Categories above 16 are refused here, so decode_difference need not test them for each
    // sample.
    if (values[i] > 16) return std::unexpected(fail("invalid difference category " + std::to_string(values[i]) + " in DHT"));
  }
  t.code_table.assign(std::size_t{1} << t.max_code_len, {});
  std::uint32_t code = 0;
  std::size_t d = 0;
  for (unsigned l = 1; l <= t.max_code_len; ++l) {
    for (std::uint32_t k = 0; k < bits[l]; ++k, ++d) {
      // Three codes of length 1 would reach code 2, which has no 1-bit form; going on would write
      // past the end of `code_table`.
      if (code >= (1u << l)) return std::unexpected(fail("invalid DHT table: more codes than their lengths allow"));
      // A shorter code owns every slot that begins with it: with a longest code of 3 bits, the
      // 2-bit code 01 fills slots 2 and 3.
      const std::size_t span = std::size_t{1} << (t.max_code_len - l);
      const std::size_t first = std::size_t{code} << (t.max_code_len - l);
      for (std::size_t s = 0; s < span; ++s) t.code_table[first + s] = {static_cast<std::uint8_t>(l), t.huffval[d]};
      ++code;
    }
    // Codes are canonical: after 00 and 01 the next code is 10, and moving to 3 bits makes it 100.
    code <<= 1;
  }
  t.built = true;
  return t;
}

// Walks the markers from SOI to SOS and returns at the first scan. Table definitions are only
// stored on the way and are built at SOS, so a later definition of the same id replaces the
// earlier one.
RawResult<LjpegStream> parse_ljpeg(std::span<const std::uint8_t> input) {
  ByteReader r{input};
  if (input.size() < 2 || input[0] != 0xFF || input[1] != 0xD8) return std::unexpected(fail("the stream does not start with SOI"));
  r.pos = 2;
  LjpegStream s;
  bool have_sof = false;
  std::array<bool, 4> defined{};
  std::array<std::array<std::uint32_t, 17>, 4> counts{};
  std::array<std::array<std::uint8_t, 256>, 4> values{};
  for (;;) {
    auto marker = next_marker(r);
    if (!marker) return std::unexpected(fail("No marker found inside rest of buffer"));
    switch (*marker) {
      // SOF3, the lossless Huffman frame, is the only frame type handled. A stream with another
      // type therefore fails at SOS for want of a frame header.
      case 0xC3: {
        const unsigned lf = r.u16(), p = r.u8(), y = r.u16(), x = r.u16(), nf = r.u8();
        if (!r.ok) return std::unexpected(fail("truncated frame header"));
        if (p > 16) return std::unexpected(fail("More than 16 bits per channel is not supported."));
        if (nf == 0 || nf >= 5) return std::unexpected(fail("Only from 1 to 4 components are supported."));
        // The length counts itself: 8 fixed bytes and 3 per component, so 14 for two components.
        if (lf != 3 * nf + 8) return std::unexpected(fail("Header size mismatch."));
        // Starts with an empty component list, so a repeated frame header replaces the first
        // instead of adding to it.
        s.sof = SofInfo{x, y, nf, p, {}};
        for (unsigned i = 0; i < nf; ++i) {
          // The sampling byte has the horizontal factor in its high nibble and the vertical one in
          // its low nibble: 0x21 means 4:2:2. The byte after it selects a quantisation table,
          // which lossless coding does not use.
          const unsigned id = r.u8(), sampling = r.u8();
          r.u8();
          s.sof.components.push_back({id, i, 0, sampling >> 4, sampling & 0x0F});
        }
        if (!r.ok) return std::unexpected(fail("truncated frame header"));
        if (p < 2) return std::unexpected(fail("sof.precision " + std::to_string(p) + " is not supported"));
        have_sof = true;
        break;
      }
      case 0xC4: {
        const unsigned length = r.u16();
        if (!r.ok || length < 2) return std::unexpected(fail("invalid DHT table length"));
        // One segment may define several tables, each taking 17 + `n` bytes: the class and id, 16
        // counts and `n` values.
        std::size_t remaining = length - 2;
        while (remaining > 0) {
          const unsigned tcth = r.u8();
          // The high nibble is the table class; only class 0 passes, the one lossless coding uses.
          if (tcth >= 16) return std::unexpected(fail("unsuported table class in DHT"));
          const unsigned th = tcth & 0x0F;
          if (th > 3) return std::unexpected(fail("unsuported table id " + std::to_string(th)));
          std::size_t n = 0;
          counts[th][0] = 0;
          for (unsigned l = 1; l <= 16; ++l) n += counts[th][l] = r.u8();
          // Sixteen byte-sized counts can add up to 4080, so this must come before the loop that
          // fills the 256 entries of `values`.
          if (n > 256) return std::unexpected(fail("invalid DHT table"));
          // Also keeps the unsigned `remaining` from wrapping at the subtraction below, which
          // would keep the loop running.
          if (remaining < n + 17) return std::unexpected(fail("invalid DHT table length"));
          for (std::size_t i = 0; i < n; ++i) values[th][i] = r.u8();
          if (!r.ok) return std::unexpected(fail("truncated DHT table"));
          defined[th] = true;
          remaining -= n + 17;
        }
        break;
      }
      case 0xDA: {
        if (!have_sof) return std::unexpected(fail("Trying to parse SOS before SOF"));
        r.u16();
        const unsigned ns = r.u8();
        if (ns != s.sof.cps) return std::unexpected(fail("component number mismatch in SOS"));
        for (unsigned k = 0; k < ns; ++k) {
          const unsigned cs = r.u8(), td = r.u8();
          JpegComponent* found = nullptr;
          // Components are matched by id, as the scan may list them in another order than the
          // frame header.
          for (auto& c : s.sof.components)
            if (c.id == cs) found = &c;
          if (!found) return std::unexpected(fail("invalid component selector " + std::to_string(cs)));
          // The table id is the high nibble, so 63 is the largest value that still gives an id of
          // 3 and stays inside the four tables.
          if (td > 63) return std::unexpected(fail("Invalid Huffman table selection"));
          found->huff_table = td >> 4;
        }
        // In a lossless scan this field, the start of spectral selection in other modes, holds the
        // predictor number. The next byte is unused, and the low nibble of the last is the point
        // transform.
        s.pred = r.u8();
        r.u8();
        s.pt = r.u8() & 0x0F;
        if (!r.ok) return std::unexpected(fail("truncated scan header"));
        for (unsigned th = 0; th < 4; ++th) {
          if (!defined[th]) continue;
          std::size_t n = 0;
          for (unsigned l = 1; l <= 16; ++l) n += counts[th][l];
          auto table = build_huff_table(counts[th], std::span<const std::uint8_t>(values[th]).first(n));
          if (!table) return std::unexpected(table.error());
          s.huff_tables[th] = std::move(*table);
        }
        // The decoders index tables without looking at `built`, so each component must have a
        // finished one by now.
        for (const auto& c : s.sof.components)
          if (!s.huff_tables[c.huff_table].built) return std::unexpected(fail("a component uses an undefined Huffman table"));
        // The scan header has been read to its end, so the coded data starts here.
        s.data = input.subspan(r.pos);
        return s;
      }
      case 0xD9: return std::unexpected(fail("reached EOI before SOS"));
      case 0xDB: return std::unexpected(fail("not a valid raw file, found DQT"));
      default: break;
    }
  }
}

namespace {

// Looks up `max_code_len` bits but consumes only the code's own length, then reads `g` further
// bits for the value. With `g` = 3, values 4 to 7 stand for themselves and 0 to 3 become -7 to -4,
// so 2 gives -5. Category 16 has no further bits.
inline int decode_difference(const HuffTable& t, BitPumpJpeg& pump) {
  const auto& slot = t.code_table[pump.peek(t.max_code_len)];
  pump.consume(slot.code_len);
  const unsigned g = slot.value;
  if (g == 0) return 0;
  if (g == 16) return -32768;
  const int v = static_cast<int>(pump.get(g));
  return v < (1 << (g - 1)) ? v - (1 << g) + 1 : v;
}

// Decodes rows 1 onward, so row 0 must already be in `out`. The predictor is a template parameter,
// which keeps the choice out of the sample loop. `ra`, `rb` and `rc` are the left, upper and
// upper-left neighbours of the same component, hence the step of `cps` samples.
template <int P>
void predict_rows(std::uint16_t* out, std::size_t w, std::size_t h, std::size_t cps,
                  const std::array<const HuffTable*, 4>& tables, BitPumpJpeg& pump) {
  for (std::size_t y = 1; y < h; ++y) {
    std::uint16_t* row = out + y * w;
    const std::uint16_t* up = row - w;
    for (std::size_t x = 0; x < cps; ++x) row[x] = static_cast<std::uint16_t>(up[x] + decode_difference(*tables[x], pump));
    // Follows `x % cps` without a division; it starts at 0 because `x` starts at `cps`.
    std::size_t c = 0;
    for (std::size_t x = cps; x < w; ++x) {
      const int ra = row[x - cps], rb = up[x], rc = up[x - cps];
      int pred;
      // With `ra` 100, `rb` 110 and `rc` 104, predictors 4 to 7 give 106, 103, 108 and 105. The
      // arithmetic is in `int`, as the sums and differences may leave the 16-bit range.
      if constexpr (P == 1) pred = ra;
      else if constexpr (P == 2) pred = rb;
      else if constexpr (P == 3) pred = rc;
      else if constexpr (P == 4) pred = ra + rb - rc;
      else if constexpr (P == 5) pred = ra + ((rb - rc) >> 1);
      else if constexpr (P == 6) pred = rb + ((ra - rc) >> 1);
      else pred = (ra + rb) >> 1;
      // The cast wraps modulo 65536, as the format expects: 65530 plus 10 is stored as 4. It also
      // lets -32768 for category 16 serve as +32768.
      row[x] = static_cast<std::uint16_t>(pred + decode_difference(*tables[c], pump));
      if (++c == cps) c = 0;
    }
  }
}

}  // namespace

namespace {

// Half the sample range after the point transform: 14 bits and no transform give 8192. A transform
// as large as the precision gives 0, which avoids a negative shift.
int initial_prediction(const LjpegStream& s) {
  return s.pt < s.sof.precision ? (1 << ((s.sof.precision - s.pt - 1) % 32)) & 0xFFFF : 0;
}

// The checks both subsampled layouts share: the requested size is the
// frame's, three components are there, and `out` holds the frame.
RawResult<void> check_subsampled(const LjpegStream& s, std::span<std::uint16_t> out, std::size_t width,
                                 std::size_t height, const char* layout) {
  // The output has three samples for every pixel, chroma repeated, so `width` is three times the
  // frame's width.
  const std::size_t frame_values = std::size_t{3} * s.sof.width;
  if (frame_values != width || s.sof.height != height) {
    return std::unexpected(fail("trying to decode " + std::to_string(frame_values) + "x" + std::to_string(s.sof.height) +
                                " into " + std::to_string(width) + "x" + std::to_string(height)));
  }
  if (s.sof.components.size() < 3) {
    return std::unexpected(fail(std::string("a ") + layout + " frame needs three components, not " +
                                std::to_string(s.sof.components.size())));
  }
  if (out.size() < width * height) return std::unexpected(fail("output buffer too small"));
  return {};
}

// Reads components 0 to 2 unchecked, so call it after check_subsampled. The pointers refer into
// `s`.
std::array<const HuffTable*, 3> component_tables(const LjpegStream& s) {
  return {&s.huff_tables[s.sof.components[0].huff_table], &s.huff_tables[s.sof.components[1].huff_table],
          &s.huff_tables[s.sof.components[2].huff_table]};
}

RawResult<void> check_pump(const BitPumpJpeg& pump) {
  if (pump.past_end()) return std::unexpected(truncated_error("the lossless JPEG data ends before its frame does."));
  return {};
}

}  // namespace

// Each unit of two pixels comes from four differences in stream order: two luma, then Cb and Cr.
// It is written as six samples, with the one chroma pair stored in both pixels.
RawResult<void> decode_ljpeg_422(const LjpegStream& s, std::span<std::uint16_t> out, std::size_t width,
                                 std::size_t height) {
  if (auto ok = check_subsampled(s, out, width, height, "4:2:2"); !ok) return ok;
  if (s.sof.width % 2 != 0) {
    return std::unexpected(fail("a 4:2:2 frame of odd width " + std::to_string(s.sof.width) + " leaves half a unit"));
  }
  if (width == 0 || height == 0) return {};
  const auto t = component_tables(s);
  const int initial = initial_prediction(s);
  BitPumpJpeg pump(s.data);
  for (std::size_t r = 0; r < height; ++r) {
    for (std::size_t x = 0; x < width; x += 6) {
      // The first unit of the image starts from the initial value, the first
      // of every other row from the first pixel above, the rest from the
      // pixel to their left.
      int y_pred = initial, cb_pred = initial, cr_pred = initial;
      if (r > 0 || x > 0) {
        // In a row of 12 samples, the unit at `x` = 6 of row 1 predicts from index 15, the second
        // pixel of the unit before it.
        const std::size_t q = x == 0 ? (r - 1) * width : r * width + x - 3;
        y_pred = out[q], cb_pred = out[q + 1], cr_pred = out[q + 2];
      }
      const int y1 = y_pred + decode_difference(*t[0], pump);
      // The second luma follows the first, not the previous unit.
      const int y2 = y1 + decode_difference(*t[0], pump);
      const int cb = cb_pred + decode_difference(*t[1], pump);
      const int cr = cr_pred + decode_difference(*t[2], pump);
      std::uint16_t* unit = out.data() + r * width + x;
      unit[0] = static_cast<std::uint16_t>(y1), unit[3] = static_cast<std::uint16_t>(y2);
      unit[1] = unit[4] = static_cast<std::uint16_t>(cb);
      unit[2] = unit[5] = static_cast<std::uint16_t>(cr);
    }
  }
  return check_pump(pump);
}

// Each 2x2 block comes from six differences: four luma, then Cb and Cr. `chain` decides which luma
// neighbours predict. Say the left block ends in 40 at the top and 50 at the bottom, and the luma
// differences are 1, 2, 3, 4. The standard chain gives 51, 53 on top and 56, 60 below; the Sony
// chain gives 41, 43 and 53, 57.
RawResult<void> decode_ljpeg_420(const LjpegStream& s, std::span<std::uint16_t> out, std::size_t width,
                                 std::size_t height, LjpegLumaChain chain) {
  if (auto ok = check_subsampled(s, out, width, height, "4:2:0"); !ok) return ok;
  if (s.sof.width < 2 || s.sof.width % 2 != 0 || s.sof.height < 2 || s.sof.height % 2 != 0) {
    return std::unexpected(fail("a 4:2:0 frame of " + std::to_string(s.sof.width) + "x" + std::to_string(s.sof.height) +
                                " pixels does not hold whole 2x2 blocks"));
  }
  const auto t = component_tables(s);
  const int initial = initial_prediction(s);
  const bool sony = chain == LjpegLumaChain::Sony;
  BitPumpJpeg pump(s.data);
  for (std::size_t r = 0; r < height; r += 2) {
    std::uint16_t* top = out.data() + r * width;
    // The height is even, so a bottom row always exists.
    std::uint16_t* bottom = top + width;
    for (std::size_t x = 0; x < width; x += 6) {
      // All six differences are read before any is used, in the order the stream stores them;
      // swapping two reads would garble everything after them.
      const int d_tl = decode_difference(*t[0], pump), d_tr = decode_difference(*t[0], pump);
      const int d_bl = decode_difference(*t[0], pump), d_br = decode_difference(*t[0], pump);
      const int d_cb = decode_difference(*t[1], pump), d_cr = decode_difference(*t[2], pump);
      int y_tl, y_bl_from_left = 0, cb, cr;
      if (x == 0) {
        // The first block of a row pair: from the initial value, or from the
        // top-left pixel of the row pair above.
        const std::uint16_t* above = r == 0 ? nullptr : top - 2 * width;
        y_tl = (above ? above[0] : initial) + d_tl;
        cb = (above ? above[1] : initial) + d_cb;
        cr = (above ? above[2] : initial) + d_cr;
      } else {
        y_tl = (sony ? top[x - 3] : bottom[x - 3]) + d_tl;
        y_bl_from_left = bottom[x - 3];
        // Chroma is the same in all four pixels of a block, so the left block's top-right pixel
        // serves for both chains.
        cb = top[x - 2] + d_cb;
        cr = top[x - 1] + d_cr;
      }
      const int y_tr = y_tl + d_tr;
      // Sony rows chain to the left neighbour; at a row pair's start, and in
      // the standard chain, the bottom left follows the block's own luma.
      const int y_bl = (sony ? (x == 0 ? y_tl : y_bl_from_left) : y_tr) + d_bl;
      const int y_br = y_bl + d_br;
      top[x] = static_cast<std::uint16_t>(y_tl), top[x + 3] = static_cast<std::uint16_t>(y_tr);
      bottom[x] = static_cast<std::uint16_t>(y_bl), bottom[x + 3] = static_cast<std::uint16_t>(y_br);
      top[x + 1] = top[x + 4] = bottom[x + 1] = bottom[x + 4] = static_cast<std::uint16_t>(cb);
      top[x + 2] = top[x + 5] = bottom[x + 2] = bottom[x + 5] = static_cast<std::uint16_t>(cr);
    }
  }
  return check_pump(pump);
}

// `out` must hold width times components times height samples. The sampling factors of the first
// component choose the path; the subsampled ones have fixed prediction rules and ignore `s.pred`,
// and `chain` matters for 4:2:0 alone.
RawResult<void> ljpeg_decode_frame(const LjpegStream& s, std::span<std::uint16_t> out, LjpegLumaChain chain) {
  const auto& c0 = s.sof.components.front();
  const std::size_t values = std::size_t{s.sof.width} * s.sof.cps;
  if (c0.super_h == 2 && c0.super_v == 1) return decode_ljpeg_422(s, out, values, s.sof.height);
  if (c0.super_h == 2 && c0.super_v == 2) return decode_ljpeg_420(s, out, values, s.sof.height, chain);
  if (c0.super_h != 1 || c0.super_v != 1) {
    return std::unexpected(fail("unsupported interleave configuration, super_h: " + std::to_string(c0.super_h) +
                                ", super_v: " + std::to_string(c0.super_v)));
  }
  if (s.pred < 1 || s.pred > 7) return std::unexpected(fail("predictor " + std::to_string(s.pred) + " not supported"));
  const std::size_t cps = s.sof.cps;
  const std::size_t w = std::size_t{s.sof.width} * cps;
  const std::size_t h = s.sof.height;
  if (out.size() < w * h) return std::unexpected(fail("output buffer too small"));
  if (w == 0 || h == 0) return {};
  const int initial = initial_prediction(s);
  std::array<const HuffTable*, 4> tables{};
  // Entries past `cps` stay null; they are never read, since the table index stays below `cps`.
  for (std::size_t c = 0; c < cps; ++c) tables[c] = &s.huff_tables[s.sof.components[c].huff_table];

  BitPumpJpeg pump(s.data);
  // The first row predicts from the left (its first pixel from the initial
  // value); every later row starts from above and then uses the predictor.
  for (std::size_t x = 0; x < w; ++x) {
    // With two components, samples 0 and 1 start from the initial value and sample 2 predicts from
    // sample 0.
    const int pred = x < cps ? initial : out[x - cps];
    out[x] = static_cast<std::uint16_t>(pred + decode_difference(*tables[x % cps], pump));
  }
  // Chosen once per frame. The range check above leaves only 7 for the default case.
  switch (s.pred) {
    case 1: predict_rows<1>(out.data(), w, h, cps, tables, pump); break;
    case 2: predict_rows<2>(out.data(), w, h, cps, tables, pump); break;
    case 3: predict_rows<3>(out.data(), w, h, cps, tables, pump); break;
    case 4: predict_rows<4>(out.data(), w, h, cps, tables, pump); break;
    case 5: predict_rows<5>(out.data(), w, h, cps, tables, pump); break;
    case 6: predict_rows<6>(out.data(), w, h, cps, tables, pump); break;
    default: predict_rows<7>(out.data(), w, h, cps, tables, pump); break;
  }
  // On this error `out` has already been written to, so the caller must discard it.
  if (pump.past_end()) return std::unexpected(truncated_error("the lossless JPEG data ends before its frame does."));
  return {};
}

}  // namespace ambrisa::raw

/*
 * Decodes the pixels of RW2 compression version 8 from the whole file's bytes and the CF2 tags of
 * its root directory. decode_panasonic_v8 reads the tags into Cf2Params, checks the strip grid,
 * the code rows and each strip's place and byte range, and only then starts decoding. The strips
 * share one read-only StripContext and write to rectangles of one output that Coverage has found
 * separate. Each strip has its own Cf2BitReader and its own predictors. A failed check or strip
 * returns an error in place of the image.
 */
#include "panasonic_v8.hpp"

#include <bit>
#include <cstdio>
#include <string>

#include "../decoders/decoders.hpp"
#include "../decoders/frame.hpp"
#include "../tiff/tags.hpp"

namespace ambrisa::raw {

namespace {

RawDecodeError v8_error(const std::string& what) { return RawDecodeError::failed("RW2 version 8: " + what); }

// read_cf2_params addresses the rows of kCf2Tags by position (3 for CF2ClipVal, 17 for
// CF2StripWidth), so a row added or moved there shifts the indexes that function uses.
struct Cf2Tag {
  std::uint16_t tag;
  const char* name;
};
// In the order they are looked up.
constexpr Cf2Tag kCf2Tags[] = {
    {55, "CF2StripHeight"},     {57, "CF2Unknown1"},         {58, "CF2Unknown2"},         {59, "CF2ClipVal"},
    {60, "CF2HufInitVal0"},     {61, "CF2HufInitVal1"},      {62, "CF2HufInitVal2"},      {63, "CF2HufInitVal3"},
    {64, "CF2HufTable"},        {65, "CF2HufShiftDown"},     {66, "CF2NumberOfStripsH"},  {67, "CF2NumberOfStripsV"},
    {68, "CF2StripByteOffsets"}, {69, "CF2StripLineOffsets"}, {70, "CF2StripDataSize"},   {71, "CF2StripWidths"},
    {72, "CF2StripHeights"},    {100, "CF2StripWidth"},
};

// A table tag's bytes: a little-endian u16 count, then that many elements of
// `size` bytes each.
struct TableBytes {
  std::vector<std::uint8_t> bytes;
  std::size_t count = 0;
  // Does not check i: table_bytes has already proved that the counted elements are present.
  // Element 1 sits at bytes 6 to 9, after the count and element 0.
  std::uint32_t u32(std::size_t i) const {
    const std::uint8_t* p = bytes.data() + 2 + i * 4;
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
  }
  std::uint16_t u16(std::size_t i) const {
    const std::uint8_t* p = bytes.data() + 2 + i * 2;
    return static_cast<std::uint16_t>(p[0] | p[1] << 8);
  }
};

// Proves that the count fits the tag's bytes, so the reads that follow need no bounds check. A
// count of 3 with size 4 needs 2 + 12 = 14 bytes. Extra bytes at the end are accepted, and a count
// of 0 gives an empty list.
RawResult<TableBytes> table_bytes(const Entry& entry, const char* name, std::size_t size) {
  auto data = entry.value.get_data();
  if (!data) {
    return std::unexpected(v8_error(std::string("the ") + name + " tag holds " + entry.value.type_name() +
                                    " values where a table of bytes belongs."));
  }
  TableBytes t{std::move(*data), 0};
  if (t.bytes.size() < 2) return std::unexpected(v8_error(std::string("the ") + name + " table has no count."));
  t.count = static_cast<std::size_t>(t.bytes[0] | t.bytes[1] << 8);
  if (t.bytes.size() < 2 + t.count * size) {
    return std::unexpected(v8_error(std::string("the ") + name + " table counts " + std::to_string(t.count) +
                                    " values but holds " + std::to_string((t.bytes.size() - 2) / size) + "."));
  }
  return t;
}

template <class T, class Read>
RawResult<std::vector<T>> read_list(const Entry& entry, const char* name, std::size_t size, Read read) {
  auto t = table_bytes(entry, name, size);
  if (!t) return std::unexpected(t.error());
  std::vector<T> out(t->count);
  for (std::size_t i = 0; i < t->count; ++i) out[i] = read(*t, i);
  return out;
}

RawResult<std::vector<std::uint32_t>> read_u32_list(const Entry& e, const char* name) {
  return read_list<std::uint32_t>(e, name, 4, [](const TableBytes& t, std::size_t i) { return t.u32(i); });
}
RawResult<std::vector<std::uint16_t>> read_u16_list(const Entry& e, const char* name) {
  return read_list<std::uint16_t>(e, name, 2, [](const TableBytes& t, std::size_t i) { return t.u16(i); });
}
RawResult<std::vector<std::pair<std::uint16_t, std::uint16_t>>> read_u16_pair_list(const Entry& e, const char* name) {
  return read_list<std::pair<std::uint16_t, std::uint16_t>>(e, name, 4, [](const TableBytes& t, std::size_t i) {
    return std::pair{t.u16(2 * i), t.u16(2 * i + 1)};
  });
}

// The strip's bits: bytes in order, each least significant bit first; the
// reader holds up to 64 bits and takes 4 bytes at a time. Bytes past the
// strip read as 0 so a last lookup may look ahead; consuming them is an error
// the caller sees through overrun().
class Cf2BitReader {
 public:
  explicit Cf2BitReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  // Returns the next n bits, the earliest one highest, without taking them. n may be at most 32,
  // since one refill adds 32 bits. Bits already consumed stay in buf_ above the held ones and are
  // masked off.
  std::uint32_t peek(unsigned n) {
    if (held_ < n) refill();
    return static_cast<std::uint32_t>((buf_ >> (held_ - n)) & ((std::uint64_t{1} << n) - 1));
  }
  // Needs a peek of at least n bits before it, because held_ is unsigned and would wrap below
  // zero.
  void consume(unsigned n) {
    held_ -= n;
    used_ += n;
  }
  std::uint32_t get(unsigned n) {
    if (n == 0) return 0;
    const std::uint32_t v = peek(n);
    consume(n);
    return v;
  }
  // Counts consumed bits, not loaded ones, so zeros that a peek brings in from past the end do not
  // count until a code uses them.
  bool overrun() const { return used_ > std::uint64_t{bytes_.size()} * 8; }

 private:
  // Builds the word with the first byte lowest, then reverses all 32 bits so that the stream's
  // first bit ends up on top: a first byte of 0x01 gives 0x80000000. Fewer than 32 bits are held
  // on entry, so the shift of the 64-bit buffer loses no unread bit.
  void refill() {
    std::uint32_t w = 0;
    for (unsigned b = 0; b < 4; ++b) {
      const std::size_t at = pos_ + b;
      if (at < bytes_.size()) w |= static_cast<std::uint32_t>(bytes_[at]) << (8 * b);
    }
    pos_ += 4;
    buf_ = buf_ << 32 | reverse_bits(w);
    held_ += 32;
  }
  static std::uint32_t reverse_bits(std::uint32_t v) {
    v = ((v >> 1) & 0x55555555u) | ((v & 0x55555555u) << 1);
    v = ((v >> 2) & 0x33333333u) | ((v & 0x33333333u) << 2);
    v = ((v >> 4) & 0x0F0F0F0Fu) | ((v & 0x0F0F0F0Fu) << 4);
    return std::byteswap(v);
  }
  std::span<const std::uint8_t> bytes_;
  std::size_t pos_ = 0;
  std::uint64_t buf_ = 0, used_ = 0;
  unsigned held_ = 0;
};

std::string binary16(std::uint32_t v) {
  std::string s(16, '0');
  for (int b = 0; b < 16; ++b)
    if ((v >> (15 - b)) & 1) s[static_cast<std::size_t>(b)] = '1';
  return s;
}

// What a slot's shift-down entry says: usable, shift required, or missing.
enum class SlotShift : std::uint8_t { None, Required, Missing };

// Filled by decode_panasonic_v8, whose checks (even width, inside the image, no overlap)
// decode_cf2_strip relies on without repeating them.
struct Strip {
  std::span<const std::uint8_t> bytes;
  std::size_t width = 0, height = 0, column = 0, row = 0;
};

struct StripContext {
  const Cf2Params& params;
  const std::vector<V8CodeEntry>& codes;
  const std::vector<std::uint16_t>& curve;
  std::array<SlotShift, 17> shifts;
  PixelArrayU16& out;
};

// Decodes two image rows per turn as a line of 2 x 2 cells with four codes each. A code's symbol
// tells how many bits of difference follow, and the difference is added to the same position of
// the cell to the left. A finished line goes through the tone curve into the output. The last row
// of a strip with an odd height is not decoded, which matches rows_written in the caller.
RawResult<void> decode_cf2_strip(const StripContext& c, const Strip& s) {
  Cf2BitReader bits(s.bytes);
  const std::array<std::uint16_t, 4>& init = c.params.huf_init_val;
  std::array<std::int32_t, 4> q{init[0], init[1], init[2], init[3]};
  // Predictors for the first cell of a line: the initial values at the top of the strip,
  // afterwards the first cell of the line above.
  std::array<std::int32_t, 4> line_start = q;
  std::vector<std::int32_t> line(2 * s.width);
  const std::int32_t clip = c.params.gamma_clip_val;
  // The stream sends a cell by columns: top left, bottom left, top right, bottom right. In line
  // the same cell is stored by rows, so the second code goes to place 2.
  static constexpr unsigned kPos[4] = {0, 2, 1, 3};
  for (std::size_t t = 0; t < s.height / 2; ++t) {
    q = line_start;
    for (std::size_t j = 0; j < 2 * s.width; ++j) {
      const std::size_t quad = j / 4;
      const unsigned z = kPos[j % 4];
      const std::uint32_t window = bits.peek(16);
      const V8CodeEntry& e = c.codes[window];
      // Has to come before the symbol is used as an index: an invalid entry's symbol can be as
      // large as 255, while shifts has 17 slots.
      if (!e.valid) {
        return std::unexpected(v8_error("Input value " + binary16(window) + " starts not with a valid huffman symbol"));
      }
      const unsigned k = e.symbol;
      if (c.shifts[k] == SlotShift::Required) return std::unexpected(v8_error("CF2HufShiftDown samples required"));
      if (c.shifts[k] == SlotShift::Missing) {
        return std::unexpected(v8_error("code slot " + std::to_string(k) + " has no CF2HufShiftDown entry."));
      }
      bits.consume(e.length);
      std::int32_t d = 0;
      if (k > 0) {
        const std::uint32_t b = bits.get(k);
        // A leading 1 marks a positive difference, a leading 0 a negative one. With k = 3, the
        // bits 101 give 5 and 010 give 2 - 7 = -5.
        d = (b >> (k - 1)) & 1 ? static_cast<std::int32_t>(b) : static_cast<std::int32_t>(b) - ((1 << k) - 1);
      }
      std::int32_t v = d + q[z];
      // The clamped value, not v, predicts the next cell. The clamp also keeps the index into the
      // tone curve between 0 and clip.
      line[4 * quad + z] = v <= 0 ? 0 : v > clip ? clip : v;
      // Place 3 comes last in the cell, so all four differences are taken against the previous
      // cell before the predictors move on.
      if (z == 3) {
        q = {line[4 * quad], line[4 * quad + 1], line[4 * quad + 2], line[4 * quad + 3]};
        if (quad == 0) line_start = q;
      }
    }
    // Checked once per line, before its pixels are written. The number of codes per line is fixed
    // by the width, so zero padding cannot keep the loop above running.
    if (bits.overrun()) {
      return std::unexpected(truncated_error("RW2 version 8: the codes of the strip at row " + std::to_string(s.row) +
                                             ", column " + std::to_string(s.column) + " run past its " +
                                             std::to_string(s.bytes.size()) + " bytes."));
    }
    auto tone = [&](std::int32_t v) {
      return c.curve.empty() ? static_cast<std::uint16_t>(v) : c.curve[static_cast<std::size_t>(v)];
    };
    std::uint16_t* top = c.out.data.data() + (s.row + 2 * t) * c.out.width + s.column;
    std::uint16_t* bottom = top + c.out.width;
    for (std::size_t x = 0; x < s.width / 2; ++x) {
      top[2 * x] = tone(line[4 * x]);
      top[2 * x + 1] = tone(line[4 * x + 1]);
      bottom[2 * x] = tone(line[4 * x + 2]);
      bottom[2 * x + 1] = tone(line[4 * x + 3]);
    }
  }
  return {};
}

// Claims the rectangles of the strips one by one; a pixel claimed twice means
// two strips would write over each other.
class Coverage {
 public:
  Coverage(std::size_t width, std::size_t height) : words_((width + 63) / 64), bits_(words_ * height, 0) {}
  // Tests and sets up to 64 pixels of a row at a time: from x 60 with width 10, first bits 60 to
  // 63, then bits 0 to 5 of the next word. The rectangle must lie inside the image. On false a
  // part of it may stay claimed, so the caller has to give up.
  bool claim(std::size_t x0, std::size_t y0, std::size_t w, std::size_t h) {
    for (std::size_t y = y0; y < y0 + h; ++y) {
      std::uint64_t* row = bits_.data() + y * words_;
      for (std::size_t x = x0; x < x0 + w;) {
        const std::size_t bit = x % 64, n = std::min<std::size_t>(64 - bit, x0 + w - x);
        // A full word is a case of its own because shifting a 64-bit value by 64 is undefined.
        const std::uint64_t mask = (n == 64 ? ~std::uint64_t{0} : ((std::uint64_t{1} << n) - 1)) << bit;
        if (row[x / 64] & mask) return false;
        row[x / 64] |= mask;
        x += n;
      }
    }
    return true;
  }

 private:
  std::size_t words_;
  std::vector<std::uint64_t> bits_;
};

}  // namespace

// Lets decode_cf2_strip resolve a code of any length with one lookup: a 3-bit code fills the 8192
// windows that begin with it, unless an earlier row took them. Rows are tried in order, so the
// lower index wins.
std::vector<V8CodeEntry> build_v8_code_table(const std::array<V8CodeRow, 17>& rows) {
  std::vector<V8CodeEntry> table(65536);
  for (std::uint32_t k = 0; k < 65536; ++k) {
    V8CodeEntry e{0, static_cast<std::uint8_t>(k & rows[16].mask), 16};
    for (std::uint8_t r = 0; r < 17; ++r) {
      if ((k & rows[r].mask) == rows[r].value) {
        e = {1, rows[r].length, r};
        break;
      }
    }
    table[k] = e;
  }
  return table;
}

// Looks up all the tags before converting a value, so the first absent one in table order is
// reported. Whether the values fit each other is left to decode_panasonic_v8 and cf2_tone_curve.
RawResult<Cf2Params> read_cf2_params(const Ifd& root) {
  std::array<const Entry*, std::size(kCf2Tags)> e{};
  for (std::size_t i = 0; i < std::size(kCf2Tags); ++i) {
    e[i] = root.get(kCf2Tags[i].tag);
    if (!e[i]) return std::unexpected(missing_tag_error("PanasonicTag", kCf2Tags[i].name));
  }
  Cf2Params p;
  p.strip_height = e[0]->value.force_u32(0);
  p.strip_width = e[17]->value.force_u32(0);
  p.gamma_clip_val = e[3]->value.force_u16(0);
  for (std::size_t i = 0; i < 4; ++i) p.huf_init_val[i] = e[4 + i]->value.force_u16(0);
  p.num_of_strips_h = e[10]->value.force_u16(0);
  p.num_of_strips_v = e[11]->value.force_u16(0);
  auto take = [](auto result, auto& into) -> RawResult<void> {
    if (!result) return std::unexpected(result.error());
    into = std::move(*result);
    return {};
  };
  const RawResult<void> lists[] = {
      take(read_u32_list(*e[1], kCf2Tags[1].name), p.gamma_point),
      take(read_u32_list(*e[2], kCf2Tags[2].name), p.gamma_slope),
      take(read_u16_pair_list(*e[8], kCf2Tags[8].name), p.huf_table),
      take(read_u16_list(*e[9], kCf2Tags[9].name), p.huf_shift_down),
      take(read_u32_list(*e[12], kCf2Tags[12].name), p.strip_byte_offsets),
      take(read_u16_pair_list(*e[13], kCf2Tags[13].name), p.strip_line_offsets),
      take(read_u32_list(*e[14], kCf2Tags[14].name), p.strip_data_size),
      take(read_u16_list(*e[15], kCf2Tags[15].name), p.strip_widths),
      take(read_u16_list(*e[16], kCf2Tags[16].name), p.strip_heights),
  };
  for (const auto& r : lists)
    if (!r) return std::unexpected(r.error());
  return p;
}

// Builds a curve of six segments. An entry of gamma_slope packs the segment's first input in its
// low half and its base output in its high half; the entry of gamma_point tells how far to shift
// the distance from that first input.
RawResult<std::vector<std::uint16_t>> cf2_tone_curve(const Cf2Params& p) {
  auto all = [](const std::vector<std::uint32_t>& v, std::uint32_t x) {
    return v.size() == 6 && std::all_of(v.begin(), v.end(), [x](std::uint32_t e) { return e == x; });
  };
  if (all(p.gamma_point, 0x10000) && all(p.gamma_slope, 0)) return std::vector<std::uint16_t>{};
  // Input 65535 lies in the last segment, so a curve reads all six values.
  if (p.gamma_point.size() < 6 || p.gamma_slope.size() < 6) {
    return std::unexpected(v8_error("the tone curve needs six CF2Unknown1 and six CF2Unknown2 values; the file has " +
                                    std::to_string(p.gamma_point.size()) + " and " + std::to_string(p.gamma_slope.size()) +
                                    "."));
  }
  std::array<std::uint32_t, 6> start{}, base{};
  for (std::size_t k = 0; k < 6; ++k) {
    start[k] = p.gamma_slope[k] & 0xFFFF;
    base[k] = p.gamma_slope[k] >> 16;
  }
  const std::uint32_t clip = p.gamma_clip_val;
  std::vector<std::uint16_t> curve(65536);
  for (std::uint32_t i = 0; i < 65536; ++i) {
    std::size_t l = 0;
    while (l < 5 && i >= start[l + 1]) ++l;
    const std::uint32_t m = p.gamma_point[l], s = m & 0x1F;
    std::uint32_t v;
    // 31 marks a flat segment that lies at the next segment's base, or at the clip value if it is
    // the last.
    if (s == 31) {
      v = l < 5 ? std::min(clip, base[l + 1]) : clip;
    } else {
      std::uint32_t delta;
      // Bit 4 selects a left shift, the other values a rounded right shift: with s = 2, a distance
      // of 5 gives (5 + 2) >> 2 = 1 and 6 gives 2. 15 stays at the base.
      if (m & 0x10) delta = (i - start[l]) << (m & 0x0F);
      else if (s == 15) delta = 0;
      else if (s == 0) delta = i - start[l];
      else delta = (i - start[l] + (1u << (s - 1))) >> s;
      v = std::min(clip, (base[l] + delta) & 0xFFFF);
    }
    curve[i] = static_cast<std::uint16_t>(v);
  }
  return curve;
}

RawResult<PixelArrayU16> decode_panasonic_v8(std::span<const std::uint8_t> file, std::size_t width, std::size_t height,
                                             const Ifd& root, bool dummy) {
  auto out = detail::frame_output(width, height, dummy);
  // A dummy call ends before the tags are read, so absent or damaged CF2 tags do not fail it.
  if (!out || dummy) return out;
  auto params = read_cf2_params(root);
  if (!params) return std::unexpected(params.error());
  const Cf2Params& p = *params;
  if (p.num_of_strips_v == 0) return std::unexpected(v8_error("CF2NumberOfStripsV is 0."));
  // The strip tables count their entries in 16 bits, so they cannot hold more
  // strips than that; a larger grid is a damaged file, not an empty image.
  const std::uint64_t n = std::uint64_t{p.num_of_strips_h} * p.num_of_strips_v;
  if (n > 0xFFFF) {
    return std::unexpected(v8_error("a grid of " + std::to_string(p.num_of_strips_h) + " x " +
                                    std::to_string(p.num_of_strips_v) + " strips is more than the strip tables can hold."));
  }
  // Each row of strips spans the full width, so the sum is divided by the number of rows: two rows
  // of 3000 + 3000 give 12000 / 2 = 6000. The test for 0 above protects this division.
  std::uint64_t widths = 0;
  for (auto w : p.strip_widths) widths += w;
  if (widths / p.num_of_strips_v != width) {
    return std::unexpected(v8_error("the strip widths add up to " + std::to_string(widths) + " over " +
                                    std::to_string(p.num_of_strips_v) + " rows of strips, which does not give the width " +
                                    std::to_string(width) + "."));
  }
  const std::size_t lists[] = {p.strip_byte_offsets.size(), p.strip_line_offsets.size(), p.strip_data_size.size(),
                               p.strip_widths.size(), p.strip_heights.size()};
  for (auto size : lists) {
    if (size < n) {
      return std::unexpected(v8_error("the strip tables hold " + std::to_string(size) + " entries for " +
                                      std::to_string(n) + " strips."));
    }
  }
  if (p.huf_table.size() > 17) {
    return std::unexpected(v8_error("CF2HufTable holds " + std::to_string(p.huf_table.size()) +
                                    " codes; at most 17 are possible."));
  }
  std::array<V8CodeRow, 17> rows{};
  for (std::size_t k = 0; k < p.huf_table.size(); ++k) {
    const std::uint8_t length = static_cast<std::uint8_t>(p.huf_table[k].first & 0xFF);
    if (length > 16) {
      return std::unexpected(v8_error("code " + std::to_string(k) + " is " + std::to_string(length) +
                                      " bits long; codes hold at most 16."));
    }
    // Left-aligns the code in 16 bits: length 3 and code 101 shift by 13, giving value 0xA000 and
    // mask 0xE000.
    const unsigned shift = (16u - length) % 16u;
    rows[k] = {static_cast<std::uint16_t>(p.huf_table[k].second << shift), static_cast<std::uint16_t>(0xFFFFu << shift),
               length};
  }
  std::array<SlotShift, 17> shifts{};
  // A missing or nonzero shift is just recorded here; it becomes an error when a strip meets a
  // code of that slot.
  for (std::size_t k = 0; k < 17; ++k) {
    shifts[k] = k >= p.huf_shift_down.size() ? SlotShift::Missing
                : (p.huf_shift_down[k] & 0x1F) ? SlotShift::Required
                                               : SlotShift::None;
  }
  auto curve = cf2_tone_curve(p);
  if (!curve) return std::unexpected(curve.error());

  std::vector<Strip> strips(n);
  Coverage coverage(width, height);
  for (std::size_t i = 0; i < n; ++i) {
    Strip& s = strips[i];
    s.width = p.strip_widths[i];
    s.height = p.strip_heights[i];
    s.column = p.strip_line_offsets[i].first;
    s.row = p.strip_line_offsets[i].second;
    const std::size_t rows_written = s.height / 2 * 2;
    if (s.width % 2) {
      return std::unexpected(v8_error("strip " + std::to_string(i) + " has an odd width of " + std::to_string(s.width) + "."));
    }
    // Has to pass before claim, which indexes its bitmap without checks.
    if (s.column + s.width > width || s.row + rows_written > height) {
      return std::unexpected(v8_error("strip " + std::to_string(i) + " (" + std::to_string(s.width) + " x " +
                                      std::to_string(s.height) + " at column " + std::to_string(s.column) + ", row " +
                                      std::to_string(s.row) + ") reaches outside the " + std::to_string(width) + " x " +
                                      std::to_string(height) + " image."));
    }
    if (!coverage.claim(s.column, s.row, s.width, rows_written)) {
      return std::unexpected(v8_error("strip " + std::to_string(i) + " lies over another strip."));
    }
    const std::uint64_t offset = p.strip_byte_offsets[i];
    // Rounds bits up to whole bytes, so 17 bits take 3 bytes; the 64-bit sum cannot wrap.
    const std::uint64_t length = (std::uint64_t{p.strip_data_size[i]} + 7) / 8;
    auto bytes = subview(file, offset, length);
    if (!bytes) return std::unexpected(bytes.error());
    s.bytes = *bytes;
  }

  const std::vector<V8CodeEntry> codes = build_v8_code_table(rows);
  const StripContext context{p, codes, *curve, shifts, *out};
  // Strips only read the context and write pixels that no other strip claims, so the order in
  // which they run does not matter.
  auto r = run_pieces(n, [&](std::size_t i) { return decode_cf2_strip(context, strips[i]); });
  if (!r) return std::unexpected(r.error());
  return out;
}

}  // namespace ambrisa::raw

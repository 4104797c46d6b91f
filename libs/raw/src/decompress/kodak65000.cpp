/*
 * Decodes each row in blocks of up to 256 columns: 4-bit code lengths come first, then the codes,
 * which are signed differences added to one of two running sums. The sum, not the difference,
 * indexes the table that gives the pixel. One byte reader runs through the whole image, so blocks
 * can only be decoded in order. It yields zeros past the end, and the overrun test after each
 * block turns that into a truncation error.
 */
#include "kodak65000.hpp"

#include "../decoders/frame.hpp"

namespace ambrisa::raw {

namespace {

// Reads bytes in order; beyond the end it gives zeros and remembers how far
// it went, since a last code word may lie partly past the data.
class ByteReader {
 public:
  explicit ByteReader(std::span<const std::uint8_t> data) : data_(data) {}
  std::uint8_t next() {
    const std::uint8_t b = pos_ < data_.size() ? data_[pos_] : 0;
    ++pos_;
    return b;
  }
  // A code word of four bytes may end up to three bytes past the data; more
  // means the codes themselves are missing.
  bool overran() const { return pos_ > data_.size() + 3; }

 private:
  std::span<const std::uint8_t> data_;
  std::size_t pos_ = 0;
};

}  // namespace

RawResult<PixelArrayU16> decode_kodak65000(std::span<const std::uint8_t> data, const LookupTable& table,
                                           std::size_t width, std::size_t height, bool dummy) {
  auto out = detail::frame_output(width, height, dummy);
  if (!out || dummy) return out;
  ByteReader in(data);
  std::array<std::uint8_t, 256> lengths{};
  for (std::size_t row = 0; row < height; ++row) {
    for (std::size_t col = 0; col < width; col += 256) {
      const std::size_t n = std::min<std::size_t>(256, width - col);
      // An odd `n` still takes a whole byte for its last length; the spare high nibble lands in an
      // entry the code loop never reads, at index 255 at most.
      for (std::size_t i = 0; i < n; i += 2) {
        const std::uint8_t b = in.next();
        lengths[i] = b & 0x0F;
        lengths[i + 1] = b >> 4;
      }
      std::uint64_t bits = 0;
      unsigned held = 0;
      // With 12 columns the lengths take six bytes, and these two fill the block's second
      // four-byte word. They form a big-endian 16-bit word.
      if (n % 8 == 4) {
        bits = std::uint64_t{in.next()} << 8;
        bits |= in.next();
        held = 16;
      }
      // Both sums restart at zero in every block, so no prediction crosses a block edge.
      std::array<std::int64_t, 2> sums{};
      for (std::size_t k = 0; k < n; ++k) {
        const unsigned len = lengths[k];
        // Fewer than 15 bits are held here, so 32 more always fit. The four bytes are two
        // big-endian 16-bit words, the first going below the second, because codes are taken from
        // the low end.
        if (held < len) {
          const std::uint64_t b0 = in.next(), b1 = in.next(), b2 = in.next(), b3 = in.next();
          bits |= (b1 << held) | (b0 << (held + 8)) | (b3 << (held + 16)) | (b2 << (held + 24));
          held += 32;
        }
        std::int64_t d = len == 0 ? 0 : static_cast<std::int64_t>(bits & ((std::uint64_t{1} << len) - 1));
        // A clear top bit marks a negative difference: with `len` 3, codes 4 to 7 stand for
        // themselves and 0 to 3 become -7 to -4.
        if (len > 0 && ((d >> (len - 1)) & 1) == 0) d -= (std::int64_t{1} << len) - 1;
        bits >>= len;
        held -= len;
        // Blocks start at multiples of 256, so the parity of `k` is the parity of the column.
        std::int64_t& sum = sums[k % 2];
        sum += d;
        if (sum < 0) return std::unexpected(RawDecodeError::failed("Found a negative pixel!"));
        if (static_cast<std::uint64_t>(sum) >= table.size()) {
          return std::unexpected(RawDecodeError::failed("A Kodak 65000 sum of " + std::to_string(sum) +
                                                        " lies past the tone curve's " + std::to_string(table.size()) +
                                                        " entries."));
        }
        out->data[row * width + col + k] = table.entry(static_cast<std::size_t>(sum)).base;
      }
      if (in.overran()) {
        return std::unexpected(truncated_error("the Kodak 65000 data ends at row " + std::to_string(row) + " of " +
                                               std::to_string(height) + "."));
      }
    }
  }
  return out;
}

}  // namespace ambrisa::raw

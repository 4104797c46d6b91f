#pragma once
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ambrisa/raw/decoder.hpp"
#include "ambrisa/raw/source.hpp"

namespace ambrisa::raw::test {

std::vector<std::uint8_t> read_file(const std::string& path);
RawSource source_of(const std::string& path);
std::string fixture(const std::string& name);

struct DngCase {
  std::string name, file;
  std::size_t width = 0, height = 0, cpp = 0;
  bool is_float = false;
  std::string golden;
  int tolerance = 0;
};
std::vector<DngCase> dng_cases();

}  // namespace ambrisa::raw::test

namespace ambrisa::raw::test {

// Little-endian bytes built by hand, for structures no encoder would write.
struct Bytes {
  std::vector<std::uint8_t> data;
  Bytes& u8(std::uint8_t v) { data.push_back(v); return *this; }
  Bytes& u16(std::uint16_t v) { return u8(v & 0xFF).u8(v >> 8); }
  Bytes& u32(std::uint32_t v) { return u16(v & 0xFFFF).u16(v >> 16); }
  Bytes& text(std::string_view s) { data.insert(data.end(), s.begin(), s.end()); return *this; }
  Bytes& zeros(std::size_t n) { data.resize(data.size() + n, 0); return *this; }
  Bytes& entry(std::uint16_t tag, std::uint16_t type, std::uint32_t count, std::uint32_t value) {
    return u16(tag).u16(type).u32(count).u32(value);
  }
};

// Position of element `index` of a tag's value in the first directory that
// holds it, found with the library's own parser.
std::size_t value_position(const std::vector<std::uint8_t>& file, std::uint16_t tag, std::size_t index,
                           std::size_t element_size);
void patch_u32(std::vector<std::uint8_t>& file, std::size_t at, std::uint32_t v);
void patch_u16(std::vector<std::uint8_t>& file, std::size_t at, std::uint16_t v);

}  // namespace ambrisa::raw::test

namespace ambrisa::raw::test {

// A TIFF writer for containers with hand-placed maker notes and sensor data:
// directories are written at the end of the output, their out-of-line values
// right after them, every offset relative to `base`.
class TiffBuilder {
 public:
  struct Tag {
    std::uint16_t tag = 0, type = 0;
    std::uint32_t count = 0;
    std::vector<std::uint8_t> bytes;  // already in the builder's byte order
    std::optional<std::uint32_t> placed;  // data written already at this offset
  };

  // With `header`, the output starts with a TIFF header whose first directory
  // is set by first_ifd(); without, it starts empty (a maker note body).
  explicit TiffBuilder(bool big_endian = false, bool header = true);

  Tag ascii(std::uint16_t tag, std::string_view text) const;
  Tag shorts(std::uint16_t tag, const std::vector<std::uint16_t>& values) const;
  Tag longs(std::uint16_t tag, const std::vector<std::uint32_t>& values) const;
  Tag undefined(std::uint16_t tag, const std::vector<std::uint8_t>& bytes) const;
  // An entry whose `count` values of `type` lie at `offset` already.
  Tag placed(std::uint16_t tag, std::uint16_t type, std::uint32_t count, std::uint32_t offset) const {
    return Tag{tag, type, count, {}, offset};
  }

  std::size_t append(const std::vector<std::uint8_t>& bytes);  // at an even offset; returns it
  std::size_t ifd(std::vector<Tag> tags, std::size_t base = 0, std::uint32_t next = 0);
  void first_ifd(std::uint32_t offset);
  // The size of a directory of `entries` entries whose values are all inline.
  static std::size_t inline_ifd_size(std::size_t entries) { return 2 + 12 * entries + 4; }

  std::vector<std::uint8_t> out;

 private:
  void put16(std::vector<std::uint8_t>& to, std::uint16_t v) const;
  void put32(std::vector<std::uint8_t>& to, std::uint32_t v) const;
  void set32(std::size_t at, std::uint32_t v);
  bool big_;
};

}  // namespace ambrisa::raw::test

namespace ambrisa::raw::test {

// Dispatches `bytes` with `db`, expects a decoder of `kind` and decodes its
// raw image.
RawResult<RawImage> decode_raw_with(const CameraDatabase& db, const std::vector<std::uint8_t>& bytes, RawFormatKind kind);
const std::vector<std::uint16_t>& samples_of(const RawImage& image);
// "success" or the error's text.
std::string error_text(const RawResult<RawImage>& result);

}  // namespace ambrisa::raw::test

namespace ambrisa::raw::test {

// File bytes and 16-bit samples, as the per-format tests write and compare them.
using ByteVec = std::vector<std::uint8_t>;
using Samples = std::vector<std::uint16_t>;

// A test's own camera records, written as TOML text next to the files it
// builds, parsed once on first use. Text that does not parse ends the run with
// the parser's message: no test of the file can run without its cameras.
class TestCameras {
 public:
  explicit TestCameras(std::string_view toml) : toml_(toml) {}
  const CameraDatabase& operator()() const;
  // Dispatches `bytes` with these cameras, expects a decoder of `kind` and
  // decodes its raw image.
  RawResult<RawImage> decode(const ByteVec& bytes, RawFormatKind kind) const {
    return decode_raw_with((*this)(), bytes, kind);
  }

 private:
  std::string_view toml_;
  mutable std::once_flag parsed_;
  mutable std::optional<CameraDatabase> db_;
};

}  // namespace ambrisa::raw::test

namespace ambrisa::raw::test {

// Lossless JPEG entropy-coded bits, most significant first, with FF 00
// stuffing, for tables that give every difference category a 5-bit code equal
// to the category.
struct JpegBits {
  ByteVec out;
  std::uint32_t acc = 0;
  unsigned used = 0;
  void put(std::uint32_t v, unsigned n);
  // One difference: its category's code, then its extra bits.
  void difference(int d);
  // Pads the last byte with 1 bits.
  void align();
};

}  // namespace ambrisa::raw::test

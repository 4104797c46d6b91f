#pragma once
// The in-memory TIFF model: typed values, directory entries, directories with
// their sub-directories and chains, and the readers that build them from an
// untrusted byte array.
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "ambrisa/raw/error.hpp"
#include "ambrisa/raw/types.hpp"

namespace ambrisa::raw {

enum class Endian : std::uint8_t { Big = 0, Little = 1 };

struct TiffError {
  enum class Kind { Overflow, General, FormatMismatch, Io } kind = Kind::General;
  std::string message;
  // "General error: ...", "I/O error: ..." and so on.
  std::string text() const;
};
template <class T>
using TiffResult = std::expected<T, TiffError>;
TiffError tiff_general(std::string message);
TiffError tiff_io(std::string message);
// The end-of-data error of every cursor read.
TiffError tiff_eof();
RawDecodeError tiff_error_to_decoder_error(const TiffError& error);

struct TiffAscii {
  std::vector<std::string> strings;  // exactly one: the bytes before the first NUL
  std::vector<std::uint8_t> plain;   // all raw bytes
};

struct TiffUnknown {
  std::uint16_t type = 0;
  std::vector<std::uint8_t> bytes;
};

struct TiffValue {
  std::variant<std::vector<std::uint8_t>,   // 1 BYTE
               TiffAscii,                   // 2 ASCII
               std::vector<std::uint16_t>,  // 3 SHORT
               std::vector<std::uint32_t>,  // 4 LONG
               std::vector<Rational>,       // 5 RATIONAL
               std::vector<std::int8_t>,    // 6 SBYTE
               std::vector<std::byte>,      // 7 UNDEFINED
               std::vector<std::int16_t>,   // 8 SSHORT
               std::vector<std::int32_t>,   // 9 SLONG
               std::vector<SRational>,      // 10 SRATIONAL
               std::vector<float>,          // 11 FLOAT
               std::vector<double>,         // 12 DOUBLE
               TiffUnknown>
      v;

  std::uint16_t type_code() const;
  // "BYTE", "ASCII", ..., "UNKNOWN (13)".
  std::string type_name() const;
  // ASCII counts one terminator per string; every other variant its elements.
  std::size_t count() const;

  std::optional<std::uint64_t> get_u64(std::size_t index) const;
  std::optional<std::uint32_t> get_u32(std::size_t index) const;
  std::optional<std::uint16_t> get_u16(std::size_t index) const;
  std::optional<float> get_f32(std::size_t index) const;
  // Forced forms: 0 when the element is missing or does not convert.
  std::uint64_t force_usize(std::size_t index) const { return get_u64(index).value_or(0); }
  std::uint32_t force_u32(std::size_t index) const { return get_u32(index).value_or(0); }
  std::uint16_t force_u16(std::size_t index) const { return get_u16(index).value_or(0); }
  float force_f32(std::size_t index) const { return get_f32(index).value_or(0.0f); }
  // First text without trailing white space; nullopt when not ASCII.
  std::optional<std::string> as_str() const;
  // First text as stored.
  std::optional<std::string> first_string() const;
  // Raw bytes of a byte-typed or ASCII value.
  TiffResult<std::vector<std::uint8_t>> get_data() const;
};

struct Entry {
  std::uint16_t tag = 0;
  TiffValue value;
  std::uint32_t data_offset = 0;  // relative to the directory's base
};

struct Ifd {
  std::map<std::uint16_t, Entry> entries;
  std::map<std::uint16_t, std::vector<Ifd>> sub_ifds;
  std::vector<Ifd> chain;
  std::uint32_t offset = 0;
  std::uint32_t base = 0;
  std::uint32_t corr = 0;
  std::uint32_t next_ifd = 0;
  Endian endian = Endian::Little;

  const Entry* get(std::uint16_t tag) const;
  bool has(std::uint16_t tag) const { return get(tag) != nullptr; }
  // A tag vocabulary's variant looks up its number.
  template <class Tag>
    requires std::is_enum_v<Tag>
  const Entry* get(Tag tag) const {
    return get(static_cast<std::uint16_t>(tag));
  }
  template <class Tag>
    requires std::is_enum_v<Tag>
  bool has(Tag tag) const {
    return get(tag) != nullptr;
  }
};

struct TiffFile {
  std::vector<Ifd> ifds;  // top-level directories in file order, never empty
  std::uint32_t base = 0;
  std::uint32_t corr = 0;
};

// Limits that keep a small hostile file from running a parse away.
inline constexpr std::size_t kMaxIfdEntries = 4096;
inline constexpr std::size_t kMaxChainLength = 256;
inline constexpr std::size_t kMaxSubIfdsPerTag = 64;

// Shared state of one parse: the byte budget for copied entry data (entries may
// overlap, so their sum is bounded apart from the file's length) and the
// number of directories read.
struct TiffParseBudget {
  std::size_t bytes_left = 0;
  std::size_t ifds_left = 4096;
  static TiffParseBudget for_input(std::size_t input_length);
};

TiffResult<Ifd> parse_ifd(std::span<const std::uint8_t> data, std::uint32_t offset, std::uint32_t base,
                          std::uint32_t corr, Endian endian, std::span<const std::uint16_t> sub_ifd_tags,
                          TiffParseBudget& budget);
// Reads the header at `start` and the chain of root directories with their
// sub-directories; `highest_index` stops after that many + 1 directories.
TiffResult<TiffFile> parse_tiff(std::span<const std::uint8_t> data, std::size_t start = 0,
                                std::optional<std::size_t> highest_index = std::nullopt,
                                std::span<const std::uint16_t> extra_sub_ifd_tags = {});

// Queries over parsed files.
bool tiff_has_entry(const TiffFile& tiff, std::uint16_t tag);
const Entry* tiff_get_entry(const TiffFile& tiff, std::uint16_t tag);
const Ifd* tiff_find_first_ifd_with_tag(const TiffFile& tiff, std::uint16_t tag);
std::vector<const Ifd*> tiff_find_ifds_with_tag(const TiffFile& tiff, std::uint16_t tag);

struct ByteRange {
  std::size_t offset = 0;
  std::size_t length = 0;
};
struct StripData {
  std::vector<ByteRange> strips;
  std::optional<ByteRange> contiguous;
};
TiffResult<StripData> read_strip_data(const Ifd& ifd, std::size_t file_length);
TiffResult<std::vector<ByteRange>> read_tile_data(const Ifd& ifd, std::size_t file_length);

// Trailing white space removal with the Unicode white space set.
std::string trim_end_unicode(std::string_view text);
// White space removed at both ends.
std::string trim_unicode(std::string_view text);

}  // namespace ambrisa::raw

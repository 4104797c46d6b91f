/*
 * Serialises TIFF directories into a little-endian file in one forward pass, followed by a single
 * seek back to the header. create() writes a header whose directory offset is still zero, the
 * write calls append data and return the 32-bit offset where it landed, and build() writes the
 * root directory, patches its offset into the header and closes the file. position_ counts the
 * bytes written so far and is the source of those offsets, so appended data has to pass through
 * write_raw(). Data that a directory refers to must be written before that directory, because its
 * offset is a value in an entry.
 */
#include "ambrisa/raw/tiff_writer.hpp"

#include <bit>
#include <cerrno>
#include <optional>
#include <type_traits>
#include <cstring>
#include <string>

namespace ambrisa::raw {

namespace {

// TIFF offsets are 32-bit: nothing may start or end beyond 4 GiB - 1.
constexpr std::uint64_t kMaxFileSize = 0xFFFFFFFFull;

// Reads errno when called, so it has to come directly after the C library call that failed.
TiffError io_error(const std::string& what) { return tiff_io(what + ": " + std::strerror(errno)); }

// The type of the argument sets the field width, so callers cast to the exact type first: a
// uint16_t of 0x1234 appends 0x34, 0x12.
template <class T>
void put_le(std::vector<std::uint8_t>& out, T value) {
  for (std::size_t i = 0; i < sizeof(T); ++i) out.push_back(static_cast<std::uint8_t>(static_cast<std::uint64_t>(value) >> (8 * i)));
}

}  // namespace

TiffResult<std::vector<std::uint8_t>> tiff_value_bytes(const TiffValue& value) {
  std::vector<std::uint8_t> out;
  // The visitor returns nothing, so a refusal leaves it through this variable and is checked once
  // the visit is over.
  std::optional<TiffError> refused;
  std::visit(
      [&](const auto& v) {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, TiffAscii>) {
          for (const auto& s : v.strings) {
            // Each string ends in a NUL in the output, so one inside a string would read back as
            // two strings.
            if (s.find('\0') != std::string::npos) {
              refused = tiff_general("A TIFF text value cannot hold a NUL character.");
              return;
            }
            out.insert(out.end(), s.begin(), s.end());
            out.push_back(0);
          }
        } else if constexpr (std::is_same_v<V, TiffUnknown>) {
          // Bytes of an unknown type are passed through unchanged, with no reordering.
          out = v.bytes;
        } else {
          for (const auto& e : v) {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, Rational> || std::is_same_v<E, SRational>) {
              // Numerator first, then denominator. The cast keeps the bit pattern of a negative
              // number, so -1 goes out as four 0xFF bytes.
              put_le(out, static_cast<std::uint32_t>(e.n));
              put_le(out, static_cast<std::uint32_t>(e.d));
            } else if constexpr (std::is_same_v<E, float>) {
              // The bit pattern is copied, since a cast would convert the value: 1.0f must go out
              // as 0x3F800000 and not as 1.
              std::uint32_t bits;
              std::memcpy(&bits, &e, 4);
              put_le(out, bits);
            } else if constexpr (std::is_same_v<E, double>) {
              std::uint64_t bits;
              std::memcpy(&bits, &e, 8);
              put_le(out, bits);
            } else if constexpr (std::is_same_v<E, std::byte>) {
              out.push_back(static_cast<std::uint8_t>(e));
            } else {
              using U = std::make_unsigned_t<E>;
              put_le(out, static_cast<U>(e));
            }
          }
        }
      },
      value.v);
  if (refused) return std::unexpected(*refused);
  return out;
}

TiffResult<TiffWriter> TiffWriter::create(const std::filesystem::path& path) {
  TiffWriter writer;
  // This mode empties a file that already exists at the path.
  writer.file_.reset(std::fopen(path.c_str(), "w+b"));
  if (!writer.file_) return std::unexpected(io_error("The file " + path.string() + " could not be created"));
  // The byte order mark "II" and the number 42, then four zero bytes at position 4 that build()
  // later replaces with the offset of the root directory.
  static constexpr std::uint8_t kHeader[8] = {0x49, 0x49, 0x2A, 0x00, 0, 0, 0, 0};
  if (auto ok = writer.write_raw(kHeader, sizeof kHeader); !ok) return std::unexpected(ok.error());
  writer.ifd0_offset_pos_ = 4;
  return writer;
}

TiffResult<void> TiffWriter::write_raw(const void* data, std::size_t size) {
  // Written as a subtraction because position_ + size could wrap for a huge size. position_ never
  // exceeds the limit, so the right side cannot go below zero: at 0xFFFFFFF0, 15 more bytes fit
  // and 16 are refused.
  if (size > kMaxFileSize - position_) {
    return std::unexpected(TiffError{TiffError::Kind::Overflow,
                                     "The file would grow beyond 4 GiB, which the offsets of a TIFF file cannot address."});
  }
  // An empty span may hold a null pointer, which must not reach fwrite.
  if (size != 0 && std::fwrite(data, 1, size, file_.get()) != size) return std::unexpected(io_error("Writing the file failed"));
  position_ += size;
  return {};
}

TiffResult<void> TiffWriter::align() {
  static constexpr std::uint8_t kZeros[4] = {};
  // The outer modulo turns a pad of 4 into 0: position 5 gets 3 bytes, position 8 gets none.
  const std::size_t pad = (4 - position_ % 4) % 4;
  return write_raw(kZeros, pad);
}

TiffResult<std::uint32_t> TiffWriter::write_aligned_bytes(std::span<const std::uint8_t> bytes) {
  if (auto ok = align(); !ok) return std::unexpected(ok.error());
  // Taken after the padding and before the data. The cast loses nothing, because write_raw() keeps
  // position_ within 32 bits.
  const auto offset = static_cast<std::uint32_t>(position_);
  if (auto ok = write_raw(bytes.data(), bytes.size()); !ok) return std::unexpected(ok.error());
  return offset;
}

// The machine is little-endian, as the file is, so the values go out as they lie.
static_assert(std::endian::native == std::endian::little);

TiffResult<std::uint32_t> TiffWriter::write_aligned_u16(std::span<const std::uint16_t> values) {
  return write_aligned_bytes({reinterpret_cast<const std::uint8_t*>(values.data()), values.size() * 2});
}

TiffResult<std::uint32_t> TiffWriter::write_aligned_u32(std::span<const std::uint32_t> values) {
  return write_aligned_bytes({reinterpret_cast<const std::uint8_t*>(values.data()), values.size() * 4});
}

// Writes the values that need their own space first and the entry table after them, so each offset
// is known when the table is built. The result is the offset of the table, not of the values.
TiffResult<std::uint32_t> TiffWriter::write_ifd(const IfdWriter& ifd) {
  if (ifd.entries.empty()) return std::unexpected(tiff_general("IFD is empty: a TIFF directory must hold at least one entry"));
  if (ifd.entries.size() > 0xFFFF) return std::unexpected(tiff_general("A TIFF directory cannot hold more than 65535 entries."));
  // Serialise and check every value before anything is written.
  std::vector<std::vector<std::uint8_t>> data;
  data.reserve(ifd.entries.size());
  for (const auto& [tag, value] : ifd.entries) {
    auto bytes = tiff_value_bytes(value);
    if (!bytes) return std::unexpected(bytes.error());
    if (bytes->empty() || value.count() == 0) {
      return std::unexpected(tiff_general("The TIFF entry " + std::to_string(tag) + " has no value."));
    }
    if (value.count() > 0xFFFFFFFFull) return std::unexpected(tiff_general("The TIFF entry " + std::to_string(tag) + " has too many values."));
    data.push_back(std::move(*bytes));
  }
  std::vector<std::uint32_t> fields;
  fields.reserve(data.size());
  for (const auto& bytes : data) {
    // A value of up to four bytes sits in the entry itself. Packing the first byte lowest makes
    // put_le() restore the order: 01 02 becomes 0x0201 and goes out as 01 02 00 00.
    if (bytes.size() <= 4) {
      std::uint32_t field = 0;
      for (std::size_t i = 0; i < bytes.size(); ++i) field |= std::uint32_t{bytes[i]} << (8 * i);
      fields.push_back(field);
    } else {
      auto offset = write_aligned_bytes(bytes);
      if (!offset) return std::unexpected(offset.error());
      fields.push_back(*offset);
    }
  }
  if (auto ok = align(); !ok) return std::unexpected(ok.error());
  const auto offset = static_cast<std::uint32_t>(position_);
  std::vector<std::uint8_t> table;
  // Two bytes for the count, twelve for each entry and four for the link to the next directory, so
  // three entries take 42 bytes.
  table.reserve(2 + 12 * ifd.entries.size() + 4);
  put_le(table, static_cast<std::uint16_t>(ifd.entries.size()));
  std::size_t i = 0;
  for (const auto& [tag, value] : ifd.entries) {
    put_le(table, tag);
    put_le(table, value.type_code());
    put_le(table, static_cast<std::uint32_t>(value.count()));
    // fields is matched to the entries by position alone, so this loop must visit them in the same
    // order as the first one.
    put_le(table, fields[i++]);
  }
  put_le(table, ifd.next_ifd);
  if (auto ok = write_raw(table.data(), table.size()); !ok) return std::unexpected(ok.error());
  return offset;
}

TiffResult<void> TiffWriter::build(const IfdWriter& root) {
  auto offset = write_ifd(root);
  if (!offset) return std::unexpected(offset.error());
  std::uint8_t bytes[4];
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<std::uint8_t>(*offset >> (8 * i));
  if (std::fseek(file_.get(), static_cast<long>(ifd0_offset_pos_), SEEK_SET) != 0 ||
      std::fwrite(bytes, 1, 4, file_.get()) != 4) {
    return std::unexpected(io_error("Writing the file header failed"));
  }
  // Ownership is given up before closing, so the file cannot be closed a second time. fclose
  // flushes the buffered bytes, and its result can be the first sign of a full disk.
  std::FILE* f = file_.release();
  if (std::fclose(f) != 0) return std::unexpected(io_error("Closing the file failed"));
  return {};
}

}  // namespace ambrisa::raw

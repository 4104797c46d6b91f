#pragma once
// Little-endian TIFF files written in one pass: the header, data blocks
// appended while an image is produced, directories kept in memory and
// serialised with their out-of-line values, and the header's first-directory
// offset patched last. Every block and value starts on a 4-byte boundary.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <span>
#include <vector>

#include "ambrisa/raw/tiff.hpp"

namespace ambrisa::raw {

// One directory under construction: entries by tag, written in ascending order.
struct IfdWriter {
  std::map<std::uint16_t, TiffValue> entries;
  std::uint32_t next_ifd = 0;

  // Adding a tag that is present replaces its value.
  void add(std::uint16_t tag, TiffValue value) { entries.insert_or_assign(tag, std::move(value)); }
  bool empty() const { return entries.empty(); }
};

// The bytes of a value as they lie in a little-endian file.
TiffResult<std::vector<std::uint8_t>> tiff_value_bytes(const TiffValue& value);

class TiffWriter {
 public:
  // Creates (or truncates) the file and writes the header with the
  // first-directory offset still 0.
  static TiffResult<TiffWriter> create(const std::filesystem::path& path);

  TiffResult<std::uint32_t> write_aligned_bytes(std::span<const std::uint8_t> bytes);
  TiffResult<std::uint32_t> write_aligned_u16(std::span<const std::uint16_t> values);
  TiffResult<std::uint32_t> write_aligned_u32(std::span<const std::uint32_t> values);
  // Writes the directory's out-of-line values, then the directory; answers its offset.
  TiffResult<std::uint32_t> write_ifd(const IfdWriter& ifd);
  // Writes the root directory, patches the header and closes the file.
  TiffResult<void> build(const IfdWriter& root);

  std::uint64_t position() const { return position_; }

 private:
  struct Closer {
    void operator()(std::FILE* f) const { std::fclose(f); }
  };
  TiffResult<void> write_raw(const void* data, std::size_t size);
  TiffResult<void> align();

  std::unique_ptr<std::FILE, Closer> file_;
  std::uint64_t position_ = 0;
  std::uint64_t ifd0_offset_pos_ = 4;
};

}  // namespace ambrisa::raw

#pragma once
// The segment walk of a JPEG file up to its scan: its APP records, with the
// TIFF of an EXIF record parsed.
#include <optional>
#include <vector>

#include "ambrisa/raw/tiff.hpp"

namespace ambrisa::raw {

struct JfifRecord {
  std::uint8_t marker = 0;
  std::size_t offset = 0;  // of the payload, after the length field
  std::size_t length = 0;  // of the payload
  std::optional<TiffFile> exif;
};

TiffResult<std::vector<JfifRecord>> parse_jfif(std::span<const std::uint8_t> file);

}  // namespace ambrisa::raw

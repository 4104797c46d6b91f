/*
 * Walks the segments of a JPEG file from its start marker, recording where each payload lies and
 * handing EXIF payloads to the TIFF parser. The walk ends at the scan, at the end marker or when
 * too few bytes remain, and a malformed segment fails the whole parse.
 */
#include "jfif.hpp"

#include <cstring>

namespace ambrisa::raw {

TiffResult<std::vector<JfifRecord>> parse_jfif(std::span<const std::uint8_t> file) {
  if (file.size() < 2 || file[0] != 0xFF || file[1] != 0xD8) return std::unexpected(tiff_general("JFIF: no start of image"));
  std::vector<JfifRecord> records;
  std::size_t pos = 2;
  while (pos + 4 <= file.size()) {
    if (file[pos] != 0xFF) return std::unexpected(tiff_general("JFIF: expected a marker at " + std::to_string(pos)));
    const std::uint8_t marker = file[pos + 1];
    if (marker == 0xFF) {  // fill byte
      ++pos;
      continue;
    }
    if (marker == 0xDA || marker == 0xD9) break;  // the scan or the end: no more headers
    // The big-endian length counts its own two bytes but not the marker. A length of 16 at
    // position 2 gives a payload of 14 bytes at 6 and the next marker at 20.
    const std::size_t length = (std::size_t{file[pos + 2]} << 8) | file[pos + 3];
    if (length < 2) return std::unexpected(tiff_general("JFIF: segment shorter than its length field"));
    if (pos + 2 + length > file.size()) return std::unexpected(tiff_eof());
    JfifRecord record{marker, pos + 4, length - 2, std::nullopt};
    if (marker == 0xE1 && record.length >= 6 && std::memcmp(file.data() + record.offset, "Exif\0\0", 6) == 0) {
      // The span is cut at the segment's end so the TIFF cannot read beyond it, yet starts at the
      // file's start, so positions stay relative to the file.
      auto tiff = parse_tiff(file.first(record.offset + record.length), record.offset + 6);
      if (!tiff) return std::unexpected(tiff.error());
      record.exif = std::move(*tiff);
    }
    records.push_back(std::move(record));
    pos += 2 + length;
  }
  return records;
}

}  // namespace ambrisa::raw

#pragma once
// The Fujifilm RAF container: the camera TIFF (the EXIF block of the embedded
// JPEG) and the raw-data TIFF its header points to, each read with a bounded
// chain of directories.
#include <optional>
#include <span>
#include <vector>

#include "ambrisa/raw/decoder.hpp"

namespace ambrisa::raw {

struct RafContainer {
  TiffFile camera;
  TiffFile raw;
};
// Refuses a header shorter than its offsets, and offsets past the file's end
// or to something that is not a TIFF.
RawResult<RafContainer> read_raf_container(std::span<const std::uint8_t> file);
// The XMP packet of the embedded JPEG, found from the camera TIFF's start
// (12 bytes into the JPEG); nullopt when the JPEG holds none.
RawResult<std::optional<std::vector<std::uint8_t>>> raf_xmp_packet(std::span<const std::uint8_t> file,
                                                                  std::uint64_t camera_tiff_start);

}  // namespace ambrisa::raw

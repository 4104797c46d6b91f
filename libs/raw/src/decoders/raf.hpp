#pragma once
// The Fujifilm RAF container: the camera TIFF (the EXIF block of the embedded
// JPEG) and the raw-data TIFF its header points to, each read with a bounded
// chain of directories.
#include <span>

#include "ambrisa/raw/decoder.hpp"

namespace ambrisa::raw {

struct RafContainer {
  TiffFile camera;
  TiffFile raw;
};
// Refuses a header shorter than its offsets, and offsets past the file's end
// or to something that is not a TIFF.
RawResult<RafContainer> read_raf_container(std::span<const std::uint8_t> file);

}  // namespace ambrisa::raw

#pragma once
// Plain TIFF image data: one directory's strips or tiles decoded into a 16-bit
// or float sample array.
#include "ambrisa/raw/image.hpp"
#include "ambrisa/raw/source.hpp"
#include "ambrisa/raw/tiff.hpp"
#include "../tiff/tags.hpp"

namespace ambrisa::raw {

RawResult<RawPixels> decode_ifd_image(const Ifd& ifd, const RawSource& source);

}  // namespace ambrisa::raw

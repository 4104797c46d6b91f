// The JPEG segment walk with its EXIF directories.
#include <cstddef>
#include <cstdint>

#include "jfif/jfif.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)ambrisa::raw::parse_jfif({data, size});
  return 0;
}

// TIFF directories, their chains and sub-directories, and the queries over them.
#include <cstddef>
#include <cstdint>

#include "ambrisa/raw/tiff.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace ambrisa::raw;
  auto tiff = parse_tiff({data, size});
  if (!tiff) return 0;
  for (std::uint16_t tag : {273, 324, 271, 50706}) {
    // Both readers run on each directory found, whichever tag led to it, so strip and tile reading
    // can also meet directories lacking their own tags; one holding several listed tags is read
    // repeatedly.
    for (const Ifd* ifd : tiff_find_ifds_with_tag(*tiff, tag)) {
      (void)read_strip_data(*ifd, size);
      (void)read_tile_data(*ifd, size);
      if (const Entry* e = ifd->get(tag)) {
        (void)e->value.as_str();
        (void)e->value.force_f32(0);
        (void)e->value.get_data();
      }
    }
  }
  return 0;
}

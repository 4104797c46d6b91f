// The whole road of a file: dispatch, the decoder's constructor, metadata and
// the raw image.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "ambrisa/raw/decoder.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace ambrisa::raw;
  const RawSource source{std::vector<std::uint8_t>(data, data + size)};
  auto decoder = decode_raw_file(source);
  if (!decoder) return 0;
  (void)(*decoder)->decode_metadata(source, {});
  (void)(*decoder)->decode_raw_image(source, {}, false);
  return 0;
}

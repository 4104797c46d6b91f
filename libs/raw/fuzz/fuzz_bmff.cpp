// The ISO base media walk with its movie box, sample tables and Canon boxes.
#include <cstddef>
#include <cstdint>

#include "bmff/bmff.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace ambrisa::raw;
  auto bmff = read_bmff({data, size});
  if (!bmff) return 0;
  for (const auto& track : bmff->moov.tracks)
    if (track.stbl) (void)stsc_entry_for_sample(track.stbl->stsc, 1);
  return 0;
}

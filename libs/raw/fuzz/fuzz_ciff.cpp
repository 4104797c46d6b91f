// The CIFF heap tree and its record accessors.
#include <cstddef>
#include <cstdint>

#include "ciff/ciff.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace ambrisa::raw;
  auto dir = read_ciff_file({data, size});
  if (!dir) return 0;
  if (const CiffEntry* e = find_ciff_entry(*dir, 2058)) (void)ciff_entry_strings(*e);
  return 0;
}

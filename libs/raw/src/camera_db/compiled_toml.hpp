#pragma once
// Pieces shared by the camera and lens database texts: the reader of
// [[numerator, denominator], ...] lists and the once-per-process load.
#include <cstdint>
#include <expected>
#include <string>
#include <utility>
#include <vector>

#include <toml++/toml.h>

namespace ambrisa::raw {

// Each element must be an array of at least two integers; the first two,
// truncated to 32 bits, are the pair, further elements are ignored.
std::expected<std::vector<std::pair<std::uint32_t, std::uint32_t>>, std::string> read_rational_pairs(
    const toml::array& values);

}  // namespace ambrisa::raw

#include <cstdio>
#include <cstdlib>

namespace ambrisa::raw {

// A database parsed from text compiled into the program. The text is part of
// the build, so a broken one is a defect of the program: loading stops it.
template <class Parsed>
auto compiled_in_database(Parsed parsed, const char* what) {
  if (!parsed) {
    std::fprintf(stderr, "ambrisa raw: the compiled-in %s database is broken: %s\n", what, parsed.error().c_str());
    std::abort();
  }
  return std::move(*parsed);
}

}  // namespace ambrisa::raw

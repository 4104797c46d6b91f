#pragma once

// The one byte range a media answer may carry, read from a Range header.
#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>

namespace ambrisa::commands {

struct ByteSpan {
  std::uint64_t first = 0;
  std::uint64_t last = 0;  // inclusive
};

struct RangeUnsatisfiable {};

// No header, one span of at most `maximum` bytes within `total`, or a range
// that cannot be served (malformed, several ranges, another unit, out of bounds).
using ByteRange = std::variant<std::monostate, ByteSpan, RangeUnsatisfiable>;

ByteRange parse_byte_range(std::optional<std::string_view> header, std::uint64_t total, std::uint64_t maximum);

}  // namespace ambrisa::commands

/*
 * Turns an HTTP Range header into one inclusive span of a file, into an empty result when there is
 * no header, or into RangeUnsatisfiable. A malformed header, a unit other than bytes and a list of
 * ranges all end as unsatisfiable. Each accepted span lies within the total and is at most
 * `maximum` bytes long.
 */
#include "ambrisa/commands/media/byte_range.hpp"

#include <limits>

namespace ambrisa::commands {
namespace {

// An unsigned decimal with an optional leading plus sign.
std::optional<std::uint64_t> parse_position(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so the value never wraps: 1844674407370955161 may take a last
    // digit 5 but not 6.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace

ByteRange parse_byte_range(std::optional<std::string_view> header, std::uint64_t total, std::uint64_t maximum) {
  constexpr std::string_view kPrefix = "bytes=";
  if (!header) return std::monostate{};
  std::string_view value = *header;
  if (maximum == 0 || value.size() <= kPrefix.size() || !value.starts_with(kPrefix)) return RangeUnsatisfiable{};
  value.remove_prefix(kPrefix.size());
  if (value.find(',') != std::string_view::npos || total == 0) return RangeUnsatisfiable{};
  const auto hyphen = value.find('-');
  if (hyphen == std::string_view::npos) return RangeUnsatisfiable{};
  const std::string_view before = value.substr(0, hyphen);
  const std::string_view after = value.substr(hyphen + 1);

  ByteSpan span;
  if (!before.empty()) {
    const auto first = parse_position(before);
    if (!first || *first >= total) return RangeUnsatisfiable{};
    span.first = *first;
    span.last = total - 1;
    if (!after.empty()) {
      const auto last = parse_position(after);
      if (!last) return RangeUnsatisfiable{};
      span.last = std::min(*last, total - 1);
    }
    if (span.last < span.first) return RangeUnsatisfiable{};
  } else {
    const auto suffix = parse_position(after);
    if (!suffix || *suffix == 0) return RangeUnsatisfiable{};
    // A suffix counts from the end: of 1000 bytes, 200 gives 800-999, while 5000 exceeds the file
    // and gives all of it.
    span.first = *suffix > total ? 0 : total - *suffix;
    span.last = total - 1;
  }
  // The cap keeps the start and cuts the end: with maximum 100, 800-999 becomes 800-899. The test
  // guards the sum against wrapping, and maximum - 1 cannot wrap since 0 was refused above.
  const std::uint64_t longest =
      span.first > std::numeric_limits<std::uint64_t>::max() - (maximum - 1) ? std::numeric_limits<std::uint64_t>::max()
                                                                            : span.first + (maximum - 1);
  span.last = std::min(span.last, longest);
  return span;
}

}  // namespace ambrisa::commands

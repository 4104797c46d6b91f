// The small readers of the people-suggestion rebuild: grouping method,
// float and vector texts, and the similarity settings.
#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <limits>

#include "ambrisa/db/catalog/people_suggestions.hpp"
#include "ambrisa/platform/environment.hpp"
#include "ambrisa/platform/utf8.hpp"

namespace ambrisa::db::catalog {
namespace {

constexpr std::string_view kInvalidFloat = "invalid float literal";
constexpr std::string_view kDefaultThreshold = "0.58";

// Lowers just the first argument, so word must be given in lower case. The size test has to come
// first, because std::equal would otherwise read past the end of a shorter word.
bool equals_ignoring_case(std::string_view text, std::string_view word) {
  return text.size() == word.size() && std::equal(text.begin(), text.end(), word.begin(), [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) == b;
         });
}

}  // namespace

// An absent method and both accepted spellings give the same "ambrisa", so callers deal with one
// value. The match is exact: "AMBRISA" is an error.
std::expected<std::string, std::string> parse_people_grouping_method(const std::optional<std::string>& method) {
  if (!method || *method == "ambrisa" || *method == "tev") return std::string("ambrisa");
  return std::unexpected(std::string("Ambrisa supports one People grouping method: ambrisa"));
}

// Takes the whole text or fails; surrounding spaces are not skipped, so callers trim first.
// "-1.5e2" sets negative, parses "1.5e2" as 150 and returns -150.
std::expected<float, std::string> parse_float_text(std::string_view text) {
  bool negative = false;
  // The sign is taken off by hand because std::from_chars does not accept a leading plus.
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (equals_ignoring_case(text, "inf") || equals_ignoring_case(text, "infinity")) {
    return negative ? -std::numeric_limits<float>::infinity() : std::numeric_limits<float>::infinity();
  }
  if (equals_ignoring_case(text, "nan")) return std::numeric_limits<float>::quiet_NaN();
  // Only digits, one point, and an exponent reach the number parser, so its
  // own extensions (hexadecimal, "nan(...)") are not accepted.
  const bool plain = !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return std::isdigit(static_cast<unsigned char>(c)) || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-';
  });
  // The character test lets signs through for the exponent's sake, so the first character is
  // checked again: "+-5" and "e5" end here.
  if (!plain || !(std::isdigit(static_cast<unsigned char>(text.front())) || text.front() == '.')) {
    return std::unexpected(std::string(kInvalidFloat));
  }
  double value = 0.0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Requires the parser to reach the end, which rejects "1-2" and "1e". An out-of-range result
  // passes on, since it is still a well-formed number.
  if (end != text.data() + text.size() || (error != std::errc() && error != std::errc::result_out_of_range)) {
    return std::unexpected(std::string(kInvalidFloat));
  }
  if (error == std::errc::result_out_of_range) {
    // Too large becomes infinite, too small becomes zero, as a float literal does.
    const bool large = std::any_of(text.begin(), text.end(), [](char c) { return c == 'e' || c == 'E'; }) &&
                       text.find("e-") == std::string_view::npos && text.find("E-") == std::string_view::npos;
    value = large ? std::numeric_limits<double>::infinity() : 0.0;
  }
  // Tested before the cast, as converting a double beyond float's range is undefined. "1e39" fits
  // a double but becomes infinity here.
  const auto result = std::abs(value) > std::numeric_limits<float>::max() ? std::numeric_limits<float>::infinity()
                                                                          : static_cast<float>(value);
  return negative ? -result : result;
}

// Strips runs of brackets at both ends, then splits at commas: "[0.5, 1]" gives 0.5 and 1. Blank
// pieces are skipped, so "[]" gives an empty vector, and one bad piece fails the whole text.
std::expected<std::vector<float>, std::string> parse_vector_text(std::string_view text) {
  while (!text.empty() && (text.front() == '[' || text.front() == ']')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == '[' || text.back() == ']')) text.remove_suffix(1);
  std::vector<float> values;
  while (true) {
    const std::size_t comma = text.find(',');
    const std::string piece = std::string(platform::trim_unicode_whitespace(text.substr(0, comma)));
    if (!piece.empty()) {
      auto value = parse_float_text(piece);
      if (!value) return std::unexpected(std::move(value.error()));
      values.push_back(*value);
    }
    // Has to precede the advance: npos + 1 wraps to 0, which would remove nothing and repeat the
    // last piece forever.
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return values;
}

// An unset variable falls back to the default text, which goes through the same parser as a
// configured one. The error names the variable so the bad setting can be found.
std::expected<float, std::string> read_face_similarity_threshold(std::string_view variable) {
  const std::string text = ambrisa::platform::env_unicode(variable).value_or(std::string(kDefaultThreshold));
  auto value = parse_float_text(text);
  if (!value) return std::unexpected(std::string(variable) + " is invalid: " + value.error());
  return *value;
}

}  // namespace ambrisa::db::catalog

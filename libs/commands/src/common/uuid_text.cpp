/*
 * Parses UUID text in plain, hyphenated, braced or urn form and explains a rejection in words.
 * parse_uuid_text looks past the wrapper, checks the body itself so that it can name the fault,
 * and then hands the unmodified text to the platform parser for the value. Positions in the
 * messages count bytes of the text as given, wrapper included.
 */
#include "ambrisa/commands/uuid_text.hpp"

#include <array>
#include <vector>

namespace ambrisa::commands {
namespace {

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The whole UTF-8 character that starts at `at` (one byte when it is not valid).
std::string character_at(std::string_view text, std::size_t at) {
  const auto lead = static_cast<unsigned char>(text[at]);
  // The high bits of the lead byte give the length: 0xC3 shifted right by 5 is 0x6, so 2 bytes. A
  // stray continuation byte such as 0x80 matches no pattern and counts as 1.
  std::size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 1;
  if (at + length > text.size()) length = 1;
  return std::string(text.substr(at, length));
}

std::string invalid_character(std::string_view text, std::size_t at) {
  return "invalid character: found `" + character_at(text, at) + "` at " + std::to_string(at);
}

}  // namespace

std::expected<ambrisa::platform::Uuid, std::string> parse_uuid_text(std::string_view text) {
  constexpr std::string_view kUrn = "urn:uuid:";
  std::string_view body = text;
  std::size_t offset = 0;
  if (body.starts_with(kUrn)) {
    body.remove_prefix(kUrn.size());
    offset = kUrn.size();
  } else if (body.size() >= 2 && body.front() == '{' && body.back() == '}') {
    body = body.substr(1, body.size() - 2);
    offset = 1;
  }
  if (body.find('-') == std::string_view::npos) {
    // Braces and the urn prefix only ever hold the hyphenated form.
    if (offset != 0 || body.size() != 32) return std::unexpected("invalid length: found " + std::to_string(text.size()));
    for (std::size_t i = 0; i < body.size(); ++i) {
      if (!is_hex(body[i])) return std::unexpected(invalid_character(text, i));
    }
  } else {
    constexpr std::array<std::size_t, 5> kGroups{8, 4, 4, 4, 12};
    std::vector<std::string_view> groups;
    std::size_t start = 0;
    while (true) {
      const std::size_t dash = body.find('-', start);
      // Two hyphens in a row give an empty group, which counts towards the total and fails later
      // on its length.
      groups.push_back(body.substr(start, dash == std::string_view::npos ? dash : dash - start));
      if (dash == std::string_view::npos) break;
      start = dash + 1;
    }
    if (groups.size() != kGroups.size()) {
      return std::unexpected("invalid group count: expected 5, found " + std::to_string(groups.size()));
    }
    // In "{1234567g-..." the g is reported at 8, because the opening brace takes position 0.
    std::size_t at = offset;
    for (std::size_t g = 0; g < groups.size(); ++g) {
      // Characters are checked before the group's length, so a bad character in a group that is
      // also too short is what gets reported.
      for (std::size_t i = 0; i < groups[g].size(); ++i) {
        if (!is_hex(groups[g][i])) return std::unexpected(invalid_character(text, at + i));
      }
      if (groups[g].size() != kGroups[g]) {
        return std::unexpected("invalid group length in group " + std::to_string(g) + ": expected " +
                               std::to_string(kGroups[g]) + ", found " + std::to_string(groups[g].size()));
      }
      // The extra 1 steps over the hyphen.
      at += groups[g].size() + 1;
    }
  }
  // The text is well formed now; the platform reader takes every accepted form.
  auto parsed = ambrisa::platform::Uuid::parse(text);
  if (!parsed) return std::unexpected("invalid length: found " + std::to_string(text.size()));
  return *parsed;
}

}  // namespace ambrisa::commands

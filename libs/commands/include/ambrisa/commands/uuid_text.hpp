#pragma once

// The desktop's reading of identifier arguments: UUID text in one of four
// forms (32 hexadecimal digits, hyphenated 8-4-4-4-12, the hyphenated form in
// braces, or behind "urn:uuid:"), hexadecimal digits in either case. A text
// that is not one fails with a message that names the fault:
//   "invalid character: found `{}` at {}" (the character, its byte position from 0),
//   "invalid length: found {}",
//   "invalid group count: expected 5, found {}",
//   "invalid group length in group {}: expected {}, found {}" (groups from 0).
#include <expected>
#include <string>
#include <string_view>

#include "ambrisa/platform/uuid.hpp"

namespace ambrisa::commands {

std::expected<ambrisa::platform::Uuid, std::string> parse_uuid_text(std::string_view text);

}  // namespace ambrisa::commands

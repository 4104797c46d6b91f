/*
 * Parses, generates and prints 16-byte UUIDs. Uuid::parse chooses the accepted form by length and
 * wrapper, then hands the bare digits to parse_digits, which does no bounds checks and relies on
 * that choice. to_string writes the lower-case hyphenated form, which parse reads back.
 */
#include "ambrisa/platform/uuid.hpp"

#include <random>

namespace ambrisa::platform {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads 32 hexadecimal digits, skipping hyphens only at the hyphenated positions.
std::expected<Uuid, std::string> parse_digits(std::string_view text, bool hyphenated) {
  std::array<std::uint8_t, 16> bytes{};
  std::size_t pos = 0;
  for (std::size_t i = 0; i < 16; ++i) {
    // The groups hold 4, 2, 2, 2 and 6 bytes, so a hyphen comes before bytes 4, 6, 8 and 10. The
    // text must have exactly 36 characters here, or 32 without hyphens.
    if (hyphenated && (i == 4 || i == 6 || i == 8 || i == 10)) {
      if (text[pos] != '-') {
        return std::unexpected("invalid group separator at position " + std::to_string(pos + 1));
      }
      ++pos;
    }
    const int hi = hex_value(text[pos]);
    const int lo = hex_value(text[pos + 1]);
    if (hi < 0 || lo < 0) {
      const std::size_t bad = hi < 0 ? pos : pos + 1;
      return std::unexpected("invalid character `" + std::string(1, text[bad]) + "` at position " +
                             std::to_string(bad + 1));
    }
    bytes[i] = static_cast<std::uint8_t>(hi * 16 + lo);
    pos += 2;
  }
  return Uuid(bytes);
}

}  // namespace

std::expected<Uuid, std::string> Uuid::parse(std::string_view text) {
  constexpr std::string_view urn = "urn:uuid:";
  if (text.size() == 32) return parse_digits(text, false);
  if (text.size() == 36) return parse_digits(text, true);
  // The wrapper is cut off first, so positions in error messages count from the first digit, not
  // from the brace or the prefix.
  if (text.size() == 38 && text.front() == '{' && text.back() == '}') return parse_digits(text.substr(1, 36), true);
  if (text.size() == 45 && text.starts_with(urn)) return parse_digits(text.substr(urn.size()), true);
  return std::unexpected("invalid length: expected 32 hexadecimal digits or a hyphenated UUID, found " +
                         std::to_string(text.size()) + " characters");
}

Uuid Uuid::random_v4() {
  // std::random_device reads the kernel's random source on this platform.
  static thread_local std::random_device device;
  std::array<std::uint8_t, 16> bytes{};
  for (std::size_t i = 0; i < 16; i += 4) {
    const auto word = device();
    for (std::size_t j = 0; j < 4; ++j) bytes[i + j] = static_cast<std::uint8_t>(word >> (8 * j));
  }
  // Sets version 4 in the high half of byte 6 and the variant bits 10 at the top of byte 8: 0xFF
  // would become 0x4F and 0xBF respectively. The other 122 bits stay random.
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0f) | 0x40);
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3f) | 0x80);
  return Uuid(bytes);
}

std::string Uuid::to_string() const {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(digits[bytes_[i] >> 4]);
    out.push_back(digits[bytes_[i] & 0x0f]);
  }
  return out;
}

}  // namespace ambrisa::platform

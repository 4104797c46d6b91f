#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace ambrisa::platform {

// A UUID as its 16 bytes. Catalog identifiers are random (version 4) UUIDs.
class Uuid {
 public:
  constexpr Uuid() = default;
  constexpr explicit Uuid(const std::array<std::uint8_t, 16>& bytes) : bytes_(bytes) {}

  // Accepts the four usual text forms: 36 characters hyphenated 8-4-4-4-12,
  // 32 hexadecimal digits, the hyphenated form in braces, and the hyphenated
  // form behind "urn:uuid:"; hexadecimal digits in either case. The error
  // text says what is wrong with the input.
  static std::expected<Uuid, std::string> parse(std::string_view text);

  // A new random (version 4) UUID from the operating system's random source.
  static Uuid random_v4();

  // The 36-character hyphenated form in lower case.
  std::string to_string() const;

  constexpr const std::array<std::uint8_t, 16>& bytes() const { return bytes_; }
  constexpr bool is_nil() const {
    for (auto b : bytes_) {
      if (b != 0) return false;
    }
    return true;
  }

  friend constexpr auto operator<=>(const Uuid&, const Uuid&) = default;

 private:
  std::array<std::uint8_t, 16> bytes_{};
};

}  // namespace ambrisa::platform

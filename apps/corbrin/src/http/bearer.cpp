/*
 * Decides whether a request carries the expected bearer token. The first authorization header is
 * checked for allowed bytes, prefix and exact length, and only then does the token part reach the
 * comparison, which looks at every byte.
 */
#include "http/bearer.hpp"

namespace corbrin {

bool equal_constant_time(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // volatile makes each read and write of the running value take place, so the loop cannot be cut
  // short after a difference.
  volatile unsigned char accumulated = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    accumulated = accumulated | static_cast<unsigned char>(a[i] ^ b[i]);
  }
  return accumulated == 0;
}

bool bearer_matches(std::optional<std::string_view> authorization, std::string_view expected_token) {
  constexpr std::string_view scheme = "Bearer ";
  if (!authorization) return false;
  const std::string_view value = *authorization;
  for (const char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if (!(byte == '\t' || (byte >= 0x20 && byte <= 0x7e))) return false;
  }
  if (value.size() < scheme.size() || !value.starts_with(scheme)) return false;
  if (value.size() != scheme.size() + expected_token.size()) return false;
  return equal_constant_time(value.substr(scheme.size()), expected_token);
}

bool request_has_bearer(const HeaderList& headers, std::string_view expected_token) {
  return bearer_matches(find_header(headers, "authorization"), expected_token);
}

}  // namespace corbrin

/*
 * Decides whether a configured VLM endpoint and a VLM reply are acceptable, without any network
 * traffic. The endpoint text is split into scheme, credentials and host, and the config check
 * accepts only http or https on a loopback host with no credentials before it looks at the numeric
 * bounds. The response check measures the caption and tags against bounds from the same config.
 * Parsing signals failure with an empty optional, while both validators return an error with a
 * fixed message. Nothing is kept between calls.
 */
#include "ambrisa/ml/vlm_checks.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cctype>

#include "ambrisa/platform/utf8.hpp"

namespace ambrisa::ml {
namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  // The lambda takes unsigned char because std::tolower is undefined for negative values, which a
  // plain char can hold for bytes above 0x7F.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

bool special(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp";
}

// Counts UTF-8 code points by skipping continuation bytes (10xxxxxx), so "é", stored as C3 A9,
// counts as 1 and not 2.
std::size_t characters(std::string_view text) {
  return static_cast<std::size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xc0) != 0x80; }));
}

bool blank(std::string_view text) { return platform::trim_unicode_whitespace(text).empty(); }

// A port: digits only, at most 65535 (empty is the scheme's default).
bool valid_port(std::string_view port) {
  // The length test keeps std::stoul from overflowing: at most five digits reach it, so 99999 is
  // parsed and then refused by the comparison. An empty port passes all_of and must be tested
  // apart, because std::stoul throws on an empty string.
  if (port.size() > 5 || !std::all_of(port.begin(), port.end(), [](unsigned char c) { return std::isdigit(c); })) {
    return false;
  }
  return port.empty() || std::stoul(std::string(port)) <= 65535;
}

}  // namespace

std::optional<VlmEndpointUrl> parse_vlm_endpoint(std::string_view text) {
  // Surrounding C0 controls and spaces are not part of a URL.
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);
  const std::size_t colon = text.find(':');
  // Empty text has no colon, so the first test also guards the read of text[0].
  if (colon == std::string_view::npos || colon == 0 || !std::isalpha(static_cast<unsigned char>(text[0]))) {
    return std::nullopt;
  }
  const std::string_view scheme = text.substr(0, colon);
  if (!std::all_of(scheme.begin(), scheme.end(),
                   [](unsigned char c) { return std::isalnum(c) || c == '+' || c == '-' || c == '.'; })) {
    return std::nullopt;
  }
  VlmEndpointUrl url{lower(scheme), {}, std::nullopt, std::nullopt};
  std::string_view rest = text.substr(colon + 1);
  if (!special(url.scheme)) {
    if (!rest.starts_with("//")) return url;  // an opaque URL has no host
  } else {
    // Special schemes ignore the slashes (either kind) before the authority.
    while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
    if (rest.empty()) return std::nullopt;
  }
  // Only non-special schemes still have slashes here; the loop above removed them for the special
  // ones.
  if (rest.starts_with("//")) rest.remove_prefix(2);
  const std::size_t end = rest.find_first_of(special(url.scheme) ? "/?#\\" : "/?#");
  std::string_view authority = rest.substr(0, end);
  // The last '@' ends the credentials, so "a@b@localhost" gives the username "a@b" and the host
  // "localhost".
  const std::size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    const std::string_view info = authority.substr(0, at);
    const std::size_t split = info.find(':');
    url.username = std::string(info.substr(0, split));
    // A password that is present but empty differs from none: ":@" sets it to "", and
    // validate_vlm_config refuses on its presence alone.
    if (split != std::string_view::npos) url.password = std::string(info.substr(split + 1));
    authority.remove_prefix(at + 1);
  }
  std::string_view host = authority;
  std::string_view port;
  // An IPv6 literal holds colons itself, so the port is looked for only after the bracket:
  // "[::1]:8080" gives the host "[::1]", brackets kept, and the port "8080".
  if (host.starts_with('[')) {
    const std::size_t close = host.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    port = host.substr(close + 1);
    host = host.substr(0, close + 1);
    if (!port.empty() && !port.starts_with(':')) return std::nullopt;
    if (!port.empty()) port.remove_prefix(1);
    std::array<unsigned char, 16> bytes{};
    const std::string inner(host.substr(1, host.size() - 2));
    if (inet_pton(AF_INET6, inner.c_str(), bytes.data()) != 1) return std::nullopt;
  } else {
    // Without brackets the last colon starts the port. A bare "::1" thus becomes host ":" and port
    // "1", and the forbidden-character test below refuses it.
    const std::size_t split = host.rfind(':');
    if (split != std::string_view::npos) {
      port = host.substr(split + 1);
      host = host.substr(0, split);
    }
  }
  // The port is checked but not part of the result.
  if (!valid_port(port)) return std::nullopt;
  if (host.empty()) {
    if (special(url.scheme)) return std::nullopt;
    return url;
  }
  // Characters a host may never hold.
  if (host.find_first_of(" #%/:<>?@[\\]^|") != std::string_view::npos && !host.starts_with('[')) return std::nullopt;
  url.host = lower(host);
  return url;
}

bool is_loopback_host(const std::optional<std::string>& host) {
  if (!host) return false;
  if (*host == "localhost") return true;
  std::string text = *host;
  if (text.starts_with('[')) text.erase(0, 1);
  if (text.ends_with(']')) text.pop_back();
  std::array<unsigned char, 16> bytes{};
  if (inet_pton(AF_INET, text.c_str(), bytes.data()) == 1) return bytes[0] == 127;
  if (inet_pton(AF_INET6, text.c_str(), bytes.data()) == 1) {
    static constexpr std::array<unsigned char, 16> kLoopback{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return bytes == kLoopback;
  }
  return false;
}

std::expected<void, MlError> validate_vlm_config(const VlmConfig& config) {
  if (!config.endpoint) {
    return std::unexpected(MlError::message("VLM network access is disabled; configure a local loopback endpoint"));
  }
  const auto url = parse_vlm_endpoint(*config.endpoint);
  if (!url) return std::unexpected(MlError::message("invalid VLM endpoint"));
  if ((url->scheme != "http" && url->scheme != "https") || !url->username.empty() || url->password ||
      !is_loopback_host(url->host)) {
    return std::unexpected(MlError::message("VLM endpoint must be a local loopback HTTP(S) URL"));
  }
  if (config.request_timeout.count() == 0 || config.max_image_bytes == 0 || config.max_response_bytes == 0 ||
      config.max_caption_chars == 0 || config.max_tags == 0 || config.max_tag_chars == 0) {
    return std::unexpected(MlError::message("VLM bounds must be non-zero"));
  }
  return {};
}

std::expected<void, MlError> validate_vlm_response(const VlmResponse& response, const VlmConfig& config) {
  // Every breach gives the same message, so a caller cannot tell which rule failed.
  const auto refused = [] {
    return std::unexpected(MlError::message("VLM response violates the caption/tag/structured-output contract"));
  };
  if (blank(response.caption) || characters(response.caption) > config.max_caption_chars) return refused();
  if (response.tags.size() > config.max_tags) return refused();
  for (const auto& tag : response.tags) {
    if (blank(tag) || characters(tag) > config.max_tag_chars) return refused();
  }
  if (!response.structured.is_object()) return refused();
  return {};
}

}  // namespace ambrisa::ml

/*
 * Puts pairing data into text form and reads the direct-connection settings from the environment.
 * An offer or a peer configuration becomes JSON; the pairing URI carries its values as
 * form-encoded query parameters, with the peer configuration packed in as base64url of its JSON.
 * The environment is read through a lookup function, all or nothing: one missing or invalid
 * variable means no configuration. The functions share no state and can be called in any order.
 */
#include "ambrisa/sync/pairing_offer.hpp"

#include <array>
#include <charconv>

#include "ambrisa/platform/base64url.hpp"
#include "ambrisa/platform/environment.hpp"
#include "ambrisa/platform/utf8.hpp"

namespace ambrisa::sync {
namespace {

// The ASCII bytes that form encoding leaves alone. "~" is not among them, so it becomes "%7E".
bool kept_as_is(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
         c == '.' || c == '_';
}

// Accepts decimal digits only, up to 65535. "65536" overflows the 16-bit type, "-1" and " 80" fail
// at the first character, and "80a" stops before the end of the text. Zero passes.
std::optional<std::uint16_t> port_number(const std::string& text) {
  std::uint16_t port = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return port;
}

// Characters of valid UTF-8 text: the bytes that start one.
std::size_t character_count(std::string_view text) {
  std::size_t count = 0;
  // Continuation bytes have the form 10xxxxxx. In "\xC3\xA9" the first byte masks to 0xC0 and
  // counts, the second masks to 0x80 and does not, which makes one character.
  for (const char c : text) count += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
  return count;
}

}  // namespace

std::string write_pairing_offer(const MobilePairingOffer& offer) { return json::write_text(offer); }

std::string write_direct_peer_config(const DirectPeerConfig& config) { return json::write_text(config); }

std::string form_urlencode(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size());
  for (const char c : value) {
    // Where char is signed, a byte above 0x7F would be negative and the shift below would index
    // before the table.
    const auto byte = static_cast<unsigned char>(c);
    if (kept_as_is(byte)) {
      out.push_back(c);
    } else if (byte == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      // High half first: 0xC3 gives kHex[12] and kHex[3], so "%C3".
      out.push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 15]);
    }
  }
  return out;
}

std::string pairing_uri(std::string_view endpoint, const platform::Uuid& pairing_session_id,
                        std::string_view spki_sha256, std::string_view one_time_secret,
                        const std::optional<DirectPeerConfig>& direct_config) {
  std::string uri = "ambrisa-sync://pair?v=1";
  // Only the value is encoded, so names must be plain text that needs no escaping.
  const auto append = [&uri](std::string_view name, std::string_view value) {
    uri += '&';
    uri += name;
    uri += '=';
    uri += form_urlencode(value);
  };
  append("endpoint", endpoint);
  append("pairingSessionId", pairing_session_id.to_string());
  append("spkiSha256", spki_sha256);
  append("oneTimeSecret", one_time_secret);
  // As base64url the JSON's quotes and braces don't each grow into a percent escape. Without a
  // configuration the parameter is left out altogether.
  if (direct_config) append("directConfig", platform::base64url_encode(write_direct_peer_config(*direct_config)));
  return uri;
}

std::optional<DirectPeerConfig> direct_config_from(const EnvironmentLookup& lookup) {
  // The order matters: the code below picks the values by their position in this list.
  static constexpr std::array<std::string_view, 8> kNames = {
      "AMBRISA_DIRECT_NODE_ID",      "AMBRISA_DIRECT_PEER_ID",     "AMBRISA_DIRECT_NETWORK_SECRET",
      "AMBRISA_DIRECT_VIRTUAL_IPV4", "AMBRISA_DIRECT_TARGET_IPV4", "AMBRISA_DIRECT_TARGET_PORT",
      "AMBRISA_DIRECT_LOOPBACK_PORT", "AMBRISA_DIRECT_EXTERNAL_NODE"};
  std::array<std::string, 8> values;
  for (std::size_t i = 0; i < kNames.size(); ++i) {
    auto value = lookup(kNames[i]);
    // A variable set to an empty text counts as not set.
    if (!value || value->empty()) return std::nullopt;
    values[i] = std::move(*value);
  }
  const auto target_port = port_number(values[5]);
  const auto loopback_port = port_number(values[6]);
  // Trimmed before the emptiness check, so a value of blanks alone is refused. The other values
  // are used exactly as given.
  std::string external_node(platform::trim_unicode_whitespace(values[7]));
  // The secret needs at least 32 characters, counted as characters and not as bytes.
  if (!target_port || !loopback_port || character_count(values[2]) < 32 || external_node.empty()) return std::nullopt;
  // Fields not assigned below keep the defaults of DirectPeerConfig.
  DirectPeerConfig config;
  config.node_id = std::move(values[0]);
  config.peer_id = std::move(values[1]);
  config.network_secret = std::move(values[2]);
  config.virtual_ipv4 = std::move(values[3]);
  config.target_ipv4 = std::move(values[4]);
  config.target_port = *target_port;
  config.loopback_port = *loopback_port;
  config.external_node = std::move(external_node);
  return config;
}

std::optional<DirectPeerConfig> direct_config_from_env() {
  return direct_config_from([](std::string_view name) { return platform::env_unicode(name); });
}

}  // namespace ambrisa::sync

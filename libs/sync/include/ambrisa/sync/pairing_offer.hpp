#pragma once

// The pairing offer a phone scans as a QR code, with the direct-connection
// settings it may carry, their JSON forms and the "ambrisa-sync://pair" URI.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ambrisa/db/value.hpp"
#include "ambrisa/json/json.hpp"
#include "ambrisa/platform/uuid.hpp"

namespace ambrisa::sync {

// How a phone reaches the host through the peer-to-peer network instead of
// the local network.
struct DirectPeerConfig {
  std::string node_id;
  std::string peer_id;
  std::string network_secret;  // the phone needs it to join the network
  std::string virtual_ipv4;
  std::string target_ipv4;
  std::uint16_t target_port = 0;
  std::uint16_t loopback_port = 0;
  bool p2p_only = true;
  std::string relay_mode = "disabled";
  bool relay_data = false;
  std::vector<std::string> relay_network_whitelist;
  std::string external_node;

  bool operator==(const DirectPeerConfig&) const = default;
};

struct MobilePairingOffer {
  platform::Uuid pairing_session_id;
  std::string endpoint;
  std::string spki_sha256;      // 43 characters of URL-safe base64
  std::string one_time_secret;  // 43 characters of URL-safe base64
  std::optional<db::Timestamp> expires_at;  // none for QR offers
  std::string qr_uri;
  std::optional<DirectPeerConfig> direct_config;

  bool operator==(const MobilePairingOffer&) const = default;
};

inline const auto& describe(json::Tag<DirectPeerConfig>) {
  using R = DirectPeerConfig;
  static const auto d = json::record<R>(
      "DirectPeerConfig", json::lenient, json::field("nodeId", &R::node_id), json::field("peerId", &R::peer_id),
      json::field("networkSecret", &R::network_secret), json::field("virtualIpv4", &R::virtual_ipv4),
      json::field("targetIpv4", &R::target_ipv4), json::field("targetPort", &R::target_port),
      json::field("loopbackPort", &R::loopback_port), json::field("p2pOnly", &R::p2p_only),
      json::field("relayMode", &R::relay_mode), json::field("relayData", &R::relay_data),
      json::field("relayNetworkWhitelist", &R::relay_network_whitelist),
      json::field("externalNode", &R::external_node));
  return d;
}

inline const auto& describe(json::Tag<MobilePairingOffer>) {
  using R = MobilePairingOffer;
  static const auto d = json::record<R>(
      "MobilePairingOffer", json::lenient, json::field("pairingSessionId", &R::pairing_session_id),
      json::field("endpoint", &R::endpoint), json::field("spkiSha256", &R::spki_sha256),
      json::field("oneTimeSecret", &R::one_time_secret), json::field("expiresAt", &R::expires_at),
      json::field("qrUri", &R::qr_uri), json::field("directConfig", &R::direct_config));
  return d;
}

// Compact JSON text with the keys in declared order (the IPC reply).
std::string write_pairing_offer(const MobilePairingOffer& offer);
std::string write_direct_peer_config(const DirectPeerConfig& config);

// A value as an application/x-www-form-urlencoded query writes it: ASCII
// letters and digits and "*-._" kept, a space as "+", every other byte as
// "%" and two upper-case hexadecimal digits.
std::string form_urlencode(std::string_view value);

// "ambrisa-sync://pair?v=1&endpoint=...&pairingSessionId=...&spkiSha256=...
// &oneTimeSecret=..." and, with a configuration, "&directConfig=" and its
// compact JSON in URL-safe base64.
std::string pairing_uri(std::string_view endpoint, const platform::Uuid& pairing_session_id,
                        std::string_view spki_sha256, std::string_view one_time_secret,
                        const std::optional<DirectPeerConfig>& direct_config);

// The configuration that AMBRISA_DIRECT_NODE_ID, _PEER_ID, _NETWORK_SECRET,
// _VIRTUAL_IPV4, _TARGET_IPV4, _TARGET_PORT, _LOOPBACK_PORT and
// _EXTERNAL_NODE describe: only when all eight are set and not empty, both
// ports are 16-bit decimal numbers and the secret has at least 32
// characters; none otherwise. `lookup` reads one variable.
using EnvironmentLookup = std::function<std::optional<std::string>(std::string_view)>;
std::optional<DirectPeerConfig> direct_config_from(const EnvironmentLookup& lookup);
std::optional<DirectPeerConfig> direct_config_from_env();

}  // namespace ambrisa::sync

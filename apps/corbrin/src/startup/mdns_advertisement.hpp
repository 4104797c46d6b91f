#pragma once

// The command API's announcement on the local network: one DNS-SD service
// "_ambrisa-api._tcp.local." naming the space, the transport, the scheme and
// the optional key pin, so that a desktop finds the server without its address.

#include <cstdint>
#include <memory>
#include <optional>

#include "ambrisa/platform/dns_sd.hpp"
#include "ambrisa/platform/uuid.hpp"
#include "startup/server_config.hpp"

namespace corbrin {

inline constexpr const char* kApiServiceType = "_ambrisa-api._tcp.local.";

// The service that would be announced, or none when AMBRISA_API_ADVERTISE_MDNS
// is exactly "0". Reads AMBRISA_API_TLS_STORAGE_ROOT (set: scheme "https")
// and AMBRISA_API_TLS_SPKI_SHA256 (non-empty: the pin).
std::optional<ambrisa::platform::dns_sd::ServiceDescription> api_service_description(
    const ambrisa::platform::Uuid& space, std::uint16_t port, const EnvLookup& env);

// Starts a responder and registers the service; none (and no log line) when
// disabled or when anything fails. The announcement lasts while the handle lives.
std::unique_ptr<ambrisa::platform::dns_sd::Responder> advertise_mdns(
    const ambrisa::platform::Uuid& space, std::uint16_t port, const EnvLookup& env,
    std::uint16_t mdns_port = ambrisa::platform::dns_sd::kMdnsPort);

}  // namespace corbrin

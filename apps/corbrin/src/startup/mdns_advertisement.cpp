/*
 * Describes the API as a DNS-SD service from the space id, port and environment, then registers it
 * with a responder. The caller owns the returned responder; a null pointer means that nothing is
 * advertised.
 */
#include "startup/mdns_advertisement.hpp"

#include <string>

namespace corbrin {

namespace dns_sd = ambrisa::platform::dns_sd;

std::optional<dns_sd::ServiceDescription> api_service_description(const ambrisa::platform::Uuid& space,
                                                                  std::uint16_t port, const EnvLookup& env) {
  // Only the exact value "0" turns advertising off; an unset variable leaves it on.
  if (env("AMBRISA_API_ADVERTISE_MDNS") == std::optional<std::string>("0")) return std::nullopt;
  const std::string hyphenated = space.to_string();
  // Without hyphens, an id starting 12345678-9abc gives the instance suffix 12345678 and the host
  // suffix 123456789abc.
  std::string compact;
  for (char c : hyphenated)
    if (c != '-') compact.push_back(c);
  dns_sd::ServiceDescription service;
  service.type = kApiServiceType;
  service.instance = "Ambrisa API " + compact.substr(0, 8);
  service.host = "ambrisa-api-" + compact.substr(0, 12) + ".local.";
  service.port = port;
  service.txt = {{"backendId", hyphenated},
                 {"transport", "result-command-api.v1"},
                 {"scheme", env("AMBRISA_API_TLS_STORAGE_ROOT") ? "https" : "http"}};
  if (auto pin = env("AMBRISA_API_TLS_SPKI_SHA256"); pin && !pin->empty()) service.txt.emplace_back("spkiSha256", *pin);
  return service;
}

std::unique_ptr<dns_sd::Responder> advertise_mdns(const ambrisa::platform::Uuid& space, std::uint16_t port,
                                                  const EnvLookup& env, std::uint16_t mdns_port) {
  auto service = api_service_description(space, port, env);
  if (!service) return nullptr;
  auto responder = dns_sd::Responder::start(mdns_port);
  if (!responder) return nullptr;
  // On a failed registration the responder is destroyed on return.
  if (!(*responder)->register_service(std::move(*service))) return nullptr;
  return std::move(*responder);
}

}  // namespace corbrin

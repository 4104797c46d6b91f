/*
 * Browses the local network by DNS service discovery for a bounded time and returns the back ends
 * it found as the text of a JSON array. The browser comes from a start function passed in by the
 * caller; mdns_browser_start() supplies the real one.
 */
#include "ambrisa/desktop/shell/backend_discovery.hpp"

#include <algorithm>
#include <map>

#include <nlohmann/json.hpp>

namespace ambrisa::desktop::shell {

namespace dns_sd = platform::dns_sd;

std::chrono::milliseconds discovery_browse_time(std::optional<std::uint64_t> timeout_ms) {
  if (!timeout_ms) return std::chrono::milliseconds(1500);
  // A given time is held between 250 and 5000 ms: 0 becomes 250 and 60000 becomes 5000. The 1500
  // ms above apply when no time is given.
  return std::chrono::milliseconds(std::clamp<std::uint64_t>(*timeout_ms, 250, 5000));
}

BrowserStart mdns_browser_start() {
  return [](const std::string& type) { return dns_sd::Browser::start(type); };
}

std::expected<std::string, std::string> discover_ambrisa_backends(std::optional<std::uint64_t> timeout_ms,
                                                                  const BrowserStart& start) {
  auto browser = start(kBackendServiceType);
  if (!browser) return std::unexpected(browser.error());
  // One fixed deadline covers the whole loop, so a steady stream of answers cannot prolong the
  // search.
  const auto deadline = std::chrono::steady_clock::now() + discovery_browse_time(timeout_ms);
  // Keyed by backendId: a later answer for the same back end replaces the earlier one.
  std::map<std::string, nlohmann::ordered_json> found;
  while (auto service = (*browser)->next(deadline)) {
    auto backend_id = dns_sd::txt_value(service->txt, "backendId");
    // An answer without an identifier has no key in the map, and one without an IPv4 address gives
    // no endpoint; both are passed over.
    if (!backend_id || service->ipv4.empty()) continue;
    const auto& a = service->ipv4.front();
    const std::string address = std::to_string(a[0]) + "." + std::to_string(a[1]) + "." + std::to_string(a[2]) +
                                "." + std::to_string(a[3]);
    const std::string scheme = dns_sd::txt_value(service->txt, "scheme").value_or("http");
    auto pin = dns_sd::txt_value(service->txt, "spkiSha256");
    nlohmann::ordered_json entry;
    entry["backendId"] = *backend_id;
    entry["serviceName"] = service->full_name;
    entry["endpoint"] = scheme + "://" + address + ":" + std::to_string(service->port);
    // The key is written even without a pin, as JSON null, so each entry has the same fields.
    entry["spkiSha256"] = pin ? nlohmann::ordered_json(*pin) : nlohmann::ordered_json(nullptr);
    found[*backend_id] = std::move(entry);
  }
  browser->reset();
  auto reply = nlohmann::ordered_json::array();
  // The map hands the entries out sorted by backendId, whatever order the answers came in. With
  // nothing found the reply is "[]".
  for (auto& [id, entry] : found) reply.push_back(std::move(entry));
  return reply.dump();
}

}  // namespace ambrisa::desktop::shell

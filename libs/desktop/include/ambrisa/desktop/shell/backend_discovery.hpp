#pragma once

// Finding servers on the local network before a remote profile is saved: a
// bounded browse for "_ambrisa-api._tcp.local." whose answers become one
// entry per back end (backendId, serviceName, endpoint, spkiSha256), sorted
// by backendId.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "ambrisa/platform/dns_sd.hpp"

namespace ambrisa::desktop::shell {

inline constexpr const char* kBackendServiceType = "_ambrisa-api._tcp.local.";

// `timeoutMs` clamped to 250..5000 ms; 1500 ms when absent.
std::chrono::milliseconds discovery_browse_time(std::optional<std::uint64_t> timeout_ms);

// Starts a browse for a service type (the real one speaks mDNS).
using BrowserStart =
    std::function<std::expected<std::unique_ptr<platform::dns_sd::Browser>, std::string>(const std::string& type)>;
BrowserStart mdns_browser_start();

// Browses for the browse time and answers the JSON array of the back ends
// found, or the browse's error text. Always takes about the browse time.
std::expected<std::string, std::string> discover_ambrisa_backends(std::optional<std::uint64_t> timeout_ms,
                                                                  const BrowserStart& start = mdns_browser_start());

}  // namespace ambrisa::desktop::shell

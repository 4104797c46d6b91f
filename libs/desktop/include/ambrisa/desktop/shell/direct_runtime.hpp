#pragma once

// What direct pairing between computers of one account builds on: the lookup
// of the peer-to-peer network runtime that the desktop starts as a child, the
// listener addresses ("udp://<host>:22000") of this computer's outward-facing
// local addresses, and the text of a started runtime without standard input.

#include <netinet/in.h>
#include <sys/socket.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "ambrisa/desktop/children/child_process.hpp"

namespace ambrisa::desktop::shell {

inline constexpr const char* kDirectRuntimeProgram = "easytier-core";
inline constexpr const char* kDirectRuntimeMissing =
    "Direct connection runtime is missing. Repair the Ambrisa PC runtime.";
inline constexpr const char* kDirectRuntimeInputUnavailable = "Direct runtime input is unavailable.";
inline constexpr int kDirectListenerPort = 22000;

// The runtime in `folder`, prepared and not started: its output goes to the
// null device; the caller adds arguments and the standard-input pipe.
std::expected<children::ChildSpec, std::string> direct_runtime_executable(const std::filesystem::path& folder);

// The listener address of one outgoing local address: IPv6 only in 2000::/3,
// IPv4 but 0.0.0.0, 127.0.0.0/8 and 169.254.0.0/16; none otherwise.
std::optional<std::string> direct_listener_address(const sockaddr_storage& local);

// The public addresses whose routes pick the outgoing interfaces (UDP 3478;
// nothing is ever sent to them).
struct DirectProbeTargets {
  std::string ipv6 = "2606:4700:4700::1111";
  std::string ipv4 = "1.1.1.1";
};

// Zero, one or two listener addresses, IPv6 first. Never fails: a family
// without a route is skipped.
std::vector<std::string> local_direct_addresses(const DirectProbeTargets& targets = {});

}  // namespace ambrisa::desktop::shell

#pragma once

// The one host the desktop advertises on the local network: the user's
// AMBRISA_SYNC_ADVERTISED_HOST, or the address the system would use to reach
// the network.

#include <expected>
#include <optional>
#include <string>

namespace ambrisa::desktop::shell {

// `setting` is the variable's value (none when unset or not valid text).
std::expected<std::string, std::string> resolve_lan_host(const std::optional<std::string>& setting);

// From the process environment.
std::expected<std::string, std::string> resolve_lan_host();

}  // namespace ambrisa::desktop::shell

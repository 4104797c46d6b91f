#include "ambrisa/desktop/shell/direct_runtime.hpp"

#include <arpa/inet.h>
#include <unistd.h>

#include "ambrisa/platform/unique_fd.hpp"

namespace ambrisa::desktop::shell {
namespace {

namespace fs = std::filesystem;

// Needed to complete the target address; no datagram is sent to it.
constexpr std::uint16_t kProbePort = 3478;

// The local address a UDP socket of `family` would use towards `target`.
std::optional<sockaddr_storage> outgoing_address(int family, const std::string& target) {
  // The wrapper closes the socket on each return path below.
  platform::UniqueFd fd(::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return std::nullopt;
  // Both start zeroed. For the bind this means the wildcard address and port 0, which leaves the
  // choice to the kernel.
  sockaddr_storage any{}, to{};
  socklen_t length = 0;
  if (family == AF_INET6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&any);
    a->sin6_family = AF_INET6;
    auto* t = reinterpret_cast<sockaddr_in6*>(&to);
    t->sin6_family = AF_INET6;
    t->sin6_port = htons(kProbePort);
    // inet_pton takes numeric addresses and does no name lookup, so a host name as target gives no
    // result.
    if (::inet_pton(AF_INET6, target.c_str(), &t->sin6_addr) != 1) return std::nullopt;
    length = sizeof(sockaddr_in6);
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&any);
    a->sin_family = AF_INET;
    auto* t = reinterpret_cast<sockaddr_in*>(&to);
    t->sin_family = AF_INET;
    t->sin_port = htons(kProbePort);
    if (::inet_pton(AF_INET, target.c_str(), &t->sin_addr) != 1) return std::nullopt;
    length = sizeof(sockaddr_in);
  }
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&any), length) != 0) return std::nullopt;
  // Connecting a datagram socket sends nothing: it only picks the route.
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&to), length) != 0) return std::nullopt;
  // After the connect the socket's own address is no longer the wildcard but the one chosen for
  // the route, together with a temporary port.
  sockaddr_storage local{};
  socklen_t local_length = sizeof local;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&local), &local_length) != 0) return std::nullopt;
  return local;
}

}  // namespace

std::expected<children::ChildSpec, std::string> direct_runtime_executable(const fs::path& folder) {
  const fs::path program = folder / kDirectRuntimeProgram;
  std::error_code error;
  // A failed file check also counts as missing, since the call then returns false.
  if (!fs::is_regular_file(program, error)) return std::unexpected(std::string(kDirectRuntimeMissing));
  children::ChildSpec spec;
  spec.program = program;
  // Directs the child's output to the null device, so it is not kept.
  spec.output_file = "/dev/null";
  return spec;
}

// Uses the IP address from the socket but not its port, which was temporary; the URL carries
// kDirectListenerPort instead.
std::optional<std::string> direct_listener_address(const sockaddr_storage& local) {
  char text[INET6_ADDRSTRLEN] = {};
  if (local.ss_family == AF_INET6) {
    const auto& address = reinterpret_cast<const sockaddr_in6&>(local).sin6_addr;
    // Keeps the top three bits and requires 001, the global unicast range 2000::/3. 0x20 to 0x3f
    // pass; fe80:: and fd00:: both give 0xe0, and ::1 gives 0, so link-local, unique local and
    // loopback addresses are dropped.
    if ((address.s6_addr[0] & 0xe0) != 0x20) return std::nullopt;
    ::inet_ntop(AF_INET6, &address, text, sizeof text);
    // The brackets keep the colons of the address apart from the one before the port.
    return "udp://[" + std::string(text) + "]:" + std::to_string(kDirectListenerPort);
  }
  if (local.ss_family == AF_INET) {
    const auto& address = reinterpret_cast<const sockaddr_in&>(local).sin_addr;
    const std::uint32_t value = ntohl(address.s_addr);
    if (value == 0 || (value >> 24) == 127 || (value >> 16) == 0xa9fe) return std::nullopt;
    ::inet_ntop(AF_INET, &address, text, sizeof text);
    return "udp://" + std::string(text) + ":" + std::to_string(kDirectListenerPort);
  }
  return std::nullopt;
}

std::vector<std::string> local_direct_addresses(const DirectProbeTargets& targets) {
  std::vector<std::string> out;
  // IPv6 comes first in the result. A family without a route or a usable address is left out, so
  // the list may be empty.
  for (const auto& [family, target] : {std::pair{AF_INET6, targets.ipv6}, std::pair{AF_INET, targets.ipv4}}) {
    auto local = outgoing_address(family, target);
    if (!local) continue;
    if (auto address = direct_listener_address(*local)) out.push_back(std::move(*address));
  }
  return out;
}

}  // namespace ambrisa::desktop::shell

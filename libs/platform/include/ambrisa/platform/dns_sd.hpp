#pragma once

// DNS service discovery over multicast DNS (RFC 6762, RFC 6763): a responder
// that publishes services with the host's IPv4 interface addresses, and a
// browser that asks for one service type and reports every instance it can
// resolve. Both speak on the mDNS group 224.0.0.251 over UDP; several of them
// share the port on one machine.

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ambrisa::platform::dns_sd {

inline constexpr std::uint16_t kMdnsPort = 5353;

// One service to publish. Names are fully qualified and end with ".":
// `type` "_x._tcp.local.", `host` "name.local."; `instance` is the bare
// instance label, which may hold spaces.
struct ServiceDescription {
  std::string type;
  std::string instance;
  std::string host;
  std::uint16_t port = 0;
  std::vector<std::pair<std::string, std::string>> txt;
};

// One TXT entry as read: a key without "=" has no value.
struct TxtEntry {
  std::string key;
  std::optional<std::string> value;
};

struct ResolvedService {
  // "<instance>.<type>", as the answers name it.
  std::string full_name;
  std::string host;
  std::uint16_t port = 0;
  std::vector<TxtEntry> txt;
  std::vector<std::array<std::uint8_t, 4>> ipv4;
};

// The value of `key` (matched without regard to case): none when absent;
// the empty text when present without a value or with one that is not UTF-8.
std::optional<std::string> txt_value(const std::vector<TxtEntry>& txt, std::string_view key);

// The wire form of the records. Exposed for tests.
namespace wire {
// A response carrying PTR (type -> instance) as the answer and SRV, TXT and
// one A record per address as additional records; `ttl` 0 withdraws them.
std::string announcement(const ServiceDescription& service, const std::vector<std::array<std::uint8_t, 4>>& ipv4,
                         std::uint32_t ttl, std::uint16_t id = 0);
// A query for the PTR records of `type`.
std::string ptr_query(std::string_view type);
// The questions of a query (names lower-cased), or none for a response or a
// malformed packet.
std::optional<std::vector<std::string>> query_names(std::string_view packet);
// Every service of `type` that a response describes in full (PTR, SRV and
// TXT, addresses when given). Records with a TTL of 0 are skipped.
std::vector<ResolvedService> resolved_services(std::string_view packet, std::string_view type);
}  // namespace wire

// A running responder. Dropping it sends the goodbye of its services and
// stops it.
class Responder {
 public:
  // Opens the socket on `port` and joins the group.
  static std::expected<std::unique_ptr<Responder>, std::string> start(std::uint16_t port = kMdnsPort);
  virtual ~Responder() = default;
  // Announces the service and answers queries for it from now on.
  virtual std::expected<void, std::string> register_service(ServiceDescription service) = 0;
};

// A running browse. Each call of `next` waits for the next resolved instance
// until `deadline`; none at the deadline.
class Browser {
 public:
  static std::expected<std::unique_ptr<Browser>, std::string> start(std::string type,
                                                                    std::uint16_t port = kMdnsPort);
  virtual ~Browser() = default;
  virtual std::optional<ResolvedService> next(std::chrono::steady_clock::time_point deadline) = 0;
};

// The IPv4 addresses of the interfaces that are up, loopback last (and only
// when no other exists).
std::vector<std::array<std::uint8_t, 4>> interface_ipv4_addresses();

}  // namespace ambrisa::platform::dns_sd

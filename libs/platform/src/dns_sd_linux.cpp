/*
 * Announces and finds services by multicast DNS over IPv4 UDP. The wire functions build and parse
 * packets without touching a socket; the responder and the browser do the sending and receiving
 * around them. The responder runs a thread that answers queries and repeats announcements, sharing
 * its service list with register_service() under a mutex. The browser has no thread: it asks and
 * listens inside next(), on the caller's thread. Names are compared in lower case and end with a
 * dot.
 */
#include "ambrisa/platform/dns_sd.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "ambrisa/platform/unique_fd.hpp"
#include "ambrisa/platform/utf8.hpp"

namespace ambrisa::platform::dns_sd {
namespace {

constexpr std::uint16_t kTypeA = 1;
constexpr std::uint16_t kTypePtr = 12;
constexpr std::uint16_t kTypeTxt = 16;
constexpr std::uint16_t kTypeSrv = 33;
constexpr std::uint16_t kClassIn = 1;
// Top bit of the class field in a response: the record replaces cached ones of the same name and
// type. It is left off PTR records, because many instances share one PTR name.
constexpr std::uint16_t kCacheFlush = 0x8000;
// Seconds a receiver may cache a record; a record sent with 0 withdraws it.
constexpr std::uint32_t kTtl = 120;
constexpr const char* kGroup = "224.0.0.251";
constexpr const char* kServicesName = "_services._dns-sd._udp.local.";

// Changes ASCII letters only, whatever the locale, so the UTF-8 bytes of an instance name pass
// through untouched.
std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Reads errno, so it must run before another call can overwrite it.
std::string errno_text(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// ---- writing ----

void put16(std::string& out, std::uint16_t v) {
  // High byte first, as DNS requires: 0x8400 is written as 84 00.
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v & 0xff));
}
void put32(std::string& out, std::uint32_t v) {
  put16(out, static_cast<std::uint16_t>(v >> 16));
  put16(out, static_cast<std::uint16_t>(v & 0xffff));
}
// A length byte, then the text. The limit is 63 bytes because the top two bits of the length byte
// mark a compression pointer.
void put_label(std::string& out, std::string_view label) {
  const auto length = std::min<std::size_t>(label.size(), 63);
  out.push_back(static_cast<char>(length));
  out.append(label.substr(0, length));
}
// A dotted name ("a.b.local."), without compression.
void put_name(std::string& out, std::string_view name) {
  while (!name.empty()) {
    const auto dot = name.find('.');
    const auto label = name.substr(0, dot);
    // An empty label is skipped: its zero length byte would end the name early.
    if (!label.empty()) put_label(out, label);
    name = dot == std::string_view::npos ? std::string_view{} : name.substr(dot + 1);
  }
  out.push_back('\0');
}
// The instance goes out as one label because it may contain dots itself; put_name() would split
// "Room 2.1" in two.
void put_instance_name(std::string& out, const ServiceDescription& service) {
  put_label(out, service.instance);
  put_name(out, service.type);
}
void put_record_head(std::string& out, std::uint16_t type, std::uint16_t klass, std::uint32_t ttl) {
  put16(out, type);
  put16(out, klass);
  put32(out, ttl);
}
// The length comes before the data, which is why callers build the data in a string of its own
// first.
void put_rdata(std::string& out, const std::string& rdata) {
  put16(out, static_cast<std::uint16_t>(rdata.size()));
  out += rdata;
}

// ---- reading ----

struct Reader {
  std::string_view packet;
  std::size_t at = 0;
  // Cleared by the first failed read and not set again, so a caller can read several fields and
  // check once at the end.
  bool ok = true;

  std::uint16_t u16() {
    if (at + 2 > packet.size()) return ok = false, 0;
    const auto v = static_cast<std::uint16_t>((static_cast<std::uint8_t>(packet[at]) << 8) |
                                              static_cast<std::uint8_t>(packet[at + 1]));
    at += 2;
    return v;
  }
  std::uint32_t u32() {
    // Read in two statements because the operands of | have no fixed order, and the high half must
    // be read first.
    const std::uint32_t high = u16();
    return (high << 16) | u16();
  }
  // A name at `at`, following compression pointers; `at` moves past it.
  std::string name() { return name_at(at, true); }
  // Returns the labels with a dot after each, or "." for the root. With `advance`, `position` ends
  // just past the name as stored in place: after its zero byte, or after the first pointer if
  // there was one. Dots inside a label are not escaped, so an instance with dots reads back just
  // as it was registered.
  std::string name_at(std::size_t& position, bool advance) {
    std::string out;
    std::size_t cursor = position;
    bool jumped = false;
    // Each label and each pointer uses up one step, which ends the walk when pointers form a loop.
    for (int hops = 0; hops < 64; ++hops) {
      if (cursor >= packet.size()) return ok = false, std::string{};
      const auto length = static_cast<std::uint8_t>(packet[cursor]);
      if (length == 0) {
        if (!jumped && advance) position = cursor + 1;
        return out.empty() ? std::string(".") : out;
      }
      if ((length & 0xc0) == 0xc0) {
        if (cursor + 1 >= packet.size()) return ok = false, std::string{};
        // The low 14 bits are an offset from the start of the packet: C0 0C leads to byte 12,
        // right after the header.
        const std::size_t target = ((length & 0x3f) << 8) | static_cast<std::uint8_t>(packet[cursor + 1]);
        if (!jumped && advance) position = cursor + 2;
        jumped = true;
        cursor = target;
        continue;
      }
      // Length bytes starting with bits 01 or 10 are neither a plain label nor a pointer.
      if ((length & 0xc0) != 0 || cursor + 1 + length > packet.size()) return ok = false, std::string{};
      out.append(packet.substr(cursor + 1, length));
      out.push_back('.');
      cursor += 1 + length;
    }
    return ok = false, std::string{};
  }
};

struct Header {
  std::uint16_t id = 0, flags = 0, questions = 0, answers = 0, authority = 0, additional = 0;
};
std::optional<Header> read_header(Reader& reader) {
  // Braces guarantee left-to-right evaluation, so the six reads follow the order on the wire; as
  // function arguments in parentheses they would not.
  Header h{reader.u16(), reader.u16(), reader.u16(), reader.u16(), reader.u16(), reader.u16()};
  if (!reader.ok) return std::nullopt;
  return h;
}

// ---- sockets ----

std::expected<UniqueFd, std::string> open_mdns_socket(std::uint16_t port) {
  UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP));
  if (!fd.valid()) return std::unexpected(errno_text("The mDNS socket could not be created"));
  // Lets several programs on this machine share the mDNS port; both options have to be set before
  // bind().
  int one = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
    return std::unexpected(errno_text(("The mDNS port " + std::to_string(port) + " could not be bound").c_str()));
  // Loopback is on so that a browser and a responder on the same machine hear each other. A
  // responder therefore receives its own packets too.
  unsigned char ttl = 255, loop = 1;
  ::setsockopt(fd.get(), IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
  ::setsockopt(fd.get(), IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop);
  // Join the group on every interface that can carry multicast.
  bool joined = false;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) == 0) {
    for (ifaddrs* it = list; it; it = it->ifa_next) {
      // getifaddrs() lists interfaces without an address with a null ifa_addr.
      if (!it->ifa_addr || it->ifa_addr->sa_family != AF_INET) continue;
      if (!(it->ifa_flags & IFF_UP) || !(it->ifa_flags & IFF_MULTICAST)) continue;
      ip_mreq request{};
      ::inet_pton(AF_INET, kGroup, &request.imr_multiaddr);
      request.imr_interface = reinterpret_cast<sockaddr_in*>(it->ifa_addr)->sin_addr;
      // EADDRINUSE means the group is already joined on that interface, for example through a
      // second address of it, and counts as success.
      if (::setsockopt(fd.get(), IPPROTO_IP, IP_ADD_MEMBERSHIP, &request, sizeof request) == 0 || errno == EADDRINUSE)
        joined = true;
    }
    ::freeifaddrs(list);
  }
  // With no interface joined by address, the kernel is left to choose one; failing that too is an
  // error.
  if (!joined) {
    ip_mreq request{};
    ::inet_pton(AF_INET, kGroup, &request.imr_multiaddr);
    request.imr_interface.s_addr = htonl(INADDR_ANY);
    if (::setsockopt(fd.get(), IPPROTO_IP, IP_ADD_MEMBERSHIP, &request, sizeof request) != 0)
      return std::unexpected(errno_text("The mDNS group could not be joined"));
  }
  return fd;
}

sockaddr_in group_address(std::uint16_t port) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  ::inet_pton(AF_INET, kGroup, &to.sin_addr);
  return to;
}

// The result is dropped: a lost packet is made up for by the browser's repeated queries and the
// responder's second announcement.
void send_to(int fd, const std::string& packet, const sockaddr_in& to) {
  (void)::sendto(fd, packet.data(), packet.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
}

// Waits until `fd` is readable or `timeout` passed; true when readable.
bool wait_readable(int fd, int stop_fd, std::chrono::milliseconds timeout, bool* stopped) {
  pollfd fds[2] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
  const int count = stop_fd >= 0 ? 2 : 1;
  // Clamped at 0 because poll() waits without limit on a negative timeout. A failed poll(), say
  // one interrupted by a signal, reads as not readable, and both callers simply loop.
  const int ready = ::poll(fds, count, static_cast<int>(std::max<std::int64_t>(0, timeout.count())));
  if (stopped) *stopped = count == 2 && (fds[1].revents & POLLIN);
  return ready > 0 && (fds[0].revents & POLLIN);
}

// The mutex guards services_, addresses_ and second_announcement_. The serving thread takes it to
// send and lets it go while it waits for packets, so register_service() is not held up by a quiet
// network.
class MdnsResponder final : public Responder {
 public:
  MdnsResponder(UniqueFd fd, std::uint16_t port, UniqueFd stop_read, UniqueFd stop_write)
      : fd_(std::move(fd)), port_(port), stop_read_(std::move(stop_read)), stop_write_(std::move(stop_write)) {
    // Started in the body, when the members that serve() uses are already constructed.
    thread_ = std::thread([this] { serve(); });
  }
  ~MdnsResponder() override {
    {
      // The lock ends with this block, before the join: the serving thread may need the mutex to
      // get back to its stop check.
      std::lock_guard lock(mutex_);
      // A TTL of 0 tells listeners to forget the service.
      for (const auto& service : services_) send_to(fd_.get(), wire::announcement(service, addresses_, 0), group_address(port_));
    }
    (void)!::write(stop_write_.get(), "x", 1);
    // The byte in the pipe makes serve() return. The join must come before the members are
    // destroyed, since the thread still uses the socket and the mutex.
    thread_.join();
  }

  std::expected<void, std::string> register_service(ServiceDescription service) override {
    if (service.type.empty() || service.instance.empty() || service.host.empty())
      return std::unexpected(std::string("The service description lacks its type, instance or host name."));
    std::lock_guard lock(mutex_);
    addresses_ = interface_ipv4_addresses();
    services_.push_back(std::move(service));
    send_to(fd_.get(), wire::announcement(services_.back(), addresses_, kTtl), group_address(port_));
    // One time serves all services: a further registration within the second moves it back, and
    // the repeat then covers the whole list.
    second_announcement_ = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    return {};
  }

 private:
  void serve() {
    std::string buffer(9000, '\0');
    for (;;) {
      bool stopped = false;
      // Waking every 250 ms lets the second announcement go out on a quiet network, at most about
      // that much late.
      const bool readable = wait_readable(fd_.get(), stop_read_.get(), std::chrono::milliseconds(250), &stopped);
      if (stopped) return;
      {
        std::lock_guard lock(mutex_);
        if (second_announcement_ && std::chrono::steady_clock::now() >= *second_announcement_) {
          second_announcement_.reset();
          addresses_ = interface_ipv4_addresses();
          for (const auto& service : services_)
            send_to(fd_.get(), wire::announcement(service, addresses_, kTtl), group_address(port_));
        }
      }
      if (!readable) continue;
      sockaddr_in from{};
      socklen_t from_length = sizeof from;
      const auto got = ::recvfrom(fd_.get(), buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from),
                                  &from_length);
      if (got <= 0) continue;
      answer(std::string_view(buffer.data(), static_cast<std::size_t>(got)), from);
    }
  }

  void answer(std::string_view packet, const sockaddr_in& from) {
    auto names = wire::query_names(packet);
    // Responses give nothing here, which also discards this responder's own announcements coming
    // back through multicast loopback.
    if (!names) return;
    Reader reader{packet};
    const auto id = reader.u16();
    // A query from another port than 5353 is a one-shot query: answered to its sender, with its id.
    const bool legacy = ntohs(from.sin_port) != port_;
    std::lock_guard lock(mutex_);
    for (const auto& service : services_) {
      const std::string type = lower(service.type);
      const std::string full = lower(service.instance) + "." + type;
      const std::string host = lower(service.host);
      // One matching question is enough, whatever its record type, and brings the full set of
      // records. Names from the packet end with a dot, so type and host must be registered with
      // one ("x.local.") to match.
      const bool asked = std::any_of(names->begin(), names->end(), [&](const std::string& name) {
        return name == type || name == full || name == host || name == kServicesName;
      });
      if (!asked) continue;
      auto reply = wire::announcement(service, addresses_, kTtl, legacy ? id : 0);
      send_to(fd_.get(), reply, legacy ? from : group_address(port_));
    }
  }

  UniqueFd fd_;
  std::uint16_t port_;
  UniqueFd stop_read_, stop_write_;
  std::mutex mutex_;
  std::vector<ServiceDescription> services_;
  std::vector<std::array<std::uint8_t, 4>> addresses_;
  std::optional<std::chrono::steady_clock::time_point> second_announcement_;
  std::thread thread_;
};

// Its members have no lock, so next() must not run on two threads at once.
class MdnsBrowser final : public Browser {
 public:
  MdnsBrowser(UniqueFd fd, std::string type, std::uint16_t port) : fd_(std::move(fd)), type_(std::move(type)), port_(port) {
    query();
  }

  std::optional<ResolvedService> next(std::chrono::steady_clock::time_point deadline) override {
    std::string buffer(9000, '\0');
    while (pending_.empty()) {
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline) return std::nullopt;
      // Asks again after one and after three seconds, for answers lost on the way.
      auto until = deadline;
      // After the third query next_query_ no longer counts, and the wait runs to the deadline.
      if (queries_ < 3) until = std::min(until, next_query_);
      if (queries_ < 3 && now >= next_query_) {
        query();
        continue;
      }
      // The cast rounds down, so 0.4 ms would become 0 and the loop would spin; the extra
      // millisecond makes the wait end past the instant.
      const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(until - now) + std::chrono::milliseconds(1);
      if (!wait_readable(fd_.get(), -1, wait, nullptr)) continue;
      const auto got = ::recv(fd_.get(), buffer.data(), buffer.size(), 0);
      if (got <= 0) continue;
      // One packet can resolve several services. The extra ones stay queued, and later calls
      // return them at once, even past their deadline. Nothing remembers what was returned, so a
      // repeated answer yields the same service again.
      for (auto& service : wire::resolved_services(std::string_view(buffer.data(), static_cast<std::size_t>(got)), type_))
        pending_.push_back(std::move(service));
    }
    auto service = std::move(pending_.front());
    pending_.pop_front();
    return service;
  }

 private:
  void query() {
    send_to(fd_.get(), wire::ptr_query(type_), group_address(port_));
    ++queries_;
    // The counter is already raised here: the first query sets the next one 1 s later, the second
    // sets it 2 s later.
    next_query_ = std::chrono::steady_clock::now() + std::chrono::seconds(queries_ == 1 ? 1 : 2);
  }

  UniqueFd fd_;
  std::string type_;
  std::uint16_t port_;
  int queries_ = 0;
  std::chrono::steady_clock::time_point next_query_;
  std::deque<ResolvedService> pending_;
};

}  // namespace

// Nothing means the key is absent; an empty string stands for a key without a value, an empty
// value or one that is not valid UTF-8. The first entry with the key decides, ignoring ASCII case.
std::optional<std::string> txt_value(const std::vector<TxtEntry>& txt, std::string_view key) {
  const std::string wanted = lower(key);
  for (const auto& entry : txt) {
    if (lower(entry.key) != wanted) continue;
    if (!entry.value || !is_valid_utf8(*entry.value)) return std::string();
    return *entry.value;
  }
  return std::nullopt;
}

namespace wire {

// The same packet serves as announcement, as answer and, with a `ttl` of 0, as withdrawal. Putting
// all records of a service in one packet matters to resolved_services(), which does not combine
// packets.
std::string announcement(const ServiceDescription& service, const std::vector<std::array<std::uint8_t, 4>>& ipv4,
                         std::uint32_t ttl, std::uint16_t id) {
  std::string out;
  put16(out, id);
  put16(out, 0x8400);  // a response, authoritative
  put16(out, 0);
  put16(out, 1);
  put16(out, 0);
  // The PTR is the one answer; SRV, TXT and one A record per address follow as additional records,
  // so two addresses make 4.
  put16(out, static_cast<std::uint16_t>(2 + ipv4.size()));
  // PTR: the type names the instance.
  put_name(out, service.type);
  put_record_head(out, kTypePtr, kClassIn, ttl);
  std::string rdata;
  put_instance_name(rdata, service);
  put_rdata(out, rdata);
  // SRV: the instance's host and port.
  put_instance_name(out, service);
  put_record_head(out, kTypeSrv, kClassIn | kCacheFlush, ttl);
  rdata.clear();
  // Priority and weight, both 0, come before the port.
  put16(rdata, 0);
  put16(rdata, 0);
  put16(rdata, service.port);
  put_name(rdata, service.host);
  put_rdata(out, rdata);
  // TXT: "key=value" strings; an empty record is one empty string.
  put_instance_name(out, service);
  put_record_head(out, kTypeTxt, kClassIn | kCacheFlush, ttl);
  rdata.clear();
  for (const auto& [key, value] : service.txt) {
    // Key, "=" and value together must fit the single length byte, so the entry is cut at 255
    // bytes.
    const std::string entry = (key + "=" + value).substr(0, 255);
    rdata.push_back(static_cast<char>(entry.size()));
    rdata += entry;
  }
  if (rdata.empty()) rdata.push_back('\0');
  put_rdata(out, rdata);
  for (const auto& address : ipv4) {
    put_name(out, service.host);
    put_record_head(out, kTypeA, kClassIn | kCacheFlush, ttl);
    put_rdata(out, std::string(address.begin(), address.end()));
  }
  return out;
}

std::string ptr_query(std::string_view type) {
  std::string out;
  put16(out, 0);
  put16(out, 0);
  // A single question; the id and flags before it are 0, which marks a plain query.
  put16(out, 1);
  put16(out, 0);
  put16(out, 0);
  put16(out, 0);
  put_name(out, type);
  put16(out, kTypePtr);
  put16(out, kClassIn);
  return out;
}

std::optional<std::vector<std::string>> query_names(std::string_view packet) {
  Reader reader{packet};
  auto header = read_header(reader);
  // The top bit of the flags marks a response.
  if (!header || (header->flags & 0x8000)) return std::nullopt;
  std::vector<std::string> names;
  for (int i = 0; i < header->questions; ++i) {
    names.push_back(lower(reader.name()));
    // Type and class are read just to reach the next question.
    reader.u16();
    reader.u16();
    if (!reader.ok) return std::nullopt;
  }
  return names;
}

// Works in two steps: it first sorts the records by lower-case name, whatever their order, then
// joins PTR to SRV and TXT by instance and SRV to A by host. A malformed packet gives an empty
// list, not a partial one.
std::vector<ResolvedService> resolved_services(std::string_view packet, std::string_view type) {
  Reader reader{packet};
  auto header = read_header(reader);
  if (!header || !(header->flags & 0x8000)) return {};
  for (int i = 0; i < header->questions && reader.ok; ++i) {
    reader.name();
    reader.u32();
  }
  const std::string wanted = lower(type);
  std::vector<std::string> instances;
  std::map<std::string, std::pair<std::string, std::uint16_t>> targets;
  std::map<std::string, std::vector<TxtEntry>> texts;
  std::map<std::string, std::vector<std::array<std::uint8_t, 4>>> addresses;
  // The three sections are read alike, since a responder may put the SRV, TXT and A records in any
  // of them.
  const int records = header->answers + header->authority + header->additional;
  for (int i = 0; i < records && reader.ok; ++i) {
    const std::string name = reader.name();
    const auto record_type = reader.u16();
    reader.u16();
    const auto ttl = reader.u32();
    const auto length = reader.u16();
    if (!reader.ok || reader.at + length > packet.size()) return {};
    const std::size_t start = reader.at;
    // Moves on before the data is looked at, so record types not handled below are skipped by
    // their length.
    reader.at += length;
    if (ttl == 0) continue;
    const std::string key = lower(name);
    if (record_type == kTypePtr && key == wanted) {
      std::size_t at = start;
      // Reads through the whole packet, not the record's slice, because a compressed name may
      // point back to earlier bytes. `at` is a copy, so the reader's place is kept.
      const std::string instance = reader.name_at(at, true);
      if (reader.ok && std::find(instances.begin(), instances.end(), instance) == instances.end())
        instances.push_back(instance);
    } else if (record_type == kTypeSrv && length >= 7) {
      // Skips priority and weight. The minimum of 7 is these 4 bytes, 2 for the port and at least
      // 1 for the host name.
      Reader srv{packet, start + 4};
      const auto port = srv.u16();
      std::size_t at = srv.at;
      const std::string host = reader.name_at(at, true);
      if (reader.ok && srv.ok) targets[key] = {host, port};
    } else if (record_type == kTypeTxt) {
      std::vector<TxtEntry> entries;
      std::size_t at = start;
      while (at < start + length) {
        const auto size = static_cast<std::uint8_t>(packet[at]);
        // A string running past the record ends the list, and the entries before it are kept.
        if (at + 1 + size > start + length) break;
        const std::string_view entry = packet.substr(at + 1, size);
        at += 1 + size;
        if (entry.empty()) continue;
        // Splits at the first "=": "a=b=c" gives key "a" and value "b=c". A bare "a" has no value,
        // which differs from the empty value of "a=".
        const auto equals = entry.find('=');
        if (equals == std::string_view::npos)
          entries.push_back({std::string(entry), std::nullopt});
        else
          entries.push_back({std::string(entry.substr(0, equals)), std::string(entry.substr(equals + 1))});
      }
      texts[key] = std::move(entries);
    } else if (record_type == kTypeA && length == 4) {
      std::array<std::uint8_t, 4> address{};
      std::memcpy(address.data(), packet.data() + start, 4);
      addresses[key].push_back(address);
    }
  }
  if (!reader.ok) return {};
  std::vector<ResolvedService> out;
  for (const auto& instance : instances) {
    const std::string key = lower(instance);
    auto target = targets.find(key);
    auto text = texts.find(key);
    // An instance needs its SRV and TXT in this same packet; missing A records just leave the
    // address list empty.
    if (target == targets.end() || text == texts.end()) continue;
    ResolvedService service;
    service.full_name = instance;
    service.host = target->second.first;
    service.port = target->second.second;
    service.txt = text->second;
    if (auto found = addresses.find(lower(service.host)); found != addresses.end()) service.ipv4 = found->second;
    out.push_back(std::move(service));
  }
  return out;
}

}  // namespace wire

std::vector<std::array<std::uint8_t, 4>> interface_ipv4_addresses() {
  // Loopback addresses are kept apart and returned only when no other interface that is up has an
  // IPv4 address.
  std::vector<std::array<std::uint8_t, 4>> out, loopback;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (ifaddrs* it = list; it; it = it->ifa_next) {
    if (!it->ifa_addr || it->ifa_addr->sa_family != AF_INET || !(it->ifa_flags & IFF_UP)) continue;
    std::array<std::uint8_t, 4> address{};
    std::memcpy(address.data(), &reinterpret_cast<sockaddr_in*>(it->ifa_addr)->sin_addr, 4);
    (it->ifa_flags & IFF_LOOPBACK ? loopback : out).push_back(address);
  }
  ::freeifaddrs(list);
  return out.empty() ? loopback : out;
}

std::expected<std::unique_ptr<Responder>, std::string> Responder::start(std::uint16_t port) {
  auto fd = open_mdns_socket(port);
  if (!fd) return std::unexpected(fd.error());
  int pipe_fds[2];
  // serve() polls the read end and the destructor writes to the other; O_CLOEXEC keeps both out of
  // programs this process starts.
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return std::unexpected(errno_text("The responder's stop pipe could not be made"));
  return std::make_unique<MdnsResponder>(std::move(*fd), port, UniqueFd(pipe_fds[0]), UniqueFd(pipe_fds[1]));
}

std::expected<std::unique_ptr<Browser>, std::string> Browser::start(std::string type, std::uint16_t port) {
  // Binds the mDNS port itself, so multicast answers arrive here and a responder on that port does
  // not treat the queries as one-shot.
  auto fd = open_mdns_socket(port);
  if (!fd) return std::unexpected(fd.error());
  return std::make_unique<MdnsBrowser>(std::move(*fd), std::move(type), port);
}

}  // namespace ambrisa::platform::dns_sd

/*
 * Tests DNS service discovery at two levels: the wire functions on packets held in memory, and a
 * Responder and Browser that talk over multicast. Both levels share sample_service, so the live
 * test expects the same names, port and TXT values as the round trip through the wire format.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <string>

#include "ambrisa/platform/dns_sd.hpp"

namespace ambrisa::platform::dns_sd {
namespace {

using namespace std::chrono_literals;

ServiceDescription sample_service() {
  return {"_ambrisa-api._tcp.local.", "Ambrisa API 0a1b2c3d", "ambrisa-api-0a1b2c3d4e5f.local.", 48123,
          {{"backendId", "0a1b2c3d-4e5f-4a6b-8c7d-0e1f2a3b4c5d"}, {"transport", "result-command-api.v1"}}};
}

TEST(DnsSdWire, AnAnnouncementReadsBackAsTheService) {
  const auto packet = wire::announcement(sample_service(), {{192, 0, 2, 7}, {10, 1, 2, 3}}, 120);
  // The type is asked for in different case from the one announced, because DNS names compare
  // without regard to case; the "BACKENDID" lookup below checks the same for TXT keys.
  auto services = wire::resolved_services(packet, "_AMBRISA-API._tcp.local.");
  ASSERT_EQ(services.size(), 1u);
  const auto& s = services[0];
  EXPECT_EQ(s.full_name, "Ambrisa API 0a1b2c3d._ambrisa-api._tcp.local.");
  EXPECT_EQ(s.host, "ambrisa-api-0a1b2c3d4e5f.local.");
  EXPECT_EQ(s.port, 48123);
  ASSERT_EQ(s.ipv4.size(), 2u);
  EXPECT_EQ(s.ipv4[0], (std::array<std::uint8_t, 4>{192, 0, 2, 7}));
  EXPECT_EQ(txt_value(s.txt, "BACKENDID"), "0a1b2c3d-4e5f-4a6b-8c7d-0e1f2a3b4c5d");
  EXPECT_EQ(txt_value(s.txt, "transport"), "result-command-api.v1");
  EXPECT_EQ(txt_value(s.txt, "scheme"), std::nullopt);
  // Another type is not this service; a withdrawal (TTL 0) resolves nothing.
  EXPECT_TRUE(wire::resolved_services(packet, "_other._tcp.local.").empty());
  EXPECT_TRUE(wire::resolved_services(wire::announcement(sample_service(), {}, 0), "_ambrisa-api._tcp.local.").empty());
  // A query is not a response, and a response is not a query.
  EXPECT_FALSE(wire::query_names(packet));
  // Names come back in lower case, whatever the query used.
  EXPECT_EQ(wire::query_names(wire::ptr_query("_Ambrisa-API._tcp.local.")),
            (std::vector<std::string>{"_ambrisa-api._tcp.local."}));
}

TEST(DnsSdWire, CompressedNamesAndBareTxtKeysAreRead) {
  // A response as other responders write it: names compressed with pointers,
  // a TXT key without "=", a value that is not UTF-8.
  std::string p = std::string("\0\0\x84\0\0\0\0\x01\0\0\0\x03", 12);
  // The 12-byte header announces a response with no questions, one answer and three additional
  // records. The offsets kept from here on become the second byte of compression pointers, which
  // works because they all stay below 256.
  const std::size_t type_at = p.size();
  p += std::string("\x05_test\x04_tcp\x05local\0", 18);
  p += std::string("\0\x0c\0\x01\0\0\0\x78", 8);
  // The two bytes skipped are the record's data length, so this is where the label "one" begins.
  const std::size_t instance_at = p.size() + 2;
  p += std::string("\0\x06\x03one\xc0", 7) + static_cast<char>(type_at);
  p += std::string("\xc0", 1) + static_cast<char>(instance_at) + std::string("\0\x21\x80\x01\0\0\0\x78\0\x0d", 10);
  // Skips the data length, priority, weight and port, two bytes each less the length already
  // written, to reach the host name.
  const std::size_t host_at = p.size() + 6;
  // 0x1F90 is port 8080. The pointer goes 11 bytes into the type name, past "_test" (6 bytes with
  // its length) and "_tcp" (5), so the host ends in "local".
  p += std::string("\0\0\0\0\x1f\x90\x04host\xc0", 12) + static_cast<char>(type_at + 11);
  p += std::string("\xc0", 1) + static_cast<char>(instance_at) + std::string("\0\x10\x80\x01\0\0\0\x78\0\x0e", 10);
  // Each TXT string starts with its length, 4 and 8 here. The literals are split because "f" and
  // "b" are hexadecimal digits and would otherwise be read as part of the escape before them.
  p += std::string("\x04" "flag" "\x08" "bad=\xff\xfe" "ok", 14);
  p += std::string("\xc0", 1) + static_cast<char>(host_at) + std::string("\0\x01\x80\x01\0\0\0\x78\0\x04\xc0\xa8\x01\x02", 14);
  auto services = wire::resolved_services(p, "_test._tcp.local.");
  ASSERT_EQ(services.size(), 1u);
  EXPECT_EQ(services[0].full_name, "one._test._tcp.local.");
  EXPECT_EQ(services[0].host, "host.local.");
  EXPECT_EQ(services[0].port, 8080);
  ASSERT_EQ(services[0].ipv4.size(), 1u);
  EXPECT_EQ(services[0].ipv4[0], (std::array<std::uint8_t, 4>{192, 168, 1, 2}));
  // A key without "=" is present with an empty value, unlike a missing key, which gives nullopt.
  // The value that is not UTF-8 also reads as empty.
  EXPECT_EQ(txt_value(services[0].txt, "Flag"), "");
  EXPECT_EQ(txt_value(services[0].txt, "bad"), "");
  // Cut short anywhere, the packet resolves nothing and reads nothing outside itself.
  for (std::size_t length = 0; length < p.size(); ++length)
    EXPECT_TRUE(wire::resolved_services(p.substr(0, length), "_test._tcp.local.").empty()) << length;
  // A pointer loop ends the read.
  std::string loop = std::string("\0\0\x84\0\0\0\0\x01\0\0\0\0\xc0\x0c", 14);
  // The answer's name is at offset 12, and 0xC0 0x0C points to offset 12, which is itself.
  EXPECT_TRUE(wire::resolved_services(loop, "_test._tcp.local.").empty());
}

// A responder and a browser on this machine's multicast group, on a port of
// their own so other runs of the suite do not answer.
TEST(DnsSd, ABrowserFindsARegisteredServiceAndOnlyWhileItIsRegistered) {
  // Gives a port from 40000 to 59999; process 25000, for example, uses 45000.
  const auto port = static_cast<std::uint16_t>(40000 + ::getpid() % 20000);
  auto responder = Responder::start(port);
  ASSERT_TRUE(responder) << responder.error();
  auto service = sample_service();
  ASSERT_TRUE((*responder)->register_service(service));
  auto browser = Browser::start(service.type, port);
  ASSERT_TRUE(browser) << browser.error();
  auto found = (*browser)->next(std::chrono::steady_clock::now() + 5s);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->full_name, "Ambrisa API 0a1b2c3d._ambrisa-api._tcp.local.");
  EXPECT_EQ(found->port, 48123);
  EXPECT_FALSE(found->ipv4.empty());
  EXPECT_EQ(found->ipv4, interface_ipv4_addresses());
  EXPECT_EQ(txt_value(found->txt, "backendId"), "0a1b2c3d-4e5f-4a6b-8c7d-0e1f2a3b4c5d");

  // Destroys the responder, then asks with a new browser, so that nothing the first one received
  // can count. This browser has to run to its deadline without a result.
  responder->reset();
  auto late = Browser::start(service.type, port);
  ASSERT_TRUE(late);
  EXPECT_FALSE((*late)->next(std::chrono::steady_clock::now() + 400ms));
}

TEST(DnsSd, AServiceWithoutItsNamesIsRefused) {
  auto responder = Responder::start(static_cast<std::uint16_t>(40000 + ::getpid() % 20000));
  ASSERT_TRUE(responder) << responder.error();
  auto service = sample_service();
  // Everything else in the description stays valid, so the refusal comes from the empty host.
  service.host.clear();
  EXPECT_FALSE((*responder)->register_service(service));
}

}  // namespace
}  // namespace ambrisa::platform::dns_sd

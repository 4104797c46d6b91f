/*
 * Checks what the server announces of itself over mDNS, first as a plain description and then on
 * the network. A map stands in for the environment, so each case sets its own variables without
 * touching the process. The first test builds the service description for each set of variables
 * and compares names, port and TXT pairs. The second starts a real announcement, browses for it on
 * the same port and compares the resolved record.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <map>

#include "startup/mdns_advertisement.hpp"

namespace corbrin {
namespace {

namespace dns_sd = ambrisa::platform::dns_sd;
using namespace std::chrono_literals;

// The map is captured by value, so the lookup stays valid after the argument is gone. The
// transparent std::less<> lets find take the string_view without building a string.
EnvLookup variables(std::map<std::string, std::string, std::less<>> values) {
  return [values](std::string_view name) -> std::optional<std::string> {
    auto it = values.find(name);
    if (it == values.end()) return std::nullopt;
    return it->second;
  };
}

// Written in upper case while the expected names and backendId are in lower case, so the tests
// also pin the printed form.
const auto kSpace = *ambrisa::platform::Uuid::parse("0A1B2C3D-4E5F-4A6B-8C7D-0E1F2A3B4C5D");

TEST(MdnsAdvertisement, TheServiceNamesTheSpaceSchemeAndPin) {
  struct Case {
    std::map<std::string, std::string, std::less<>> env;
    bool advertised;
    std::string scheme;
    std::optional<std::string> pin;
  };
  // Just the exact value "0" turns the announcement off; "", "00" and "false" leave it on. A
  // storage root that is set but empty still gives https, while an empty pin adds no TXT pair.
  const std::vector<Case> cases = {
      {{}, true, "http", std::nullopt},
      {{{"AMBRISA_API_ADVERTISE_MDNS", "0"}}, false, "", std::nullopt},
      {{{"AMBRISA_API_ADVERTISE_MDNS", ""}}, true, "http", std::nullopt},
      {{{"AMBRISA_API_ADVERTISE_MDNS", "00"}}, true, "http", std::nullopt},
      {{{"AMBRISA_API_ADVERTISE_MDNS", "false"}}, true, "http", std::nullopt},
      {{{"AMBRISA_API_TLS_STORAGE_ROOT", ""}}, true, "https", std::nullopt},
      {{{"AMBRISA_API_TLS_STORAGE_ROOT", "/tls"}, {"AMBRISA_API_TLS_SPKI_SHA256", ""}}, true, "https", std::nullopt},
      {{{"AMBRISA_API_TLS_STORAGE_ROOT", "/tls"}, {"AMBRISA_API_TLS_SPKI_SHA256", "q0+/pin="}}, true, "https", "q0+/pin="},
  };
  for (const auto& c : cases) {
    auto service = api_service_description(kSpace, 40123, variables(c.env));
    ASSERT_EQ(service.has_value(), c.advertised);
    if (!service) continue;
    EXPECT_EQ(service->type, "_ambrisa-api._tcp.local.");
    EXPECT_EQ(service->instance, "Ambrisa API 0a1b2c3d");
    EXPECT_EQ(service->host, "ambrisa-api-0a1b2c3d4e5f.local.");
    EXPECT_EQ(service->port, 40123);
    std::vector<std::pair<std::string, std::string>> txt = {{"backendId", "0a1b2c3d-4e5f-4a6b-8c7d-0e1f2a3b4c5d"},
                                                            {"transport", "result-command-api.v1"},
                                                            {"scheme", c.scheme}};
    // The vectors compare in order, so the pin has to come last, after the scheme.
    if (c.pin) txt.emplace_back("spkiSha256", *c.pin);
    EXPECT_EQ(service->txt, txt);
  }
}

// The announcement as a browser on the network sees it, on a port of this test's own.
TEST(MdnsAdvertisement, ABrowserResolvesTheAnnouncement) {
  // The process id modulo 20000 gives a port from 40000 to 59999; process 61234 gets 41234.
  const auto mdns_port = static_cast<std::uint16_t>(40000 + ::getpid() % 20000);
  EXPECT_EQ(advertise_mdns(kSpace, 40123, variables({{"AMBRISA_API_ADVERTISE_MDNS", "0"}}), mdns_port), nullptr);
  // A pin without a storage root: the record carries the pin, yet its scheme stays http.
  auto handle = advertise_mdns(kSpace, 40123, variables({{"AMBRISA_API_TLS_SPKI_SHA256", "pin"}}), mdns_port);
  ASSERT_NE(handle, nullptr);
  auto browser = dns_sd::Browser::start(kApiServiceType, mdns_port);
  ASSERT_TRUE(browser) << browser.error();
  auto found = (*browser)->next(std::chrono::steady_clock::now() + 5s);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->full_name, "Ambrisa API 0a1b2c3d._ambrisa-api._tcp.local.");
  EXPECT_EQ(found->host, "ambrisa-api-0a1b2c3d4e5f.local.");
  EXPECT_EQ(found->port, 40123);
  EXPECT_EQ(dns_sd::txt_value(found->txt, "spkiSha256"), "pin");
  EXPECT_EQ(dns_sd::txt_value(found->txt, "scheme"), "http");
  EXPECT_FALSE(found->ipv4.empty());
}

}  // namespace
}  // namespace corbrin

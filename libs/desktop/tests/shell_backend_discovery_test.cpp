/*
 * Checks how answers from a service browse become the JSON list of backends. Most tests replace
 * the network with a scripted browser handed in as the start function, so the order and content of
 * the answers are fixed. One test announces a real service over multicast DNS and looks for it
 * with the default browser. The last goes through the command dispatcher to check that bad
 * arguments are refused by name.
 */
#include <gtest/gtest.h>

#include <deque>
#include <thread>

#include <nlohmann/json.hpp>

#include "ambrisa/desktop/ipc/dispatcher.hpp"
#include "ambrisa/desktop/shell/backend_discovery.hpp"
#include "ambrisa/platform/uuid.hpp"
#include "ipc_test_support.hpp"

namespace ambrisa::desktop::shell {
namespace {

namespace dns_sd = platform::dns_sd;
using namespace std::chrono_literals;

// Answers its scripted services, then nothing until the deadline.
class ScriptedBrowser final : public dns_sd::Browser {
 public:
  explicit ScriptedBrowser(std::deque<dns_sd::ResolvedService> answers) : answers_(std::move(answers)) {}
  std::optional<dns_sd::ResolvedService> next(std::chrono::steady_clock::time_point deadline) override {
    if (answers_.empty()) {
      // Sleeping out the deadline imitates a quiet network, so a script that has run dry costs the
      // caller the rest of its browse time.
      std::this_thread::sleep_until(deadline);
      return std::nullopt;
    }
    auto next = answers_.front();
    answers_.pop_front();
    return next;
  }

 private:
  std::deque<dns_sd::ResolvedService> answers_;
};

// Builds one resolved service. The defaults give a single IPv4 address and port 8443, so a test
// spells out only what it is about.
dns_sd::ResolvedService answer(std::string name, std::vector<dns_sd::TxtEntry> txt,
                               std::vector<std::array<std::uint8_t, 4>> ipv4 = {{192, 0, 2, 9}},
                               std::uint16_t port = 8443) {
  return {std::move(name), "host.local.", port, std::move(txt), std::move(ipv4)};
}

// The script is captured by value, so each start gets a browser with the full list. The type
// pointer is kept as it is and must outlive the returned function.
BrowserStart scripted(std::deque<dns_sd::ResolvedService> answers, std::string* type = nullptr) {
  return [answers, type](const std::string& asked) -> std::expected<std::unique_ptr<dns_sd::Browser>, std::string> {
    if (type) *type = asked;
    return std::make_unique<ScriptedBrowser>(answers);
  };
}

TEST(BackendDiscovery, BrowseTimeIsClamped) {
  // No value means 1500; anything else is held between 250 and 5000. For example 100 rises to 250,
  // 4999 passes unchanged and 10000 drops to 5000.
  const std::vector<std::pair<std::optional<std::uint64_t>, int>> cases = {
      {std::nullopt, 1500}, {0, 250}, {100, 250}, {250, 250}, {251, 251}, {4999, 4999}, {5000, 5000}, {10000, 5000}};
  for (const auto& [timeout, expected] : cases) EXPECT_EQ(discovery_browse_time(timeout).count(), expected);
}

TEST(BackendDiscovery, OneEntryPerBackendSortedWithTheLastAnswerKept) {
  std::string type;
  // aaaa answers twice, and the later a2 supplies its name, address and port. The answers without
  // a backendId or without an address yield no entry. bbbb arrives first but is listed second,
  // because the list is sorted by id.
  auto reply = discover_ambrisa_backends(
      0, scripted({answer("b._ambrisa-api._tcp.local.", {{"backendId", "bbbb"}, {"scheme", "https"}, {"spkiSha256", "pin"}}),
                   answer("a1._ambrisa-api._tcp.local.", {{"BackendID", "aaaa"}}, {{10, 0, 0, 1}, {10, 0, 0, 2}}, 80),
                   answer("none._ambrisa-api._tcp.local.", {{"scheme", "https"}}),
                   answer("noip._ambrisa-api._tcp.local.", {{"backendId", "cccc"}}, {}),
                   answer("a2._ambrisa-api._tcp.local.", {{"backendId", "aaaa"}, {"spkiSha256", std::nullopt}}, {{10, 0, 0, 3}}, 81)},
               &type));
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(type, "_ambrisa-api._tcp.local.");
  // A missing scheme gives http. A TXT key present without a value gives an empty string here,
  // whereas an absent key gives null, as checked below.
  EXPECT_EQ(*reply,
            R"([{"backendId":"aaaa","serviceName":"a2._ambrisa-api._tcp.local.","endpoint":"http://10.0.0.3:81","spkiSha256":""},)"
            R"({"backendId":"bbbb","serviceName":"b._ambrisa-api._tcp.local.","endpoint":"https://192.0.2.9:8443","spkiSha256":"pin"}])");
  auto empty = discover_ambrisa_backends(std::nullopt, scripted({answer("x", {{"backendId", "x"}})}));
  ASSERT_TRUE(empty);
  EXPECT_EQ(nlohmann::json::parse(*empty)[0]["spkiSha256"], nullptr);
}

TEST(BackendDiscovery, ABrowseThatCannotStartFailsWithItsText) {
  auto reply = discover_ambrisa_backends(0, [](const std::string&) -> std::expected<std::unique_ptr<dns_sd::Browser>, std::string> {
    return std::unexpected(std::string("The mDNS port 5353 could not be bound: Permission denied"));
  });
  // The text from the failed start must reach the caller unchanged, with nothing added around it.
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), "The mDNS port 5353 could not be bound: Permission denied");
}

// A server announced on this machine's multicast group is found by the real browse.
TEST(BackendDiscovery, FindsAnAnnouncedServerOverMdns) {
  auto responder = dns_sd::Responder::start();
  ASSERT_TRUE(responder) << responder.error();
  // A random id keeps the entry apart from other servers and from other runs of this test on the
  // same network.
  const std::string id = platform::Uuid::random_v4().to_string();
  ASSERT_TRUE((*responder)->register_service(
      {kBackendServiceType, "Ambrisa API " + id.substr(0, 8), "ambrisa-api-" + id.substr(0, 8) + ".local.", 41234,
       {{"backendId", id}, {"transport", "result-command-api.v1"}, {"scheme", "http"}}}));
  auto reply = discover_ambrisa_backends(1500);
  ASSERT_TRUE(reply) << reply.error();
  // Other servers of the network may answer too; ours is there once.
  nlohmann::json ours;
  for (const auto& entry : nlohmann::json::parse(*reply))
    if (entry["backendId"] == id) ours = entry;
  ASSERT_FALSE(ours.is_null()) << *reply;
  EXPECT_EQ(ours["serviceName"], "Ambrisa API " + id.substr(0, 8) + "._ambrisa-api._tcp.local.");
  // The endpoint is expected to use the first interface address. at() throws if the machine has no
  // IPv4 address, which ends the test as a failure.
  const auto a = dns_sd::interface_ipv4_addresses().at(0);
  EXPECT_EQ(ours["endpoint"], "http://" + std::to_string(a[0]) + "." + std::to_string(a[1]) + "." +
                                  std::to_string(a[2]) + "." + std::to_string(a[3]) + ":41234");
  EXPECT_EQ(ours["spkiSha256"], nullptr);
}

TEST(BackendDiscovery, TheCommandRefusesABadTimeout) {
  // The dispatcher takes a pointer to the registry and a runner from the queue, so both are
  // declared before it and destroyed after it.
  ipc::StateRegistry states;
  testing::QueuedTasks tasks;
  ipc::Dispatcher dispatcher{ipc::build_handlers(), tasks.runner(), ipc::CommandEnvironment{&states, nullptr, {}}};
  // A negative number, a fraction and a string. Unlike a small value such as 0, these are refused
  // and not clamped.
  for (const char* args : {R"({"timeoutMs":-1})", R"({"timeoutMs":1.5})", R"({"timeoutMs":"x"})"}) {
    SCOPED_TRACE(args);
    auto reply = testing::call(dispatcher, tasks, "discover_ambrisa_backends", args);
    ASSERT_FALSE(reply.ok);
    EXPECT_NE(reply.value.find("timeoutMs"), std::string::npos) << reply.value;
  }
}

}  // namespace
}  // namespace ambrisa::desktop::shell

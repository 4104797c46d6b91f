// What of an offer needs no catalog: the query encoding of the
// pairing URI and the direct-connection settings read from the environment.
#include "ambrisa/sync/pairing_offer.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace ambrisa::sync {
namespace {

TEST(PairingUri, QueryValuesAreFormEncoded) {
  // A space becomes "+", so a real plus has to become "%2B" to stay distinct. Escaping works byte
  // by byte, which turns the two bytes of "\xC3\xA9" into two escapes. The second case holds the
  // ends of each kept range and the four kept signs.
  const std::pair<std::string, std::string> cases[] = {
      {"https://[fe80::1]:6830", "https%3A%2F%2F%5Bfe80%3A%3A1%5D%3A6830"},
      {"AZaz09*-._", "AZaz09*-._"},
      {"a b+c", "a+b%2Bc"},
      {"~/?#&=%", "%7E%2F%3F%23%26%3D%25"},
      {"\xC3\xA9", "%C3%A9"},
      {"", ""},
  };
  for (const auto& [value, encoded] : cases) EXPECT_EQ(form_urlencode(value), encoded) << value;
}

using Variables = std::map<std::string, std::string, std::less<>>;

// A valid set that the tests below change one variable at a time. 65535 is the largest port that
// fits, and the external node has blanks and a line break around it to show the trimming.
Variables complete_variables() {
  return {{"AMBRISA_DIRECT_NODE_ID", "node"},
          {"AMBRISA_DIRECT_PEER_ID", "peer"},
          {"AMBRISA_DIRECT_NETWORK_SECRET", std::string(32, 's')},
          {"AMBRISA_DIRECT_VIRTUAL_IPV4", "10.0.0.2"},
          {"AMBRISA_DIRECT_TARGET_IPV4", "10.0.0.1"},
          {"AMBRISA_DIRECT_TARGET_PORT", "6830"},
          {"AMBRISA_DIRECT_LOOPBACK_PORT", "65535"},
          {"AMBRISA_DIRECT_EXTERNAL_NODE", "  tcp://relay.example:11010 \n"}};
}

// Stands in for the process environment, so the tests neither read nor change real variables. An
// absent name gives no value and an empty entry gives an empty text; the code must refuse both.
std::optional<DirectPeerConfig> read(const Variables& variables) {
  return direct_config_from([&variables](std::string_view name) -> std::optional<std::string> {
    // The map's std::less<> comparator lets it be searched by string_view without building a
    // string.
    const auto found = variables.find(name);
    return found == variables.end() ? std::nullopt : std::optional<std::string>(found->second);
  });
}

TEST(DirectConfig, AllEightVariablesMakeAConfiguration) {
  const auto config = read(complete_variables());
  ASSERT_TRUE(config.has_value());
  EXPECT_EQ(config->target_port, 6830);
  EXPECT_EQ(config->loopback_port, 65535);
  // The blanks and the line break around the value are gone.
  EXPECT_EQ(config->external_node, "tcp://relay.example:11010");
  // No variable sets this field or the three relay fields below, so these lines pin the defaults
  // of DirectPeerConfig.
  EXPECT_TRUE(config->p2p_only);
  EXPECT_EQ(config->relay_mode, "disabled");
  EXPECT_FALSE(config->relay_data);
  EXPECT_TRUE(config->relay_network_whitelist.empty());
  // A secret of 32 characters counts characters, not bytes.
  Variables accented = complete_variables();
  accented["AMBRISA_DIRECT_NETWORK_SECRET"] = "";
  for (int i = 0; i < 32; ++i) accented["AMBRISA_DIRECT_NETWORK_SECRET"] += "\xC3\xA9";
  EXPECT_TRUE(read(accented).has_value());
}

TEST(DirectConfig, AnIncompleteOrInvalidEnvironmentConfiguresNothing) {
  // No value means the variable is removed. The secret is one character short of 32, and 65536 is
  // one above the largest port. The other ports fail on a sign, a letter at the end and a leading
  // blank, and the external node is empty once trimmed.
  const std::pair<std::string, std::optional<std::string>> changes[] = {
      {"AMBRISA_DIRECT_NODE_ID", std::nullopt},
      {"AMBRISA_DIRECT_PEER_ID", ""},
      {"AMBRISA_DIRECT_NETWORK_SECRET", std::string(31, 's')},
      {"AMBRISA_DIRECT_TARGET_PORT", "65536"},
      {"AMBRISA_DIRECT_TARGET_PORT", "-1"},
      {"AMBRISA_DIRECT_LOOPBACK_PORT", "80a"},
      {"AMBRISA_DIRECT_LOOPBACK_PORT", " 80"},
      {"AMBRISA_DIRECT_EXTERNAL_NODE", "   "},
  };
  for (const auto& [name, value] : changes) {
    // Starts from a fresh complete set each time, so the one change is the only possible reason
    // for the refusal.
    Variables variables = complete_variables();
    if (value) {
      variables[name] = *value;
    } else {
      variables.erase(name);
    }
    EXPECT_FALSE(read(variables).has_value()) << name << "=" << value.value_or("(unset)");
  }
}

}  // namespace
}  // namespace ambrisa::sync

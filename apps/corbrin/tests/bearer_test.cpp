// The bearer rule, byte for byte.
#include <gtest/gtest.h>

#include "http/bearer.hpp"

namespace corbrin {
namespace {

TEST(Bearer, HeaderForms) {
  const std::string token(40, 't');
  std::string one_wrong = "Bearer " + token;
  one_wrong[20] = 'u';
  const std::string other_token = std::string(40, 'w');
  struct Case {
    const char* name;
    std::optional<std::string> value;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"exact", "Bearer " + token, true},
      {"missing", std::nullopt, false},
      {"lower-case scheme", "bearer " + token, false},
      {"two spaces", "Bearer  " + token, false},
      {"trailing space", "Bearer " + token + " ", false},
      {"one wrong byte", one_wrong, false},
      {"the other program's token", "Bearer " + other_token, false},
      {"token only", token, false},
      {"scheme only", "Bearer ", false},
      {"short", "Bear", false},
      {"prefix of the token", "Bearer " + token.substr(0, 39), false},
      {"non-ASCII byte", "Bearer " + token.substr(0, 39) + "\xc3", false},
      {"control byte", "Bearer " + token.substr(0, 39) + "\x01", false},
      {"tab instead of space", "Bearer\t" + token, false},
  };
  for (const auto& c : cases) {
    const auto view = c.value ? std::optional<std::string_view>(*c.value) : std::nullopt;
    EXPECT_EQ(bearer_matches(view, token), c.accepted) << c.name;
  }
}

TEST(Bearer, FirstAuthorizationHeaderCountsAndNamesIgnoreCase) {
  const std::string token(32, 'k');
  EXPECT_TRUE(request_has_bearer({{"AUTHORIZATION", "Bearer " + token}}, token));
  EXPECT_FALSE(request_has_bearer({{"authorization", "Bearer wrong"}, {"authorization", "Bearer " + token}}, token));
  EXPECT_TRUE(equal_constant_time("abc", "abc"));
  EXPECT_FALSE(equal_constant_time("abc", "abd"));
  EXPECT_FALSE(equal_constant_time("abc", "abcd"));
}

}  // namespace
}  // namespace corbrin

#include "ambrisa/platform/base64url.hpp"

#include "ambrisa/platform/base64.hpp"

#include <gtest/gtest.h>

#include "ambrisa/platform/secure_random.hpp"
#include "ambrisa/platform/sha256.hpp"

namespace ambrisa::platform {
namespace {

// The test vectors of RFC 4648 section 10 without padding, and bytes that
// use the two URL-safe characters.
TEST(Base64Url, EncodesAndDecodesBothWays) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},         {"f", "Zg"},           {"fo", "Zm8"},           {"foo", "Zm9v"},
      {"foob", "Zm9vYg"}, {"fooba", "Zm9vYmE"}, {"foobar", "Zm9vYmFy"}, {"\xFB\xFF\xBF", "-_-_"},
  };
  for (const auto& [bytes, text] : cases) {
    EXPECT_EQ(base64url_encode(bytes), text);
    EXPECT_EQ(base64url_decode(text), bytes) << text;
  }
  // Padding, the standard alphabet, impossible lengths and set unused bits are refused.
  for (const std::string text : {"Zg==", "+/+/", "Z", "Zh"}) {
    EXPECT_FALSE(base64url_decode(text).has_value()) << text;
  }
}

// The test vectors of RFC 4648 section 10, and bytes that use "+" and "/".
TEST(Base64, EncodesWithPadding) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},           {"f", "Zg=="},         {"fo", "Zm8="},           {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {"\xFB\xFF\xBF", "+/+/"},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(base64_encode(bytes), text);
}

TEST(SecureRandom, DrawsFreshBytes) {
  const auto first = secure_random_bytes(32);
  const auto second = secure_random_bytes(32);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->size(), 32u);
  EXPECT_NE(*first, *second);
  EXPECT_EQ(sha256_bytes("abc").size(), 32u);
  EXPECT_EQ(base64url_encode(sha256_bytes("abc")), "ungWv48Bz-pBQUDeXa4iI7ADYaOWF3qctBD_YfIAFa0");
}

}  // namespace
}  // namespace ambrisa::platform

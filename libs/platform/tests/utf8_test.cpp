#include "ambrisa/platform/utf8.hpp"

#include <gtest/gtest.h>

namespace ambrisa::platform {
namespace {

TEST(Utf8, AppendsEachSequenceLength) {
  const std::pair<char32_t, std::string> cases[] = {{U'A', "A"},          {0x7F, "\x7F"},
                                                    {0xE9, "\xC3\xA9"},   {0x7FF, "\xDF\xBF"},
                                                    {0x20AC, "\xE2\x82\xAC"}, {0xFFFD, "\xEF\xBF\xBD"},
                                                    {0x1F600, "\xF0\x9F\x98\x80"}, {0x10FFFF, "\xF4\x8F\xBF\xBF"}};
  for (const auto& [code, bytes] : cases) {
    std::string out = "x";
    append_utf8(out, code);
    EXPECT_EQ(out, "x" + bytes) << static_cast<unsigned>(code);
  }
}

TEST(Utf8, WhiteSpaceIsTheUnicodeProperty) {
  for (const char32_t c : {0x09u, 0x0Du, 0x20u, 0x85u, 0xA0u, 0x1680u, 0x2000u, 0x200Au, 0x2028u, 0x2029u, 0x202Fu,
                           0x205Fu, 0x3000u}) {
    EXPECT_TRUE(is_unicode_whitespace(c)) << static_cast<unsigned>(c);
  }
  for (const char32_t c : {0x08u, 0x0Eu, 0x1Fu, 0x61u, 0x180Eu, 0x200Bu, 0x2060u, 0xFEFFu}) {
    EXPECT_FALSE(is_unicode_whitespace(c)) << static_cast<unsigned>(c);
  }
}

}  // namespace
}  // namespace ambrisa::platform

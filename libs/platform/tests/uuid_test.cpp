/*
 * Checks Uuid through its text: parse must accept four spellings of one value and refuse near
 * misses, and two random values must differ.
 */
#include "ambrisa/platform/uuid.hpp"

#include <gtest/gtest.h>

namespace {

using ambrisa::platform::Uuid;

TEST(Uuid, AcceptsTheFourTextForms) {
  const std::string canonical = "67e55044-10b1-426f-9247-bb680e5fe0c8";
  for (const char* text : {"67e55044-10b1-426f-9247-bb680e5fe0c8", "67E5504410B1426F9247BB680E5FE0C8",
                           "{67e55044-10b1-426f-9247-bb680e5fe0c8}", "urn:uuid:67e55044-10B1-426f-9247-bb680e5fe0c8"}) {
    auto uuid = Uuid::parse(text);
    ASSERT_TRUE(uuid.has_value()) << text << ": " << uuid.error();
    EXPECT_EQ(uuid->to_string(), canonical) << text;
  }
}

TEST(Uuid, RefusesMalformedText) {
  // Apart from the empty string, each text is one slip from a valid form, such as 35 characters
  // instead of 36.
  for (const char* text : {"", "67e55044-10b1-426f-9247-bb680e5fe0c", "67e55044_10b1-426f-9247-bb680e5fe0c8",
                           "g7e55044-10b1-426f-9247-bb680e5fe0c8", "(67e55044-10b1-426f-9247-bb680e5fe0c8)",
                           " 67e55044-10b1-426f-9247-bb680e5fe0c8"}) {
    EXPECT_FALSE(Uuid::parse(text).has_value()) << text;
  }
}

TEST(Uuid, RandomIsVersionFourAndDistinct) {
  const Uuid a = Uuid::random_v4();
  const Uuid b = Uuid::random_v4();
  EXPECT_NE(a, b);
  // Index 14 opens the third group: 8 digits, a hyphen, 4 digits, a hyphen.
  EXPECT_EQ(a.to_string()[14], '4');
  EXPECT_NE(std::string("89ab").find(a.to_string()[19]), std::string::npos);
}

}  // namespace

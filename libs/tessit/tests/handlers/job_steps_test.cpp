/*
 * Checks that relative_library_path strips the library root, keeps Unicode names byte for byte,
 * and refuses malformed UTF-8 with the kind NonUnicodePath.
 */
#include "ambrisa/tessit/handlers/job_steps.hpp"

#include <gtest/gtest.h>

namespace ambrisa::tessit::handlers {
namespace {

TEST(RelativeLibraryPath, KeepsUnicodeComponentsAndRefusesInvalidOnes) {
  struct Case {
    std::string path;
    std::optional<std::string> relative;  // nothing: refused as a non-Unicode path
  };
  // The refused bytes break UTF-8 in different ways: FF occurs in no sequence, C0 AF spells a
  // slash in two bytes instead of one, and ED A0 80 would be the surrogate U+D800.
  const Case cases[] = {
      {"/library/a/b.jpg", "a/b.jpg"},
      {"/library/caf\xC3\xA9", "caf\xC3\xA9"},  // a multi-byte character at the very end
      {"/library/\xE6\x97\xA5\xE6\x9C\xAC/\xF0\x9F\x93\xB7.heic", "\xE6\x97\xA5\xE6\x9C\xAC/\xF0\x9F\x93\xB7.heic"},
      {"/library/bad\xFF.jpg", std::nullopt},
      {"/library/\xC0\xAF.jpg", std::nullopt},  // overlong
      {"/library/\xED\xA0\x80.jpg", std::nullopt},  // surrogate
  };
  for (const auto& c : cases) {
    const auto got = relative_library_path(c.path, "/library");
    if (c.relative) {
      ASSERT_TRUE(got) << c.path << ": " << got.error().message();
      EXPECT_EQ(*got, *c.relative);
    } else {
      ASSERT_FALSE(got) << c.path;
      EXPECT_EQ(got.error().kind, LibraryError::Kind::NonUnicodePath) << c.path;
    }
  }
}

}  // namespace
}  // namespace ambrisa::tessit::handlers

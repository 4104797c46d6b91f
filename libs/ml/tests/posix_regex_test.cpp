// The programs that link the tokenizer's Oniguruma keep the C library's POSIX
// regex functions: Oniguruma exports the same names with other flags, and
// other libraries in the process (Mesa's driver configuration) call them.
#include <regex.h>

#include <gtest/gtest.h>

namespace {

TEST(PosixRegex, TheCLibraryAnswersRegcompAndRegexec) {
  regex_t pattern;
  ASSERT_EQ(::regcomp(&pattern, "^a+b$", REG_EXTENDED | REG_NOSUB), 0);
  // Oniguruma would read REG_EXTENDED as its case-insensitive flag and the
  // pattern as a basic one, with "+" a plain character.
  EXPECT_EQ(::regexec(&pattern, "aab", 0, nullptr, 0), 0);
  EXPECT_EQ(::regexec(&pattern, "AAB", 0, nullptr, 0), REG_NOMATCH);
  EXPECT_EQ(::regexec(&pattern, "a+b", 0, nullptr, 0), REG_NOMATCH);
  ::regfree(&pattern);
}

}  // namespace

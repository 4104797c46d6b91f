/*
 * Checks encoding, decoding, validation, repair, trimming and control character removal on
 * hand-written byte sequences. Most cases sit at the edges of the encoding: the first and last
 * code point of a length, the surrogate gap, and sequences that are cut short or longer than
 * needed. The functions must agree on what is well formed, so decoding refuses the surrogate that
 * validation rejects, and repaired text has to pass validation.
 */
#include "ambrisa/platform/utf8.hpp"

#include <gtest/gtest.h>

namespace ambrisa::platform {
namespace {

TEST(Utf8, AppendsEachSequenceLength) {
  // Code points at the end of a length are included: 7F is the last with one byte, 7FF the last
  // with two and 10FFFF the last of all. E9 is 11 101001 in binary, which gives C3 for the upper
  // bits and A9 for the lower six.
  const std::pair<char32_t, std::string> cases[] = {{U'A', "A"},          {0x7F, "\x7F"},
                                                    {0xE9, "\xC3\xA9"},   {0x7FF, "\xDF\xBF"},
                                                    {0x20AC, "\xE2\x82\xAC"}, {0xFFFD, "\xEF\xBF\xBD"},
                                                    {0x1F600, "\xF0\x9F\x98\x80"}, {0x10FFFF, "\xF4\x8F\xBF\xBF"}};
  for (const auto& [code, bytes] : cases) {
    // Starting with a letter shows that the bytes are added and the existing text is kept.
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
  // Near misses: 08 and 0E lie just outside the range 09 to 0D, and 200B, 2060 and FEFF are
  // invisible but lack the White_Space property.
  for (const char32_t c : {0x08u, 0x0Eu, 0x1Fu, 0x61u, 0x180Eu, 0x200Bu, 0x2060u, 0xFEFFu}) {
    EXPECT_FALSE(is_unicode_whitespace(c)) << static_cast<unsigned>(c);
  }
}

struct ValidityCase {
  const char* what;
  std::string bytes;
  bool valid;
};

TEST(Utf8, ValidityFollowsTheWellFormedRule) {
  using namespace std::string_literals;
  // The s suffix keeps the text after the NUL, where a plain literal would end. Invalid rows often
  // sit one step past a valid one: E0 9F BF would decode to 7FF, which fits in two bytes, ED A0 80
  // to D800, the first surrogate, and F4 90 80 80 to 110000, one above the last code point.
  const ValidityCase cases[] = {
      {"empty", "", true},
      {"ASCII", "plain text", true},
      {"NUL is a code point", "a\0b"s, true},
      {"two bytes", "\xC3\xA9", true},
      {"three bytes", "\xE2\x82\xAC", true},
      {"four bytes", "\xF0\x9F\x98\x80", true},
      {"last code point", "\xF4\x8F\xBF\xBF", true},
      {"last before surrogates", "\xED\x9F\xBF", true},
      {"first after surrogates", "\xEE\x80\x80", true},
      {"multi-byte at the very end", "caf\xC3\xA9", true},
      {"overlong two-byte NUL", "\xC0\x80", false},
      {"overlong two-byte slash", "\xC1\xAF", false},
      {"overlong three-byte", "\xE0\x80\xAF", false},
      {"overlong three-byte at the edge", "\xE0\x9F\xBF", false},
      {"overlong four-byte", "\xF0\x8F\xBF\xBF", false},
      {"high surrogate", "\xED\xA0\x80", false},
      {"low surrogate", "\xED\xBF\xBF", false},
      {"surrogate pair as two sequences", "\xED\xA0\xBD\xED\xB8\x80", false},
      {"above U+10FFFF", "\xF4\x90\x80\x80", false},
      {"five-byte lead", "\xF8\x88\x80\x80\x80", false},
      {"lead F5", "\xF5\x80\x80\x80", false},
      {"lone continuation", "\x80", false},
      {"truncated two-byte", "a\xC3", false},
      {"truncated three-byte", "\xE2\x82", false},
      {"truncated four-byte", "\xF0\x9F\x98", false},
      {"continuation missing mid-text", "\xE2\x82x", false},
      {"byte FF", "\xFF", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << c.what;
}

TEST(Utf8, DecodesOneCodePointOrNothing) {
  // Byte offsets: the letter at 0, the two-byte character at 1, the four-byte one at 3, and an
  // encoded surrogate at 7.
  const std::string text = "a\xC3\xA9\xF0\x9F\x98\x80\xED\xA0\x80";
  const auto a = decode_utf8(text, 0);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->value, U'a');
  EXPECT_EQ(a->length, 1u);
  const auto e = decode_utf8(text, 1);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->value, 0xE9u);
  EXPECT_EQ(e->length, 2u);
  const auto smile = decode_utf8(text, 3);
  ASSERT_TRUE(smile);
  EXPECT_EQ(smile->value, 0x1F600u);
  EXPECT_EQ(smile->length, 4u);
  EXPECT_FALSE(decode_utf8(text, 2));   // a continuation byte
  EXPECT_FALSE(decode_utf8(text, 7));   // a surrogate
  EXPECT_FALSE(decode_utf8(text, 99));  // past the end
}

TEST(Utf8, LossyReplacesEachMaximalInvalidPart) {
  // A valid beginning that breaks off becomes one replacement: E2 82 gives one. Where the second
  // byte already rules the sequence out, each byte is replaced by itself, so F4 90 80 80 gives
  // four. The literals are split before "b" because a hex escape would otherwise take that letter
  // as a digit.
  const std::pair<std::string, std::string> cases[] = {
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
      {"\xE2\x82", "\xEF\xBF\xBD"},                                  // one cut-short sequence
      {"\xE2\x82x", "\xEF\xBF\xBDx"},
      {"\xC0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD"},                    // overlong: each byte
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate: each byte
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(utf8_lossy(in), out);
    EXPECT_TRUE(is_valid_utf8(utf8_lossy(in)));
  }
}

TEST(Utf8, TrimsWhiteSpaceCodePointsAndStopsAtInvalidBytes) {
  struct Case {
    // The expected result after trimming both ends, just the start, and just the end.
    std::string in, both, start, end;
  };
  // Trimming goes by whole code points: C2 A0 at the end is removed as one no-break space, while a
  // lone A0 byte is invalid and stops the trim, even with a space right behind it.
  const Case cases[] = {
      {"", "", "", ""},
      {"  a b \t", "a b", "a b \t", "  a b"},
      {"\xE3\x80\x80x\xC2\xA0", "x", "x\xC2\xA0", "\xE3\x80\x80x"},  // ideographic and no-break space
      {"\xE2\x80\xA8\xE2\x80\xA9", "", "", ""},                       // line and paragraph separators
      {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx", "\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},  // zero width space is not white space
      {" \xFF ", "\xFF", "\xFF ", " \xFF"},
      {"\xA0 x", "\xA0 x", "\xA0 x", "\xA0 x"},  // a lone continuation byte stays
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trim_unicode_whitespace(c.in), c.both) << c.in;
    EXPECT_EQ(trim_unicode_whitespace_start(c.in), c.start) << c.in;
    EXPECT_EQ(trim_unicode_whitespace_end(c.in), c.end) << c.in;
  }
}

TEST(Utf8Text, StripControlCharactersKeepsAtMostNCharacters) {
  // Each of these characters takes two bytes, so the 128 that are kept fill 256 bytes: the limit
  // counts characters, not bytes.
  std::string e200, e128;
  for (int i = 0; i < 200; ++i) e200 += "\xc3\xa9";
  for (int i = 0; i < 128; ++i) e128 += "\xc3\xa9";
  const std::string controls = std::string("\x01\x02\x03\x04\x05\x06\x07\x08\x0b\x7f");
  struct Case {
    std::string in;
    std::size_t max;
    std::string out;
  };
  // Removed controls do not use up the limit: ten of them followed by 128 characters still give
  // all 128. The no-break space and the zero width space are not controls and stay.
  const Case cases[] = {
      {"Sky\tMask\n", 80, "SkyMask"},
      {e200, 128, e128},
      {controls + e128, 128, e128},
      {"a\xc2\xa0" "b\xe2\x80\x8b" "c\xc2\x85" "d", 80, "a\xc2\xa0" "b\xe2\x80\x8b" "cd"},  // NEL (U+0085) is a control
      {"", 80, ""},
      {"abc", 2, "ab"},
  };
  for (const auto& c : cases) EXPECT_EQ(strip_control_characters(c.in, c.max), c.out) << c.in;
}

}  // namespace
}  // namespace ambrisa::platform

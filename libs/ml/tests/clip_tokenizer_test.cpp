// The CLIP tokenizer built from a small vocabulary and merges file the test
// writes: hand-checked ids for prompts that exercise the normaliser, the word
// pattern, the byte-level step and the merges, and every build failure.
#include "ambrisa/ml/clip_tokenizer.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/clip_standins.hpp"
#include "support/standin_models.hpp"

namespace ambrisa::ml {
namespace {

namespace fs = std::filesystem;
using testing::write_file;

std::vector<std::uint32_t> ids_of(const ClipTokenizer& tokenizer, std::string_view prompt) {
  auto encoding = tokenizer.encode(prompt, true);
  EXPECT_TRUE(encoding) << encoding.error().message;
  return encoding ? encoding->ids : std::vector<std::uint32_t>{};
}

TEST(ClipTokenizer, EncodesHandCheckedPrompts) {
  testing::TempFolder dir("clip-tokenizer");
  const auto files = testing::write_clip_tokenizer_files(dir.path());
  auto tokenizer = build_clip_tokenizer(files.vocabulary, files.merges);
  ASSERT_TRUE(tokenizer) << tokenizer.error().message();
  using V = std::vector<std::uint32_t>;
  const struct {
    const char* prompt;
    V ids;
  } cases[] = {
      // Merges build whole words: p h -> ph, ph o -> pho, t o</w> -> to</w>, pho to</w> -> photo</w>.
      {"a photo of a cat", {90, 20, 36, 32, 20, 31, 91}},
      // Several blanks, tabs and line breaks, and capitals, change nothing.
      {"  A\tPHOTO \n\n of a   Cat ", {90, 20, 36, 32, 20, 31, 91}},
      // The contraction is a piece of its own; every digit is one piece; a run of marks stays together.
      {"cat's 2024 !!", {90, 31, 37, 26, 27, 26, 28, 38, 91}},
      {"cat!!", {90, 31, 38, 91}},
      // Bytes map to their printable characters: é is "Ã©"; the decomposed form is composed first (NFC)
      // and the capital is lowered.
      {"\xC3\xA9", {90, 42, 91}},
      {"e\xCC\x81", {90, 42, 91}},
      {"\xC3\x89", {90, 42, 91}},
      // Characters the vocabulary lacks become the unknown token, which is the end token.
      {"dog", {90, 91, 5, 91, 91}},
      // The special token texts are pieces of their own (the stand-in vocabulary has no merges for them).
      {"", {90, 91}},
  };
  for (const auto& c : cases) EXPECT_EQ(ids_of(*tokenizer, c.prompt), c.ids) << "'" << c.prompt << "'";

  // The tokenizer neither cuts nor pads: 100 words give 102 ids.
  std::string long_prompt;
  for (int i = 0; i < 100; ++i) long_prompt += "a ";
  EXPECT_EQ(ids_of(*tokenizer, long_prompt).size(), 102U);
  EXPECT_EQ(tokenizer->token_to_id("<|endoftext|>"), 91U);
}

TEST(ClipTokenizer, BuildFailuresNameTheirCause) {
  testing::TempFolder dir("clip-tokenizer-failures");
  const auto files = testing::write_clip_tokenizer_files(dir.path());
  const std::string vocabulary = testing::read_file(files.vocabulary);
  auto vocabulary_without = [&](const char* token) {
    nlohmann::json vocab = nlohmann::json::parse(vocabulary);
    vocab.erase(token);
    return vocab.dump();
  };
  const struct {
    const char* label;
    std::string vocabulary;
    std::string merges;
    std::string message;
  } cases[] = {
      {"not an object", "[1, 2]", "", "cannot build CLIP tokenizer: "},
      {"not JSON", "{\"a\": ", "", "cannot build CLIP tokenizer: "},
      {"an id that is not an unsigned integer", "{\"a\": \"one\"}", "", "cannot build CLIP tokenizer: "},
      {"a merges line of three symbols", vocabulary, "#version: 0.2\nc a\na b c\n",
       "cannot build CLIP tokenizer: " + (dir / "merges.txt").string() +
           " line 3 is not two symbols separated by one blank"},
      {"a merge outside the vocabulary", vocabulary, "x y\n", "cannot build CLIP tokenizer: "},
      {"no start token", vocabulary_without("<|startoftext|>"), "c a\n", "CLIP tokenizer has no start token"},
      {"no end token", vocabulary_without("<|endoftext|>"), "c a\n", "CLIP tokenizer has no end token"},
  };
  for (const auto& c : cases) {
    write_file(dir / "vocab.json", c.vocabulary);
    write_file(dir / "merges.txt", c.merges);
    auto built = build_clip_tokenizer(dir / "vocab.json", dir / "merges.txt");
    ASSERT_FALSE(built) << c.label;
    EXPECT_TRUE(built.error().message().starts_with("curation provider failed: " + c.message))
        << c.label << ": " << built.error().message();
  }
  auto missing = build_clip_tokenizer(dir / "absent.json", files.merges);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "curation provider failed: cannot build CLIP tokenizer: cannot read " +
                                           (dir / "absent.json").string() + ": No such file or directory");
}

TEST(ClipTokenizer, FilesAreReadAsTextWithReplacementCharacters) {
  testing::TempFolder dir("clip-tokenizer-bytes");
  const auto files = testing::write_clip_tokenizer_files(dir.path());
  std::string vocabulary = testing::read_file(files.vocabulary);
  vocabulary.insert(1, "\"\xFF\": 99, ");
  write_file(files.vocabulary, vocabulary);
  auto tokenizer = build_clip_tokenizer(files.vocabulary, files.merges);
  ASSERT_TRUE(tokenizer) << tokenizer.error().message();
  EXPECT_EQ(tokenizer->token_to_id("\xEF\xBF\xBD"), 99U);
}

}  // namespace
}  // namespace ambrisa::ml

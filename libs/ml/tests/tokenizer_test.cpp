#include "ambrisa/ml/tokenizer.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace ambrisa::ml {
namespace {

using nlohmann::json;

const std::string kMeta = "\xE2\x96\x81";  // the word-start marker

// A small BPE tokenizer in the manner of SentencePiece models: spaces become
// the word-start marker, a marker is put in front, unknown characters fall
// back to byte tokens, and the text is framed by <bos> and <eos>.
json sentencepiece_style(bool merges_as_pairs = false) {
  json vocab = json::object();
  vocab["<pad>"] = 0;
  vocab["<eos>"] = 1;
  vocab["<bos>"] = 2;
  vocab["<unk>"] = 3;
  for (int b = 0; b < 256; ++b) {
    char name[8];
    std::snprintf(name, sizeof name, "<0x%02X>", b);
    vocab[name] = 4 + b;
  }
  const std::vector<std::string> pieces = {kMeta, "h", "e", "l", "o", "w", "r", "d", kMeta + "h", "ll",
                                           "ell", kMeta + "hell", kMeta + "hello", kMeta + "w", "or",
                                           kMeta + "wor", "ld", kMeta + "world", "\xE6\x97\xA5"};
  for (std::size_t i = 0; i < pieces.size(); ++i) vocab[pieces[i]] = 260 + static_cast<int>(i);
  const std::vector<std::pair<std::string, std::string>> merge_list = {
      {kMeta, "h"}, {"l", "l"},  {"e", "ll"},      {kMeta + "h", "ell"}, {kMeta + "hell", "o"},
      {kMeta, "w"}, {"o", "r"},  {kMeta + "w", "or"}, {"l", "d"},        {kMeta + "wor", "ld"}};
  json merges = json::array();
  for (const auto& [a, b] : merge_list) {
    if (merges_as_pairs) merges.push_back(json::array({a, b}));
    else merges.push_back(a + " " + b);
  }
  auto special = [](int id, const std::string& content) {
    return json{{"id", id}, {"content", content}, {"single_word", false}, {"lstrip", false},
                {"rstrip", false}, {"normalized", false}, {"special", true}};
  };
  return json{
      {"version", "1.0"},
      {"truncation", nullptr},
      {"padding", nullptr},
      {"added_tokens", json::array({special(0, "<pad>"), special(1, "<eos>"), special(2, "<bos>"),
                                    special(3, "<unk>"), special(279, "<mask>")})},
      {"normalizer",
       {{"type", "Sequence"},
        {"normalizers", json::array({json{{"type", "Prepend"}, {"prepend", kMeta}},
                                     json{{"type", "Replace"},
                                          {"pattern", {{"String", " "}}},
                                          {"content", kMeta}}})}}},
      {"pre_tokenizer", nullptr},
      {"post_processor",
       {{"type", "TemplateProcessing"},
        {"single", json::array({json{{"SpecialToken", {{"id", "<bos>"}, {"type_id", 0}}}},
                                json{{"Sequence", {{"id", "A"}, {"type_id", 0}}}},
                                json{{"SpecialToken", {{"id", "<eos>"}, {"type_id", 0}}}}})},
        {"pair", json::array()},
        {"special_tokens",
         {{"<bos>", {{"id", "<bos>"}, {"ids", {2}}, {"tokens", {"<bos>"}}}},
          {"<eos>", {{"id", "<eos>"}, {"ids", {1}}, {"tokens", {"<eos>"}}}}}}}},
      {"decoder", nullptr},
      {"model",
       {{"type", "BPE"}, {"dropout", nullptr}, {"unk_token", "<unk>"},
        {"continuing_subword_prefix", nullptr}, {"end_of_word_suffix", nullptr}, {"fuse_unk", true},
        {"byte_fallback", true}, {"vocab", vocab}, {"merges", merges}}}};
}

Tokenizer load(const json& file) {
  auto tokenizer = Tokenizer::from_json(file.dump());
  EXPECT_TRUE(tokenizer.has_value()) << (tokenizer ? "" : tokenizer.error().message);
  return std::move(*tokenizer);
}

std::vector<std::uint32_t> ids_of(const Tokenizer& tokenizer, const std::string& text,
                                  bool add_special = true) {
  auto encoding = tokenizer.encode(text, add_special);
  EXPECT_TRUE(encoding.has_value()) << (encoding ? "" : encoding.error().message);
  if (!encoding) return {};
  EXPECT_EQ(encoding->ids.size(), encoding->attention_mask.size());
  EXPECT_EQ(encoding->ids.size(), encoding->type_ids.size());
  EXPECT_EQ(encoding->ids.size(), encoding->tokens.size());
  return encoding->ids;
}

std::string repeated(const std::string& word, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += (i > 0 ? " " : "") + word;
  return out;
}

struct Case {
  const char* name;
  std::string text;
  std::vector<std::uint32_t> ids;
};

TEST(TokenizerTest, BytePairTokenizerEncodesTexts) {
  std::vector<std::uint32_t> truncated{2};
  truncated.insert(truncated.end(), 62, 272);
  truncated.push_back(1);
  const std::vector<Case> cases = {
      {"merged words", "hello world", {2, 272, 277, 1}},
      {"empty text", "", {2, 1}},
      {"partly merged", "held", {2, 268, 262, 276, 1}},
      {"character in the vocabulary", "\xE6\x97\xA5", {2, 260, 278, 1}},
      {"byte fallback", "h\xC3\xBC", {2, 268, 4 + 0xC3, 4 + 0xBC, 1}},
      {"four-byte character", "\xF0\x9F\x98\x80", {2, 260, 4 + 0xF0, 4 + 0x9F, 4 + 0x98, 4 + 0x80, 1}},
      {"special token in the text", "hello <mask>", {2, 272, 260, 279, 1}},
      // The normalizer runs on each stretch between special tokens.
      {"special token at the start", "<bos>hello", {2, 2, 272, 1}},
      {"truncation at 64", repeated("hello", 200), truncated},
  };
  for (const bool pairs : {false, true}) {
    Tokenizer tokenizer = load(sentencepiece_style(pairs));
    ASSERT_TRUE(tokenizer.set_truncation(TruncationParams{64, 0, TruncationStrategy::longest_first,
                                                          TruncationDirection::right}));
    for (const Case& c : cases) {
      EXPECT_EQ(ids_of(tokenizer, c.text), c.ids) << c.name << (pairs ? " (merges as pairs)" : "");
    }
  }
}

TEST(TokenizerTest, VariantsOfTheFileChangeTheOutput) {
  json fixed = sentencepiece_style();
  fixed["padding"] = {{"strategy", {{"Fixed", 8}}}, {"direction", "Right"}, {"pad_to_multiple_of", nullptr},
                      {"pad_id", 0}, {"pad_type_id", 0}, {"pad_token", "<pad>"}};
  Tokenizer padded = load(fixed);
  auto encoding = padded.encode("hello", true);
  ASSERT_TRUE(encoding);
  EXPECT_EQ(encoding->ids, (std::vector<std::uint32_t>{2, 272, 1, 0, 0, 0, 0, 0}));
  EXPECT_EQ(encoding->attention_mask, (std::vector<std::uint32_t>{1, 1, 1, 0, 0, 0, 0, 0}));
  EXPECT_EQ(encoding->tokens.back(), "<pad>");

  json bare = sentencepiece_style();
  bare["post_processor"] = nullptr;
  Tokenizer plain = load(bare);
  EXPECT_EQ(ids_of(plain, "hello world"), (std::vector<std::uint32_t>{272, 277}));
  ASSERT_TRUE(plain.set_truncation(TruncationParams{3, 0, TruncationStrategy::longest_first,
                                                    TruncationDirection::left}));
  EXPECT_EQ(ids_of(plain, "hello world hello world"), (std::vector<std::uint32_t>{277, 272, 277}));

  json no_fallback = sentencepiece_style();
  no_fallback["model"]["byte_fallback"] = false;
  Tokenizer unknown = load(no_fallback);
  EXPECT_EQ(ids_of(unknown, "h\xC3\xBC\xC3\xBC"), (std::vector<std::uint32_t>{2, 268, 3, 1}));
  no_fallback["model"]["fuse_unk"] = false;
  EXPECT_EQ(ids_of(load(no_fallback), "h\xC3\xBC\xC3\xBC"), (std::vector<std::uint32_t>{2, 268, 3, 3, 1}));

  json file_truncation = sentencepiece_style();
  file_truncation["truncation"] = {{"direction", "Right"}, {"max_length", 4}, {"strategy", "LongestFirst"},
                                   {"stride", 0}};
  EXPECT_EQ(ids_of(load(file_truncation), "hello world hello"), (std::vector<std::uint32_t>{2, 272, 277, 1}));
}

TEST(TokenizerTest, MetaspaceSplitsWordsBeforeTheModel) {
  json file = sentencepiece_style();
  file["normalizer"] = nullptr;
  file["pre_tokenizer"] = {{"type", "Metaspace"}, {"replacement", kMeta}, {"prepend_scheme", "always"},
                           {"split", true}};
  Tokenizer tokenizer = load(file);
  EXPECT_EQ(ids_of(tokenizer, "hello world", false), (std::vector<std::uint32_t>{272, 277}));
  file["pre_tokenizer"]["prepend_scheme"] = "first";
  Tokenizer first = load(file);
  EXPECT_EQ(ids_of(first, "hello", false), (std::vector<std::uint32_t>{272}));
  // After a special token the text is no longer at its start: no marker.
  EXPECT_EQ(ids_of(first, "<mask>hello", false), (std::vector<std::uint32_t>{279, 261, 270, 264}));
}

TEST(TokenizerTest, ByteLevelAndSplitPatterns) {
  // GPT-2 style: words by the byte-level pattern, bytes as printable characters.
  json gpt = {
      {"added_tokens", json::array()},
      {"normalizer", nullptr},
      {"pre_tokenizer", {{"type", "ByteLevel"}, {"add_prefix_space", false}, {"trim_offsets", true},
                         {"use_regex", true}}},
      {"post_processor", {{"type", "ByteLevel"}, {"trim_offsets", false}}},
      {"model", {{"type", "BPE"}, {"vocab", {{"a", 0}, {"b", 1}, {"\xC4\xA0", 2}, {"\xC4\xA0" "b", 3},
                                             {"\xC3\x83", 4}, {"\xC2\xA9", 5}, {"\xC3\x83\xC2\xA9", 6}}},
                 {"merges", json::array({"\xC4\xA0 b", "\xC3\x83 \xC2\xA9"})}}}};
  Tokenizer byte_level = load(gpt);
  EXPECT_EQ(ids_of(byte_level, "a b"), (std::vector<std::uint32_t>{0, 3}));
  EXPECT_EQ(ids_of(byte_level, "\xC3\xA9"), (std::vector<std::uint32_t>{6}));

  // CLIP style: lower-cased, split on a letter/digit pattern, words end in </w>.
  json clip = {
      {"normalizer", {{"type", "Sequence"},
                      {"normalizers", json::array({json{{"type", "NFC"}},
                                                   json{{"type", "Replace"}, {"pattern", {{"Regex", "\\s+"}}},
                                                        {"content", " "}},
                                                   json{{"type", "Lowercase"}}})}}},
      {"pre_tokenizer",
       {{"type", "Sequence"},
        {"pretokenizers",
         json::array({json{{"type", "Split"},
                           {"pattern", {{"Regex", "\\p{L}+|\\p{N}|[^\\s\\p{L}\\p{N}]+"}}},
                           {"behavior", "Removed"},
                           {"invert", true}},
                      json{{"type", "ByteLevel"}, {"add_prefix_space", false}, {"use_regex", false}}})}}},
      {"post_processor", {{"type", "RobertaProcessing"}, {"sep", {"<end>", 9}}, {"cls", {"<start>", 8}}}},
      {"model", {{"type", "BPE"}, {"end_of_word_suffix", "</w>"},
                 {"vocab", {{"a", 0}, {"b</w>", 1}, {"ab</w>", 2}, {"1</w>", 3}, {"2</w>", 4}, {"!</w>", 5},
                            {"\xC3\xA9</w>", 6}, {"<start>", 8}, {"<end>", 9}}},
                 {"merges", json::array({json::array({"a", "b</w>"})})}}}};
  Tokenizer clip_style = load(clip);
  EXPECT_EQ(ids_of(clip_style, "AB  12!"), (std::vector<std::uint32_t>{8, 2, 3, 4, 5, 9}));
}

TEST(TokenizerTest, WordPieceTokenizerEncodesTexts) {
  json file = {
      {"added_tokens", json::array({json{{"id", 2}, {"content", "[CLS]"}, {"special", true}},
                                    json{{"id", 3}, {"content", "[SEP]"}, {"special", true}}})},
      {"normalizer", {{"type", "Sequence"},
                      {"normalizers", json::array({json{{"type", "NFKC"}}, json{{"type", "Lowercase"}},
                                                   json{{"type", "Strip"}, {"strip_left", true},
                                                        {"strip_right", true}}})}}},
      {"pre_tokenizer", {{"type", "Whitespace"}}},
      {"post_processor", {{"type", "BertProcessing"}, {"sep", {"[SEP]", 3}}, {"cls", {"[CLS]", 2}}}},
      {"model", {{"type", "WordPiece"}, {"unk_token", "[UNK]"}, {"continuing_subword_prefix", "##"},
                 {"max_input_chars_per_word", 100},
                 {"vocab", {{"[PAD]", 0}, {"[UNK]", 1}, {"[CLS]", 2}, {"[SEP]", 3}, {"un", 4}, {"##aff", 5},
                            {"##able", 6}, {"hello", 7}, {"!", 8}, {"fi", 9}}}}}};
  Tokenizer tokenizer = load(file);
  const std::vector<Case> cases = {
      {"word pieces", "  Unaffable hello! ", {2, 4, 5, 6, 7, 8, 3}},
      {"unknown word whole", "unxable", {2, 1, 3}},
      {"compatibility form", "\xEF\xAC\x81", {2, 9, 3}},  // the fi ligature
      {"empty text", "", {2, 3}},
  };
  for (const Case& c : cases) EXPECT_EQ(ids_of(tokenizer, c.text), c.ids) << c.name;
}

TEST(TokenizerTest, RefusesBadFilesAndTexts) {
  const std::vector<std::pair<std::string, std::string>> files = {
      {"not json", "invalid tokenizer JSON"},
      {"[]", "must hold a JSON object"},
      {R"({"model": {"type": "Unigram", "vocab": []}})", "unsupported tokenizer model Unigram"},
      {R"({"model": {"type": "BPE", "vocab": {"a": 0}, "merges": ["a b"]}})", "missing from the vocabulary"},
      {R"({"model": {"type": "BPE", "vocab": {}}, "pre_tokenizer": {"type": "Split", "pattern": {"Regex": "(("}, "behavior": "Removed"}})",
       "invalid pattern"},
      {R"({"model": {"type": "BPE", "vocab": {}}, "normalizer": {"type": "Precompiled"}})",
       "unsupported normalizer Precompiled"},
  };
  for (const auto& [text, message] : files) {
    auto tokenizer = Tokenizer::from_json(text);
    ASSERT_FALSE(tokenizer.has_value()) << text;
    EXPECT_NE(tokenizer.error().message.find(message), std::string::npos) << tokenizer.error().message;
  }

  Tokenizer tokenizer = load(sentencepiece_style());
  auto invalid = tokenizer.encode("\xC3(", true);
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().message, "text is not valid UTF-8");
  EXPECT_FALSE(tokenizer.set_truncation(TruncationParams{2, 0, TruncationStrategy::longest_first,
                                                         TruncationDirection::right}));
  EXPECT_FALSE(tokenizer.set_truncation(TruncationParams{8, 6, TruncationStrategy::longest_first,
                                                         TruncationDirection::right}));

  const auto path = std::filesystem::temp_directory_path() / "ambrisa-tokenizer-test-missing.json";
  auto missing = Tokenizer::from_file(path);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message.find("failed to open"), std::string::npos);
}

TEST(TokenizerTest, ReadsTheFileFromDisk) {
  const auto dir = std::filesystem::temp_directory_path() /
                   ("ambrisa-tokenizer-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto path = dir / "tokenizer.json";
  std::ofstream(path) << sentencepiece_style().dump(2);
  auto tokenizer = Tokenizer::from_file(path);
  ASSERT_TRUE(tokenizer) << tokenizer.error().message;
  EXPECT_EQ(tokenizer->token_to_id("<mask>"), 279u);
  EXPECT_EQ(ids_of(*tokenizer, "hello world"), (std::vector<std::uint32_t>{2, 272, 277, 1}));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace ambrisa::ml

#pragma once

// The building blocks of a tokenizer read from `tokenizer.json`: text helpers,
// compiled patterns, normalizers, pre-tokenizers, the models and the
// post-processor. Each block is built from its JSON object and reports a
// readable message when the object is not one it knows.

#include <nlohmann/json.hpp>

#include "ambrisa/platform/utf8.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace ambrisa::ml::tokenization {

using Json = nlohmann::json;

// ---- UTF-8 text ----

// Byte length of the UTF-8 sequence that starts with `lead`, 0 if invalid.
std::size_t utf8_sequence_length(unsigned char lead);
// Decodes the code point at `pos` of valid UTF-8 text and advances `pos`.
char32_t next_code_point(std::string_view text, std::size_t& pos);
using platform::append_utf8;
using platform::is_unicode_whitespace;
bool is_word_character(char32_t code_point);
// Splits valid UTF-8 text into its characters, each as its own bytes.
std::vector<std::string_view> utf8_characters(std::string_view text);
std::string strip_whitespace(std::string_view text, bool left, bool right);
// The printable character that stands for each byte in byte-level vocabularies.
const std::string& byte_level_character(unsigned char byte);

// ---- patterns ----

struct Span {
  std::size_t begin = 0;
  std::size_t end = 0;
};

// A compiled Oniguruma pattern (UTF-8), shared and read-only once built.
class Pattern {
 public:
  static std::expected<Pattern, std::string> regex(std::string_view pattern);
  static Pattern literal(std::string text);
  // Every non-overlapping, non-empty match from left to right.
  [[nodiscard]] std::vector<Span> find_all(std::string_view text) const;

  struct Compiled;

 private:
  std::shared_ptr<const Compiled> compiled_;
  std::string literal_;
};

// Reads a `{"String": ...}` or `{"Regex": ...}` pattern object.
std::expected<Pattern, std::string> read_pattern(const Json& value);

// ---- normalizers ----

using Normalizer = std::function<std::string(std::string)>;
// A null value gives no normalizer (empty function).
std::expected<Normalizer, std::string> read_normalizer(const Json& value);

// ---- pre-tokenizers ----

// Splits each piece further; a piece never becomes empty.
using PreTokenizer = std::function<std::vector<std::string>(std::vector<std::string>, bool at_text_start)>;
std::expected<PreTokenizer, std::string> read_pre_tokenizer(const Json& value);

enum class SplitBehavior { removed, isolated, merged_with_previous, merged_with_next, contiguous };
std::vector<std::string> split_pieces(std::string_view text, const std::vector<Span>& matches,
                                      SplitBehavior behavior, bool invert);

// ---- models ----

struct Token {
  std::uint32_t id = 0;
  std::string text;
};

class Model {
 public:
  virtual ~Model() = default;
  virtual std::expected<void, std::string> tokenize(std::string_view word,
                                                    std::vector<Token>& out) const = 0;
  [[nodiscard]] virtual std::optional<std::uint32_t> token_to_id(std::string_view token) const = 0;
  [[nodiscard]] virtual std::size_t size() const = 0;
};

using Vocabulary = std::unordered_map<std::string, std::uint32_t>;
std::expected<Vocabulary, std::string> read_vocabulary(const Json& value);

std::expected<std::unique_ptr<Model>, std::string> read_bpe_model(const Json& value);
std::expected<std::unique_ptr<Model>, std::string> read_wordpiece_model(const Json& value);
std::expected<std::unique_ptr<Model>, std::string> read_model(const Json& value);

// ---- post-processor ----

struct TemplatePiece {
  bool is_sequence = false;  // the text's own tokens, else special tokens
  std::vector<std::uint32_t> ids;
  std::vector<std::string> tokens;
  std::uint32_t type_id = 0;
};

struct PostProcessor {
  std::vector<TemplatePiece> single;
  [[nodiscard]] std::size_t added_tokens() const;
};

// A null value gives none; processors that only move offsets give an empty template.
std::expected<std::optional<PostProcessor>, std::string> read_post_processor(const Json& value);

// ---- a whole tokenizer ----

struct TokenizerParts {
  Normalizer normalizer;
  PreTokenizer pre_tokenizer;
  std::unique_ptr<Model> model;
  std::optional<PostProcessor> post_processor;
};

// ---- reading helpers ----

std::optional<std::string> string_field(const Json& object, const char* key);
bool bool_field(const Json& object, const char* key, bool fallback);

}  // namespace ambrisa::ml::tokenization

#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ambrisa::ml {

namespace tokenization {
struct TokenizerParts;
}

// A failure to read a tokenizer file or to encode a text, as one readable text.
struct TokenizerError {
  std::string message;
};

// One encoded text: ids with their token texts, token types and attention mask
// (1 for real tokens, 0 for padding), all of the same length.
struct Encoding {
  std::vector<std::uint32_t> ids;
  std::vector<std::string> tokens;
  std::vector<std::uint32_t> type_ids;
  std::vector<std::uint32_t> attention_mask;
};

enum class TruncationStrategy { longest_first, only_first, only_second };
enum class TruncationDirection { left, right };

struct TruncationParams {
  std::size_t max_length = 512;
  std::size_t stride = 0;
  TruncationStrategy strategy = TruncationStrategy::longest_first;
  TruncationDirection direction = TruncationDirection::right;
};

enum class PaddingDirection { left, right };

struct PaddingParams {
  // Pad to this many tokens; none pads to the encoding's own length.
  std::optional<std::size_t> fixed_length;
  PaddingDirection direction = PaddingDirection::right;
  std::optional<std::size_t> pad_to_multiple_of;
  std::uint32_t pad_id = 0;
  std::uint32_t pad_type_id = 0;
  std::string pad_token = "[PAD]";
};

// A text tokenizer read from a `tokenizer.json` file: added tokens,
// normalizers, pre-tokenizers, a BPE or WordPiece model, the post-processor,
// truncation and padding. Immutable once configured; encoding is safe from
// several threads at once.
class Tokenizer {
 public:
  [[nodiscard]] static std::expected<Tokenizer, TokenizerError> from_json(std::string_view text);
  [[nodiscard]] static std::expected<Tokenizer, TokenizerError> from_file(
      const std::filesystem::path& path);
  // A tokenizer of parts this library assembled itself (the CLIP tokenizer
  // of a vocabulary and merges file pair), without added tokens.
  [[nodiscard]] static Tokenizer from_parts(tokenization::TokenizerParts parts);

  // Replaces the file's truncation; refused when no room for text is left
  // beside the special tokens the post-processor adds, or the stride is too long.
  [[nodiscard]] std::expected<void, TokenizerError> set_truncation(
      std::optional<TruncationParams> params);
  void set_padding(std::optional<PaddingParams> params);

  [[nodiscard]] const std::optional<TruncationParams>& truncation() const;
  [[nodiscard]] const std::optional<PaddingParams>& padding() const;

  // Encodes one text (UTF-8). With `add_special_tokens` the post-processor's
  // template adds its special tokens; truncation then keeps room for them.
  [[nodiscard]] std::expected<Encoding, TokenizerError> encode(std::string_view text,
                                                               bool add_special_tokens) const;

  [[nodiscard]] std::optional<std::uint32_t> token_to_id(std::string_view token) const;
  [[nodiscard]] std::size_t vocabulary_size() const;

  struct Impl;

 private:
  explicit Tokenizer(std::shared_ptr<const Impl> impl);
  std::shared_ptr<const Impl> impl_;
  std::optional<TruncationParams> truncation_;
  std::optional<PaddingParams> padding_;
};

}  // namespace ambrisa::ml

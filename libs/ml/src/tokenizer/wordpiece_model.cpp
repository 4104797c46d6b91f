/*
 * Splits words into vocabulary pieces and builds that model from JSON, also choosing between it
 * and BPE. The reader fills in the vocabulary and optional settings before handing the model out
 * as a Model. Tokenizing then only reads those fields and appends its result to the caller's list.
 */
#include "tokenizer_parts.hpp"

namespace ambrisa::ml::tokenization {
namespace {

class WordPieceModel final : public Model {
 public:
  Vocabulary vocabulary;
  std::string unk_token = "[UNK]";
  std::string continuing_subword_prefix = "##";
  std::size_t max_input_chars_per_word = 100;

  // Greedy longest match from the left; a word with a part that matches
  // nothing, or one longer than the limit, becomes the unknown token whole.
  std::expected<void, std::string> tokenize(std::string_view word,
                                            std::vector<Token>& out) const override {
    const std::vector<std::string_view> characters = utf8_characters(word);
    if (characters.empty()) return {};
    // Pieces are collected apart from out, so a word that fails halfway leaves no partial tokens
    // there.
    std::vector<Token> pieces;
    bool unknown = characters.size() > max_input_chars_per_word;
    std::size_t start = 0;
    while (!unknown && start < characters.size()) {
      std::optional<Token> found;
      std::size_t end = characters.size();
      // Shortens the candidate by one character per try. With "un" and "##able" in the vocabulary,
      // "unable" shrinks to "un", then start becomes 2 and "##able" matches at once.
      for (; end > start; --end) {
        // Pieces after the first carry the prefix, so they match only entries marked as
        // continuations.
        std::string candidate = start > 0 ? continuing_subword_prefix : std::string();
        for (std::size_t i = start; i < end; ++i) candidate.append(characters[i]);
        if (const auto it = vocabulary.find(candidate); it != vocabulary.end()) {
          found = Token{it->second, std::move(candidate)};
          break;
        }
      }
      if (!found) {
        unknown = true;
        break;
      }
      pieces.push_back(std::move(*found));
      start = end;
    }
    if (unknown) {
      const auto it = vocabulary.find(unk_token);
      // The unknown token is looked up only when needed, so a vocabulary without it fails at the
      // first unknown word, not at loading.
      if (it == vocabulary.end()) {
        return std::unexpected("unknown token " + unk_token + " is not in the vocabulary");
      }
      out.push_back({it->second, unk_token});
      return {};
    }
    for (Token& piece : pieces) out.push_back(std::move(piece));
    return {};
  }

  std::optional<std::uint32_t> token_to_id(std::string_view token) const override {
    const auto it = vocabulary.find(std::string(token));
    if (it == vocabulary.end()) return std::nullopt;
    return it->second;
  }

  std::size_t size() const override { return vocabulary.size(); }
};

}  // namespace

// Only the vocab is required; other fields keep the model's defaults when absent or of the wrong
// type.
std::expected<std::unique_ptr<Model>, std::string> read_wordpiece_model(const Json& value) {
  auto model = std::make_unique<WordPieceModel>();
  const auto vocab_it = value.find("vocab");
  if (vocab_it == value.end()) return std::unexpected("WordPiece model needs a vocab");
  auto vocabulary = read_vocabulary(*vocab_it);
  if (!vocabulary) return std::unexpected(vocabulary.error());
  model->vocabulary = std::move(*vocabulary);
  if (auto unk = string_field(value, "unk_token")) model->unk_token = std::move(*unk);
  if (auto prefix = string_field(value, "continuing_subword_prefix")) {
    model->continuing_subword_prefix = std::move(*prefix);
  }
  // The limit counts characters, not bytes; 0 would make every non-empty word unknown.
  if (const auto it = value.find("max_input_chars_per_word");
      it != value.end() && it->is_number_unsigned()) {
    model->max_input_chars_per_word = it->get<std::size_t>();
  }
  return model;
}

// Dispatches on the type name; a type that is present but not a string is treated as absent.
std::expected<std::unique_ptr<Model>, std::string> read_model(const Json& value) {
  if (!value.is_object()) return std::unexpected("tokenizer model must be an object");
  std::optional<std::string> type = string_field(value, "type");
  // Older files leave the type out; merges then mark a BPE model.
  if (!type) type = value.contains("merges") ? "BPE" : "WordPiece";
  if (*type == "BPE") return read_bpe_model(value);
  if (*type == "WordPiece") return read_wordpiece_model(value);
  return std::unexpected("unsupported tokenizer model " + *type);
}

}  // namespace ambrisa::ml::tokenization

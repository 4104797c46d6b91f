/*
 * Builds a CLIP tokenizer from a vocabulary file and a merges file by describing each stage as
 * JSON and passing it to the readers of the tokenization namespace. The model comes first, since
 * the token template needs the ids of the start and end tokens from it. Post-processor, normalizer
 * and pre-tokenizer then join the model in one parts object, which is moved into the finished
 * tokenizer. A failure at any stage stops the build and is returned with its cause.
 */
#include "ambrisa/ml/clip_tokenizer.hpp"

#include <cstring>

#include "ambrisa/platform/private_file.hpp"
#include "ambrisa/platform/utf8.hpp"

#include "tokenizer_parts.hpp"

namespace ambrisa::ml {
namespace {

using tokenization::Json;

MlError failure(std::string_view text, std::string_view detail = {}) {
  return MlError::message(std::string(text) + std::string(detail));
}

std::expected<std::string, std::string> read_text(const std::filesystem::path& path) {
  auto bytes = platform::read_whole_file(path);
  if (!bytes) return std::unexpected("cannot read " + path.string() + ": " + std::strerror(bytes.error()));
  // A result without contents and without an error code is reported as a missing file.
  if (!*bytes) return std::unexpected("cannot read " + path.string() + ": " + std::strerror(ENOENT));
  return platform::utf8_lossy(**bytes);
}

// The ranked merges: one "first second" pair a line, in priority order; lines
// starting with "#version" are the file's header and skipped.
std::expected<Json, std::string> read_merges(const std::filesystem::path& path) {
  auto text = read_text(path);
  if (!text) return std::unexpected(text.error());
  Json merges = Json::array();
  std::string_view rest = *text;
  std::size_t line_number = 0;
  // The newline is consumed with its line, so a final newline adds no empty line. An empty line
  // elsewhere has no blank and is an error.
  while (!rest.empty()) {
    // Counted before the header is skipped, so messages give the line's position in the file.
    ++line_number;
    const std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.starts_with("#version")) continue;
    const std::size_t blank = line.find(' ');
    if (blank == std::string_view::npos || line.find(' ', blank + 1) != std::string_view::npos) {
      return std::unexpected(path.string() + " line " + std::to_string(line_number) +
                             " is not two symbols separated by one blank");
    }
    // Stored as a two-element array, which read_merge takes as it stands without splitting again.
    merges.push_back(Json::array({std::string(line.substr(0, blank)), std::string(line.substr(blank + 1))}));
  }
  return merges;
}

std::expected<std::unique_ptr<tokenization::Model>, std::string> read_model(const std::filesystem::path& vocabulary,
                                                                           const std::filesystem::path& merges) {
  auto vocabulary_text = read_text(vocabulary);
  if (!vocabulary_text) return std::unexpected(vocabulary_text.error());
  // With exceptions off, a syntax error gives a discarded value instead of throwing.
  Json vocab = Json::parse(*vocabulary_text, nullptr, false);
  if (vocab.is_discarded()) return std::unexpected(vocabulary.string() + " is not valid JSON");
  if (!vocab.is_object()) return std::unexpected(vocabulary.string() + " is not a JSON object of token ids");
  auto merge_list = read_merges(merges);
  if (!merge_list) return std::unexpected(merge_list.error());
  // The end token doubles as the unknown token, so a character missing from the vocabulary becomes
  // an end token, one for each since fuse_unk is left off. The suffix marks the last character of
  // a word: "cat" starts as "c", "a" and "t</w>".
  const Json model{{"type", "BPE"},
                   {"vocab", std::move(vocab)},
                   {"merges", std::move(*merge_list)},
                   {"unk_token", kClipEndToken},
                   {"end_of_word_suffix", "</w>"}};
  return tokenization::read_bpe_model(model);
}

// Puts one token and its id into arrays of equal length, as special_piece requires.
Json special_token(std::string_view token, std::uint32_t id) {
  return Json{{"id", token}, {"ids", Json::array({id})}, {"tokens", Json::array({token})}};
}

}  // namespace

std::expected<ClipTokenizer, MlError> build_clip_tokenizer(const std::filesystem::path& vocabulary,
                                                           const std::filesystem::path& merges) {
  tokenization::TokenizerParts parts;
  auto model = read_model(vocabulary, merges);
  if (!model) return std::unexpected(failure("cannot build CLIP tokenizer: ", model.error()));
  parts.model = std::move(*model);

  const auto start = parts.model->token_to_id(kClipStartToken);
  if (!start) return std::unexpected(failure("CLIP tokenizer has no start token"));
  // This also covers the model's unknown token, which is the same token, so tokenizing a word
  // can't fail later for lack of it.
  const auto end = parts.model->token_to_id(kClipEndToken);
  if (!end) return std::unexpected(failure("CLIP tokenizer has no end token"));

  // The template puts the start token before the text and the end token after it, which adds two
  // tokens.
  const Json framing{
      {"type", "TemplateProcessing"},
      {"single", Json::array({Json{{"SpecialToken", {{"id", kClipStartToken}, {"type_id", 0}}}},
                              Json{{"Sequence", {{"id", "A"}, {"type_id", 0}}}},
                              Json{{"SpecialToken", {{"id", kClipEndToken}, {"type_id", 0}}}}})},
      {"special_tokens", Json{{std::string(kClipStartToken), special_token(kClipStartToken, *start)},
                              {std::string(kClipEndToken), special_token(kClipEndToken, *end)}}}};
  auto post_processor = tokenization::read_post_processor(framing);
  if (!post_processor) return std::unexpected(failure("invalid CLIP token template: ", post_processor.error()));
  parts.post_processor = std::move(*post_processor);

  auto blanks = tokenization::read_normalizer(
      Json{{"type", "Replace"}, {"pattern", {{"Regex", R"(\s+)"}}}, {"content", " "}});
  if (!blanks) return std::unexpected(failure("cannot configure CLIP whitespace: ", blanks.error()));
  auto nfc = tokenization::read_normalizer(Json{{"type", "NFC"}});
  auto lower = tokenization::read_normalizer(Json{{"type", "Lowercase"}});
  if (!nfc || !lower) {
    return std::unexpected(failure("cannot configure CLIP normalizer: ", !nfc ? nfc.error() : lower.error()));
  }
  // Runs from the inside out: characters are composed, then each run of whitespace becomes one
  // space, then letters are lowered. "A \t B" gives "a b". Whitespace at either end is shortened
  // to one space, not removed.
  parts.normalizer = [nfc = std::move(*nfc), blanks = std::move(*blanks), lower = std::move(*lower)](std::string text) {
    return lower(blanks(nfc(std::move(text))));
  };

  // With Removed and invert, the matches of the pattern are the pieces kept and the text between
  // them is dropped. The byte-level step must run second, because it replaces the characters that
  // the split pattern has to see.
  auto pre_tokenizer = tokenization::read_pre_tokenizer(Json{
      {"type", "Sequence"},
      {"pretokenizers",
       Json::array({Json{{"type", "Split"},
                         {"pattern", {{"Regex", kClipSplitPattern}}},
                         {"behavior", "Removed"},
                         {"invert", true}},
                    Json{{"type", "ByteLevel"}, {"add_prefix_space", false}, {"trim_offsets", false},
                         {"use_regex", true}}})}});
  if (!pre_tokenizer) return std::unexpected(failure("cannot configure CLIP pre-tokenizer: ", pre_tokenizer.error()));
  parts.pre_tokenizer = std::move(*pre_tokenizer);
  return Tokenizer::from_parts(std::move(parts));
}

}  // namespace ambrisa::ml

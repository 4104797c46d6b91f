#include "ambrisa/ml/clip_tokenizer.hpp"

#include <cstring>

#include "ambrisa/platform/private_file.hpp"
#include "ambrisa/platform/utf8.hpp"

#include "tokenizer_parts.hpp"

namespace ambrisa::ml {
namespace {

std::expected<std::string, std::string> read_text(const std::filesystem::path& path) {
  auto bytes = platform::read_whole_file(path);
  if (!bytes) return std::unexpected("cannot read " + path.string() + ": " + std::strerror(bytes.error()));
  if (!*bytes) return std::unexpected("cannot read " + path.string() + ": " + std::strerror(ENOENT));
  return platform::utf8_lossy(**bytes);
}

}  // namespace

std::expected<ClipTokenizer, MlError> build_clip_tokenizer(const std::filesystem::path& vocabulary,
                                                           const std::filesystem::path& merges) {
  auto vocabulary_text = read_text(vocabulary);
  if (!vocabulary_text) {
    return std::unexpected(MlError::message("cannot build CLIP tokenizer: " + vocabulary_text.error()));
  }
  auto merges_text = read_text(merges);
  if (!merges_text) return std::unexpected(MlError::message("cannot build CLIP tokenizer: " + merges_text.error()));
  auto tokenizer = tokenization::build_clip_tokenizer_from_text(*vocabulary_text, *merges_text, vocabulary.string(),
                                                                merges.string());
  if (!tokenizer) return std::unexpected(MlError::message(std::move(tokenizer.error())));
  return std::move(*tokenizer);
}

}  // namespace ambrisa::ml

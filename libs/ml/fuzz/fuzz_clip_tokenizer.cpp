// libFuzzer target of the CLIP tokenizer's files: the input is a vocabulary
// text, a NUL byte, a merges text, a NUL byte and a prompt. Any input either
// builds a tokenizer or is refused with a message; a built tokenizer encodes
// the prompt (or refuses it when it is not UTF-8) with the start token first
// and the end token last.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "ambrisa/platform/utf8.hpp"
#include "tokenizer_parts.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  auto next = [&rest] {
    const std::size_t end = rest.find('\0');
    const std::string_view piece = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    return piece;
  };
  // The files are read as text, as build_clip_tokenizer reads them.
  const std::string vocabulary = ambrisa::platform::utf8_lossy(next());
  const std::string merges = ambrisa::platform::utf8_lossy(next());
  const std::string_view prompt = rest;
  auto tokenizer =
      ambrisa::ml::tokenization::build_clip_tokenizer_from_text(vocabulary, merges, "vocab.json", "merges.txt");
  if (!tokenizer) {
    if (tokenizer.error().empty()) std::abort();
    return 0;
  }
  const auto start = tokenizer->token_to_id("<|startoftext|>");
  const auto end = tokenizer->token_to_id("<|endoftext|>");
  if (!start || !end) std::abort();
  auto encoding = tokenizer->encode(prompt, true);
  if (!encoding) {
    if (ambrisa::platform::is_valid_utf8(prompt)) std::abort();
    return 0;
  }
  if (encoding->ids.size() < 2 || encoding->ids.front() != *start || encoding->ids.back() != *end) std::abort();
  return 0;
}

/*
 * Finds where a literal text or a regular expression matches, as byte ranges in ascending order
 * that neither overlap nor are empty. A pattern holds either a compiled Oniguruma regex or a
 * literal, and the search chooses its path by whether the regex is there. The library is set up
 * once, before the first regex is compiled.
 */
#include "tokenizer_parts.hpp"

#include <oniguruma.h>

#include <mutex>

namespace ambrisa::ml::tokenization {

struct Pattern::Compiled {
  regex_t* regex = nullptr;
  ~Compiled() {
    if (regex != nullptr) onig_free(regex);
  }
};

namespace {

void initialise_oniguruma() {
  static std::once_flag once;
  std::call_once(once, [] {
    OnigEncoding encodings[] = {ONIG_ENCODING_UTF8};
    onig_initialize(encodings, 1);
  });
}

struct RegionFree {
  void operator()(OnigRegion* region) const { onig_region_free(region, 1); }
};

}  // namespace

std::expected<Pattern, std::string> Pattern::regex(std::string_view pattern) {
  initialise_oniguruma();
  // Held by a shared pointer, so copies of a pattern use one compiled regex and the last of them
  // frees it.
  auto compiled = std::make_shared<Compiled>();
  OnigErrorInfo info{};
  const auto* begin = reinterpret_cast<const OnigUChar*>(pattern.data());
  const int status = onig_new(&compiled->regex, begin, begin + pattern.size(), ONIG_OPTION_NONE,
                              ONIG_ENCODING_UTF8, ONIG_SYNTAX_DEFAULT, &info);
  if (status != ONIG_NORMAL) {
    OnigUChar text[ONIG_MAX_ERROR_MESSAGE_LEN] = {};
    onig_error_code_to_str(text, status, &info);
    // Cleared so that the destructor doesn't call onig_free after a failed onig_new.
    compiled->regex = nullptr;
    return std::unexpected("invalid pattern " + std::string(pattern) + ": " +
                           reinterpret_cast<const char*>(text));
  }
  Pattern out;
  out.compiled_ = std::move(compiled);
  return out;
}

Pattern Pattern::literal(std::string text) {
  Pattern out;
  out.literal_ = std::move(text);
  return out;
}

std::vector<Span> Pattern::find_all(std::string_view text) const {
  std::vector<Span> out;
  if (compiled_ == nullptr) {
    // An empty literal would be found at the same place forever, since pos would not advance.
    if (literal_.empty()) return out;
    std::size_t pos = 0;
    while ((pos = text.find(literal_, pos)) != std::string_view::npos) {
      out.push_back({pos, pos + literal_.size()});
      pos += literal_.size();
    }
    return out;
  }
  std::unique_ptr<OnigRegion, RegionFree> region(onig_region_new());
  const auto* begin = reinterpret_cast<const OnigUChar*>(text.data());
  const auto* end = begin + text.size();
  std::size_t start = 0;
  while (start <= text.size()) {
    onig_region_clear(region.get());
    // begin stays at the start of the whole text while only the search position moves, so
    // lookbehind and anchors still see the text before it.
    const int found = onig_search(compiled_->regex, begin, end, begin + start, end, region.get(),
                                  ONIG_OPTION_NONE);
    if (found < 0) break;
    const auto match_begin = static_cast<std::size_t>(region->beg[0]);
    const auto match_end = static_cast<std::size_t>(region->end[0]);
    if (match_end > match_begin) {
      out.push_back({match_begin, match_end});
      start = match_end;
    } else {
      // An empty match moves on by one whole character.
      if (match_begin >= text.size()) break;
      const std::size_t length = utf8_sequence_length(static_cast<unsigned char>(text[match_begin]));
      // A length of 0 counts as one byte, so the search still moves forward and the loop ends.
      start = match_begin + (length == 0 ? 1 : length);
    }
  }
  return out;
}

std::expected<Pattern, std::string> read_pattern(const Json& value) {
  // If both fields are present, String is used.
  if (auto literal = string_field(value, "String")) return Pattern::literal(std::move(*literal));
  if (auto regex = string_field(value, "Regex")) return Pattern::regex(*regex);
  return std::unexpected("pattern must be an object with a String or a Regex");
}

}  // namespace ambrisa::ml::tokenization

/*
 * Turns JSON descriptions into functions that take a text and return it rewritten. Settings and
 * patterns are checked when a function is built, so problems there are reported once, and the
 * function itself returns no error. A sequence builds its members through the same reader and runs
 * them in list order, each on the result of the one before.
 */
#include "tokenizer_parts.hpp"

#include <glib.h>

namespace ambrisa::ml::tokenization {
namespace {

// Takes ownership of a string allocated by GLib and frees it after copying. GLib's normalizing
// returns null for invalid UTF-8, and then the fallback is the result.
std::string glib_text(gchar* text, std::string fallback) {
  if (text == nullptr) return fallback;
  std::string out(text);
  g_free(text);
  return out;
}

Normalizer unicode_form(GNormalizeMode mode) {
  return [mode](std::string text) {
    // text is copied into the fallback, not moved: the order in which arguments are evaluated is
    // not fixed, so a move could empty it before GLib reads it.
    return glib_text(g_utf8_normalize(text.data(), static_cast<gssize>(text.size()), mode), text);
  };
}

Normalizer lowercase() {
  return [](std::string text) {
    return glib_text(g_utf8_strdown(text.data(), static_cast<gssize>(text.size())), text);
  };
}

// Needs matches in ascending order without overlap, as find_all returns them. For "a  b" with the
// match 1 to 3 and content " ", it appends "a", " " and the rest, "b". The content is inserted as
// it stands.
std::string replace_all(std::string_view text, const Pattern& pattern, const std::string& content) {
  std::string out;
  std::size_t last = 0;
  for (const Span& match : pattern.find_all(text)) {
    out.append(text.substr(last, match.begin - last));
    out.append(content);
    last = match.end;
  }
  out.append(text.substr(last));
  return out;
}

std::expected<Normalizer, std::string> sequence(const Json& value) {
  const auto it = value.find("normalizers");
  if (it == value.end() || !it->is_array()) {
    return std::unexpected("Sequence normalizer must list its normalizers");
  }
  std::vector<Normalizer> members;
  for (const Json& member : *it) {
    auto normalizer = read_normalizer(member);
    if (!normalizer) return normalizer;
    // A null member gives an empty normalizer, which can't be called, so it is left out.
    if (*normalizer) members.push_back(std::move(*normalizer));
  }
  return [members = std::move(members)](std::string text) {
    for (const Normalizer& member : members) text = member(std::move(text));
    return text;
  };
}

}  // namespace

std::expected<Normalizer, std::string> read_normalizer(const Json& value) {
  // Null means no normalization; the caller must test the result before calling it.
  if (value.is_null()) return Normalizer{};
  const auto type = string_field(value, "type");
  if (!type) return std::unexpected("normalizer must be an object with a type");
  if (*type == "Sequence") return sequence(value);
  if (*type == "NFC") return unicode_form(G_NORMALIZE_NFC);
  if (*type == "NFD") return unicode_form(G_NORMALIZE_NFD);
  if (*type == "NFKC") return unicode_form(G_NORMALIZE_NFKC);
  if (*type == "NFKD") return unicode_form(G_NORMALIZE_NFKD);
  if (*type == "Lowercase") return lowercase();
  if (*type == "Replace") {
    const auto pattern_it = value.find("pattern");
    auto content = string_field(value, "content");
    if (pattern_it == value.end() || !content) {
      return std::unexpected("Replace normalizer needs a pattern and a content");
    }
    auto pattern = read_pattern(*pattern_it);
    if (!pattern) return std::unexpected(pattern.error());
    return [pattern = std::move(*pattern), content = std::move(*content)](std::string text) {
      return replace_all(text, pattern, content);
    };
  }
  if (*type == "Prepend") {
    auto prefix = string_field(value, "prepend");
    if (!prefix) return std::unexpected("Prepend normalizer needs its prepend text");
    // An empty text stays empty: there is nothing to mark the start of.
    return [prefix = std::move(*prefix)](std::string text) {
      return text.empty() ? text : prefix + text;
    };
  }
  if (*type == "Strip") {
    const bool left = bool_field(value, "strip_left", true);
    const bool right = bool_field(value, "strip_right", true);
    return [left, right](std::string text) { return strip_whitespace(text, left, right); };
  }
  return std::unexpected("unsupported normalizer " + *type);
}

}  // namespace ambrisa::ml::tokenization

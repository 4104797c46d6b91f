/*
 * Builds, from JSON settings, functions that cut a list of text pieces into smaller ones. The
 * pattern-based kinds share one path: a pattern gives match ranges, these become segments that
 * cover the whole text, and a split behavior decides which segments are kept, joined or dropped. A
 * wrapper applies a splitter for one piece to the whole list, tells it whether the piece opens the
 * text, and drops empty results. A sequence passes the list from one member to the next.
 */
#include "tokenizer_parts.hpp"

namespace ambrisa::ml::tokenization {
namespace {

// The word pattern of byte-level tokenizers: English contractions, letters,
// digits and other runs, each with one leading space, then runs of spaces.
constexpr std::string_view kByteLevelPattern =
    R"('s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+)";

struct Segment {
  std::size_t begin;
  std::size_t end;
  // True for text that separates pieces: the matches, or with invert the text between them.
  bool delimiter;
};

// Covers the text from 0 to size without gaps, given ascending matches. "a b" with the match 1 to
// 2 gives 0-1, 1-2 and 2-3, of which only the middle one is a delimiter; with invert the outer two
// are.
std::vector<Segment> segments_of(std::size_t size, const std::vector<Span>& matches, bool invert) {
  std::vector<Segment> out;
  std::size_t last = 0;
  for (const Span& match : matches) {
    if (match.begin > last) out.push_back({last, match.begin, invert});
    out.push_back({match.begin, match.end, !invert});
    last = match.end;
  }
  if (last < size) out.push_back({last, size, invert});
  return out;
}

using PieceSplitter = std::function<std::vector<std::string>(std::string_view, bool first)>;

PreTokenizer each_piece(PieceSplitter splitter) {
  return [splitter = std::move(splitter)](std::vector<std::string> pieces, bool at_text_start) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      // Only the first piece of the list can open the text, and only if the caller says that the
      // list starts there.
      for (std::string& piece : splitter(pieces[i], at_text_start && i == 0)) {
        if (!piece.empty()) out.push_back(std::move(piece));
      }
    }
    return out;
  };
}

std::expected<SplitBehavior, std::string> read_behavior(const Json& value) {
  const auto text = string_field(value, "behavior");
  if (!text) return std::unexpected("Split pre-tokenizer needs a behavior");
  if (*text == "Removed") return SplitBehavior::removed;
  if (*text == "Isolated") return SplitBehavior::isolated;
  if (*text == "MergedWithPrevious") return SplitBehavior::merged_with_previous;
  if (*text == "MergedWithNext") return SplitBehavior::merged_with_next;
  if (*text == "Contiguous") return SplitBehavior::contiguous;
  return std::unexpected("unsupported split behavior " + *text);
}

PreTokenizer pattern_split(Pattern pattern, SplitBehavior behavior, bool invert) {
  return each_piece([pattern = std::move(pattern), behavior, invert](std::string_view piece, bool) {
    return split_pieces(piece, pattern.find_all(piece), behavior, invert);
  });
}

std::expected<PreTokenizer, std::string> split(const Json& value) {
  const auto pattern_it = value.find("pattern");
  if (pattern_it == value.end()) return std::unexpected("Split pre-tokenizer needs a pattern");
  auto pattern = read_pattern(*pattern_it);
  if (!pattern) return std::unexpected(pattern.error());
  auto behavior = read_behavior(value);
  if (!behavior) return std::unexpected(behavior.error());
  return pattern_split(std::move(*pattern), *behavior, bool_field(value, "invert", false));
}

std::string to_byte_level(std::string_view text) {
  std::string out;
  out.reserve(text.size() * 2);
  for (const char c : text) out += byte_level_character(static_cast<unsigned char>(c));
  return out;
}

std::expected<PreTokenizer, std::string> byte_level(const Json& value) {
  const bool add_prefix_space = bool_field(value, "add_prefix_space", true);
  const bool use_regex = bool_field(value, "use_regex", true);
  std::optional<Pattern> words;
  if (use_regex) {
    auto pattern = Pattern::regex(kByteLevelPattern);
    if (!pattern) return std::unexpected(pattern.error());
    words = std::move(*pattern);
  }
  return each_piece([add_prefix_space, words = std::move(words)](std::string_view piece, bool) {
    std::string text(piece);
    // Applies to each piece, not just the first; a piece that already starts with a space is left
    // alone.
    if (add_prefix_space && !text.starts_with(' ')) text.insert(text.begin(), ' ');
    std::vector<std::string> parts;
    if (words) {
      parts = split_pieces(text, words->find_all(text), SplitBehavior::isolated, false);
    } else {
      parts.push_back(std::move(text));
    }
    // The mapping must follow the split, because the pattern tests the real text for letters,
    // digits and whitespace.
    for (std::string& part : parts) part = to_byte_level(part);
    return parts;
  });
}

std::expected<PreTokenizer, std::string> metaspace(const Json& value) {
  std::string replacement = string_field(value, "replacement").value_or("\xE2\x96\x81");
  // With an empty marker the spaces would vanish, and an empty literal finds no matches to split
  // on.
  if (replacement.empty()) return std::unexpected("Metaspace replacement must not be empty");
  enum class Prepend { always, first, never } scheme = Prepend::always;
  // prepend_scheme wins when present; add_prefix_space is read only without it.
  if (const auto text = string_field(value, "prepend_scheme")) {
    if (*text == "always") scheme = Prepend::always;
    else if (*text == "first") scheme = Prepend::first;
    else if (*text == "never") scheme = Prepend::never;
    else return std::unexpected("unsupported Metaspace prepend scheme " + *text);
  } else if (!bool_field(value, "add_prefix_space", true)) {
    scheme = Prepend::never;
  }
  const bool split_words = bool_field(value, "split", true);
  const Pattern marker = Pattern::literal(replacement);
  return each_piece([=](std::string_view piece, bool first) {
    std::string text;
    for (const char c : piece) {
      if (c == ' ') text += replacement;
      else text.push_back(c);
    }
    const bool prepend = scheme == Prepend::always || (scheme == Prepend::first && first);
    // A leading space has already become a marker, so no second one is put before it.
    if (prepend && !text.starts_with(replacement)) text.insert(0, replacement);
    if (!split_words) return std::vector<std::string>{std::move(text)};
    // With "_" as the marker, "a b" becomes "_a_b" and splits into "_a" and "_b". A double space
    // leaves a piece that is just the marker: "a  b" gives "_a", "_" and "_b".
    return split_pieces(text, marker.find_all(text), SplitBehavior::merged_with_next, false);
  });
}

std::expected<PreTokenizer, std::string> whitespace() {
  auto pattern = Pattern::regex(R"(\w+|[^\w\s]+)");
  if (!pattern) return std::unexpected(pattern.error());
  // Inverted, the matches are kept and the whitespace between them is dropped: "Hi, you" gives
  // "Hi", "," and "you".
  return pattern_split(std::move(*pattern), SplitBehavior::removed, true);
}

PreTokenizer whitespace_split() {
  return each_piece([](std::string_view piece, bool) {
    std::vector<std::string> out;
    std::string current;
    std::size_t pos = 0;
    while (pos < piece.size()) {
      const std::size_t start = pos;
      if (is_unicode_whitespace(next_code_point(piece, pos))) {
        if (!current.empty()) out.push_back(std::move(current));
        // Gives the moved-from string a known empty state before it is used again.
        current.clear();
      } else {
        current.append(piece.substr(start, pos - start));
      }
    }
    if (!current.empty()) out.push_back(std::move(current));
    return out;
  });
}

std::expected<PreTokenizer, std::string> sequence(const Json& value) {
  const auto it = value.find("pretokenizers");
  if (it == value.end() || !it->is_array()) {
    return std::unexpected("Sequence pre-tokenizer must list its pre-tokenizers");
  }
  std::vector<PreTokenizer> members;
  for (const Json& member : *it) {
    auto pre_tokenizer = read_pre_tokenizer(member);
    if (!pre_tokenizer) return pre_tokenizer;
    if (*pre_tokenizer) members.push_back(std::move(*pre_tokenizer));
  }
  return [members = std::move(members)](std::vector<std::string> pieces, bool at_text_start) {
    // at_text_start is the same for each member, so at every step the first piece still left
    // counts as the opening one.
    for (const PreTokenizer& member : members) pieces = member(std::move(pieces), at_text_start);
    return pieces;
  };
}

}  // namespace

// Keeps, joins or drops segments by behavior. For "a--b" with "-" as the pattern, removed gives
// "a", "b"; isolated "a", "-", "-", "b"; merged_with_previous "a-", "-", "b"; merged_with_next
// "a", "-", "-b"; contiguous "a", "--", "b".
std::vector<std::string> split_pieces(std::string_view text, const std::vector<Span>& matches,
                                      SplitBehavior behavior, bool invert) {
  const std::vector<Segment> segments = segments_of(text.size(), matches, invert);
  std::vector<std::string> out;
  auto piece = [&](const Segment& s) { return std::string(text.substr(s.begin, s.end - s.begin)); };
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const Segment& s = segments[i];
    switch (behavior) {
      case SplitBehavior::removed:
        if (!s.delimiter) out.push_back(piece(s));
        break;
      case SplitBehavior::isolated:
        out.push_back(piece(s));
        break;
      case SplitBehavior::merged_with_previous:
        // Every earlier segment has added to out in this mode, so back() exists whenever i is
        // above 0.
        if (s.delimiter && i > 0 && !segments[i - 1].delimiter) out.back() += piece(s);
        else out.push_back(piece(s));
        break;
      case SplitBehavior::merged_with_next:
        if (s.delimiter && i + 1 < segments.size() && !segments[i + 1].delimiter) {
          out.push_back(piece(s) + piece(segments[i + 1]));
          ++i;
        } else {
          out.push_back(piece(s));
        }
        break;
      case SplitBehavior::contiguous:
        // With invert the delimiters are the gaps between matches and never touch, so nothing is
        // joined.
        if (s.delimiter && i > 0 && segments[i - 1].delimiter) out.back() += piece(s);
        else out.push_back(piece(s));
        break;
    }
  }
  return out;
}

std::expected<PreTokenizer, std::string> read_pre_tokenizer(const Json& value) {
  // Null gives an empty pre-tokenizer, which must be tested before it is called; sequence leaves
  // such members out.
  if (value.is_null()) return PreTokenizer{};
  const auto type = string_field(value, "type");
  if (!type) return std::unexpected("pre-tokenizer must be an object with a type");
  if (*type == "Sequence") return sequence(value);
  if (*type == "Split") return split(value);
  if (*type == "ByteLevel") return byte_level(value);
  if (*type == "Metaspace") return metaspace(value);
  if (*type == "Whitespace") return whitespace();
  if (*type == "WhitespaceSplit") return whitespace_split();
  return std::unexpected("unsupported pre-tokenizer " + *type);
}

}  // namespace ambrisa::ml::tokenization

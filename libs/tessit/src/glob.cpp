/*
 * Compiles a glob pattern and matches whole paths against it without regard to letter case.
 * Compiling first expands brace groups into plain patterns, then turns each of these into a list
 * of tokens; a path matches when at least one list consumes it to the end. Only a literal "/" or a
 * "**" can cross a folder boundary. Syntax errors are all reported by compile, so matches has no
 * error path.
 */
#include "ambrisa/tessit/glob.hpp"

#include <cctype>
#include <optional>

namespace ambrisa::tessit {

namespace {

char fold(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

// Braces multiply: eleven groups of two options would give 2048 patterns. The limit applies to the
// result list at every level of the recursion, and exactly 1024 is still accepted.
constexpr std::size_t kMaxAlternatives = 1024;

// Expands {a,b} alternatives (nested allowed) into plain patterns, keeping
// escapes and classes intact.
std::expected<std::vector<std::string>, std::string> expand_braces(std::string_view pattern) {
  std::size_t open = std::string_view::npos;
  int depth = 0;
  bool in_class = false;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    const char c = pattern[i];
    if (c == '\\') {
      // Steps over the escaped character, so "\{" neither opens a group nor changes the depth. The
      // backslash stays in the pattern for tokenize to interpret.
      ++i;
      continue;
    }
    if (in_class) {
      if (c == ']') in_class = false;
      continue;
    }
    if (c == '[') {
      in_class = true;
      // A "]" right after "[" or "[!" is a literal member of the class.
      if (i + 1 < pattern.size() && pattern[i + 1] == '!') ++i;
      if (i + 1 < pattern.size() && pattern[i + 1] == ']') ++i;
    } else if (c == '{') {
      // Only the outermost brace is remembered; inner ones just raise the depth and are expanded
      // by the recursion.
      if (depth++ == 0) open = i;
    } else if (c == '}') {
      if (depth == 0) return std::unexpected(std::string("unopened alternate group; missing '{'"));
      if (--depth == 0) {
        // Split the group's body at top-level commas.
        std::vector<std::string> options;
        std::string current;
        int inner = 0;
        bool inner_class = false;
        for (std::size_t j = open + 1; j < i; ++j) {
          const char d = pattern[j];
          if (d == '\\' && j + 1 < i) {
            current += d;
            current += pattern[++j];
            continue;
          }
          if (inner_class) {
            if (d == ']') inner_class = false;
          } else if (d == '[') {
            inner_class = true;
          } else if (d == '{') {
            ++inner;
          } else if (d == '}') {
            --inner;
          } else if (d == ',' && inner == 0) {
            // Reached only outside nested groups and classes, so "{a,{b,c}}" splits into "a" and
            // "{b,c}". Empty options are kept: "x{,y}" gives "x" and "xy".
            options.push_back(std::move(current));
            current.clear();
            continue;
          }
          current += d;
        }
        options.push_back(std::move(current));
        const std::string prefix(pattern.substr(0, open));
        std::vector<std::string> results;
        for (const auto& option : options) {
          // Expands the first group and leaves the others to the recursion. For "a{b,c}d{e,f}" the
          // calls get "abd{e,f}" and "acd{e,f}", and the results join to abde, abdf, acde, acdf.
          auto rest = expand_braces(prefix + option + std::string(pattern.substr(i + 1)));
          if (!rest) return rest;
          for (auto& r : *rest) {
            if (results.size() >= kMaxAlternatives) return std::unexpected(std::string("too many alternatives"));
            results.push_back(std::move(r));
          }
        }
        return results;
      }
    }
  }
  if (in_class) return std::unexpected(std::string("unclosed character class; missing ']'"));
  if (depth != 0) return std::unexpected(std::string("unclosed alternate group; missing '}'"));
  return std::vector<std::string>{std::string(pattern)};
}

Glob::Token kind_token(Glob::Token::Kind kind) {
  Glob::Token token;
  token.kind = kind;
  return token;
}

Glob::Token literal_token(char c) {
  Glob::Token token = kind_token(Glob::Token::Kind::Literal);
  token.literal = c;
  return token;
}

// Turns one brace-free pattern into tokens. Literals are folded to lower case here, so matching
// has to fold only the path's side; class ranges keep their case and are folded in class_matches.
std::expected<std::vector<Glob::Token>, std::string> tokenize(std::string_view pattern) {
  using Token = Glob::Token;
  std::vector<Token> tokens;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    const char c = pattern[i];
    if (c == '\\') {
      if (i + 1 >= pattern.size()) return std::unexpected(std::string("dangling '\\'"));
      tokens.push_back(literal_token(fold(pattern[++i])));
    } else if (c == '?') {
      tokens.push_back(kind_token(Token::Kind::AnyChar));
    } else if (c == '*') {
      if (i + 1 < pattern.size() && pattern[i + 1] == '*') {
        const bool starts_segment = i == 0 || pattern[i - 1] == '/';
        const bool ends_segment = i + 2 == pattern.size() || pattern[i + 2] == '/';
        if (!starts_segment || !ends_segment) {
          return std::unexpected(std::string("invalid use of **; must be one path component"));
        }
        tokens.push_back(kind_token(Token::Kind::DoubleStar));
        ++i;
        // "**/" also matches no folder at all: swallow the separator.
        if (i + 1 < pattern.size()) ++i;
      } else {
        tokens.push_back(kind_token(Token::Kind::Star));
      }
    } else if (c == '[') {
      Token token = kind_token(Token::Kind::Class);
      std::size_t j = i + 1;
      if (j < pattern.size() && pattern[j] == '!') {
        token.negated = true;
        ++j;
      }
      bool first = true;
      bool closed = false;
      while (j < pattern.size()) {
        char lo = pattern[j];
        // A "]" in first place is a member, so "[]a]" matches "]" or "a"; a later one closes the
        // class.
        if (lo == ']' && !first) {
          closed = true;
          break;
        }
        first = false;
        if (lo == '\\' && j + 1 < pattern.size()) lo = pattern[++j];
        char hi = lo;
        // A "-" forms a range only when something other than "]" follows. "[a-c]" gives the range
        // a to c, while "[a-]" gives the two members "a" and "-".
        if (j + 2 < pattern.size() && pattern[j + 1] == '-' && pattern[j + 2] != ']') {
          hi = pattern[j + 2];
          if (hi == '\\' && j + 3 < pattern.size()) {
            hi = pattern[j + 3];
            ++j;
          }
          j += 2;
          if (hi < lo) return std::unexpected(std::string("invalid range; '") + lo + "' > '" + hi + "'");
        }
        // A single character is stored as a range with equal ends, so class_matches needs just one
        // test.
        token.ranges.emplace_back(lo, hi);
        ++j;
      }
      if (!closed) return std::unexpected(std::string("unclosed character class; missing ']'"));
      tokens.push_back(std::move(token));
      i = j;
    } else {
      tokens.push_back(literal_token(fold(c)));
    }
  }
  return tokens;
}

// Tries the character as it is and then with both sides folded. For "[!a]" and "A" the folded test
// succeeds, and the negation then turns that into no match.
bool class_matches(const Glob::Token& token, char c) {
  bool in = false;
  for (auto [lo, hi] : token.ranges) {
    if ((c >= lo && c <= hi) || (fold(c) >= fold(lo) && fold(c) <= fold(hi))) {
      in = true;
      break;
    }
  }
  return in != token.negated;
}

// Backtracking match with memoisation over (token, position).
bool match_from(const std::vector<Glob::Token>& tokens, std::size_t t, std::string_view path, std::size_t p,
                std::vector<std::optional<bool>>& memo) {
  // Rows are tokens and columns are positions, each with one extra slot for the end. With a path
  // of 3 characters, token 2 at position 1 uses slot 2 * 4 + 1 = 9.
  const std::size_t key = t * (path.size() + 1) + p;
  // The answer depends only on token and position, so each pair is worked out once. Without this,
  // patterns with several stars could repeat the same searches exponentially often.
  if (memo[key]) return *memo[key];
  bool result = false;
  if (t == tokens.size()) {
    result = p == path.size();
  } else {
    const auto& token = tokens[t];
    switch (token.kind) {
      case Glob::Token::Kind::Literal:
        result = p < path.size() && fold(path[p]) == token.literal && match_from(tokens, t + 1, path, p + 1, memo);
        break;
      case Glob::Token::Kind::AnyChar:
        result = p < path.size() && path[p] != '/' && match_from(tokens, t + 1, path, p + 1, memo);
        break;
      case Glob::Token::Kind::Class:
        result = p < path.size() && path[p] != '/' && class_matches(token, path[p]) &&
                 match_from(tokens, t + 1, path, p + 1, memo);
        break;
      case Glob::Token::Kind::Star:
        for (std::size_t q = p;; ++q) {
          if (match_from(tokens, t + 1, path, q, memo)) {
            result = true;
            break;
          }
          if (q >= path.size() || path[q] == '/') break;
        }
        break;
      case Glob::Token::Kind::DoubleStar: {
        // Any number of whole segments: the rest may start at p or just after any later "/".
        const bool last = t + 1 == tokens.size();
        if (last) {
          result = true;
          break;
        }
        for (std::size_t q = p; q <= path.size(); ++q) {
          if ((q == p || path[q - 1] == '/') && match_from(tokens, t + 1, path, q, memo)) {
            result = true;
            break;
          }
        }
        break;
      }
    }
  }
  memo[key] = result;
  return result;
}

}  // namespace

// One bad alternative rejects the whole pattern. The message quotes the pattern as the caller
// wrote it, not the expanded form that failed.
std::expected<Glob, std::string> Glob::compile(std::string_view pattern) {
  auto expanded = expand_braces(pattern);
  if (!expanded) return std::unexpected("error parsing glob '" + std::string(pattern) + "': " + expanded.error());
  Glob glob;
  for (const auto& alternative : *expanded) {
    auto tokens = tokenize(alternative);
    if (!tokens) return std::unexpected("error parsing glob '" + std::string(pattern) + "': " + tokens.error());
    glob.alternatives_.push_back(std::move(*tokens));
  }
  return glob;
}

bool Glob::matches(std::string_view path) const {
  for (const auto& tokens : alternatives_) {
    // The table is built anew for each alternative, since its size and the meaning of its rows
    // depend on that token list.
    std::vector<std::optional<bool>> memo((tokens.size() + 1) * (path.size() + 1));
    if (match_from(tokens, 0, path, 0, memo)) return true;
  }
  return false;
}

}  // namespace ambrisa::tessit

#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ambrisa::tessit {

// A shell-style glob that must match a whole "/"-separated path: "*" and "?"
// stay within one segment, "**" as a whole segment spans any number of
// segments, [...] classes (negated by a leading "!"), {a,b} alternatives and
// backslash escapes; letters match without regard to ASCII case.
class Glob {
 public:
  // Fails with a message that says what does not compile.
  static std::expected<Glob, std::string> compile(std::string_view pattern);

  bool matches(std::string_view path) const;

  // One element of the compiled form.
  struct Token {
    enum class Kind { Literal, AnyChar, Star, DoubleStar, Class };
    Kind kind = Kind::Literal;
    char literal = 0;
    std::vector<std::pair<char, char>> ranges;  // a class's inclusive ranges
    bool negated = false;                       // a class opened with "!"
  };

 private:
  std::vector<std::vector<Token>> alternatives_;  // each a sequence, after brace expansion
};

}  // namespace ambrisa::tessit

// Finds the COPY statements of a SQL file that would make the server start a
// program: psql's guard stops every client-side meta-command, but COPY ... TO
// PROGRAM and COPY ... FROM PROGRAM run on the server, as the cluster's owner.
// The scan follows PostgreSQL's lexical rules far enough to skip comments,
// quoted names and the data rows of COPY ... FROM stdin, and it also reads the
// bodies of strings and dollar quotes, where functions and DO blocks keep
// their statements.
#include <cctype>
#include <string>
#include <vector>

#include "ambrisa/desktop/catalog_restore.hpp"

namespace ambrisa::desktop {
namespace {

bool word_start(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; }
bool word_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '$'; }

bool is_space(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// Whether `word` stands as a whole word at `at` in `text` (lower case).
bool word_at(std::string_view text, std::size_t at, std::string_view word) {
  if (text.substr(at, word.size()) != word) return false;
  const bool starts = at == 0 || !word_char(text[at - 1]);
  const std::size_t end = at + word.size();
  return starts && (end == text.size() || !word_char(text[end]));
}

// A statement written inside a string or a dollar-quoted body: the word
// "copy" and after it "to" or "from" followed by "program". Read in one pass
// without backtracking, so a long body costs no more than its length.
bool quoted_text_runs_program(std::string_view body) {
  std::string text(body);
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const std::string_view t = text;
  bool after_copy = false;
  for (std::size_t i = 0; i < t.size(); ++i) {
    if (!after_copy) {
      after_copy = word_at(t, i, "copy") && i + 4 < t.size() && is_space(t[i + 4]);
      continue;
    }
    for (std::string_view direction : {std::string_view("to"), std::string_view("from")}) {
      if (!word_at(t, i, direction)) continue;
      std::size_t j = i + direction.size();
      if (j >= t.size() || !is_space(t[j])) continue;
      while (j < t.size() && is_space(t[j])) ++j;
      if (word_at(t, j, "program")) return true;
    }
  }
  return false;
}

struct Token {
  std::string word;  // lower case; empty for anything that is not a word
  int depth = 0;     // parentheses around it
  std::size_t line = 0;
};

class Scanner {
 public:
  explicit Scanner(std::string_view sql) : sql_(sql) {}

  std::optional<std::size_t> run() {
    while (pos_ < sql_.size() && !found_) step();
    if (!found_) end_statement();
    return found_;
  }

 private:
  char at(std::size_t i) const { return i < sql_.size() ? sql_[i] : '\0'; }

  void advance(std::size_t count) {
    for (std::size_t i = 0; i < count && pos_ < sql_.size(); ++i) {
      if (sql_[pos_] == '\n') ++line_;
      ++pos_;
    }
  }

  void skip_to_line_end() {
    while (pos_ < sql_.size() && sql_[pos_] != '\n') ++pos_;
  }

  void quoted_body(std::string_view body, std::size_t line) {
    if (!found_ && quoted_text_runs_program(body)) found_ = line;
  }

  void step() {
    const char c = sql_[pos_];
    if (c == '-' && at(pos_ + 1) == '-') return skip_to_line_end();
    if (c == '/' && at(pos_ + 1) == '*') return block_comment();
    if (c == '\'') return single_quoted(false);
    if ((c == 'e' || c == 'E') && at(pos_ + 1) == '\'' && (pos_ == 0 || !word_char(sql_[pos_ - 1]))) {
      advance(1);
      return single_quoted(true);
    }
    if (c == '"') return quoted_name();
    // A psql meta-command runs to the end of its line and is no part of a
    // statement (the loader's guard refuses it anyway).
    if (c == '\\') return skip_to_line_end();
    if (c == '$' && (pos_ == 0 || !word_char(sql_[pos_ - 1])) && dollar_quoted()) return;
    if (word_start(c)) return word();
    if (c == '(') ++depth_;
    if (c == ')' && depth_ > 0) --depth_;
    if (c == ';') {
      advance(1);
      return end_statement();
    }
    if (!std::isspace(static_cast<unsigned char>(c))) tokens_.push_back({"", depth_, line_});
    advance(1);
  }

  void block_comment() {
    int nesting = 0;
    do {
      if (at(pos_) == '/' && at(pos_ + 1) == '*') {
        ++nesting;
        advance(2);
      } else if (at(pos_) == '*' && at(pos_ + 1) == '/') {
        --nesting;
        advance(2);
      } else {
        advance(1);
      }
    } while (nesting > 0 && pos_ < sql_.size());
  }

  void single_quoted(bool backslash_escapes) {
    const std::size_t line = line_;
    advance(1);
    const std::size_t start = pos_;
    while (pos_ < sql_.size()) {
      if (backslash_escapes && sql_[pos_] == '\\') {
        advance(2);
      } else if (sql_[pos_] == '\'' && at(pos_ + 1) == '\'') {
        advance(2);
      } else if (sql_[pos_] == '\'') {
        break;
      } else {
        advance(1);
      }
    }
    quoted_body(sql_.substr(start, pos_ - start), line);
    advance(1);
    tokens_.push_back({"", depth_, line});
  }

  void quoted_name() {
    advance(1);
    while (pos_ < sql_.size()) {
      if (sql_[pos_] == '"' && at(pos_ + 1) == '"') {
        advance(2);
      } else if (sql_[pos_] == '"') {
        break;
      } else {
        advance(1);
      }
    }
    advance(1);
    tokens_.push_back({"", depth_, line_});
  }

  // $tag$ ... $tag$; false when the '$' opens no dollar quote (a parameter).
  bool dollar_quoted() {
    std::size_t end = pos_ + 1;
    if (end < sql_.size() && sql_[end] != '$') {
      if (!word_start(sql_[end])) return false;
      while (end < sql_.size() && (std::isalnum(static_cast<unsigned char>(sql_[end])) || sql_[end] == '_')) ++end;
      if (at(end) != '$') return false;
    }
    const std::string_view tag = sql_.substr(pos_, end + 1 - pos_);
    const std::size_t line = line_;
    advance(tag.size());
    const std::size_t close = sql_.find(tag, pos_);
    const std::size_t body_end = close == std::string_view::npos ? sql_.size() : close;
    quoted_body(sql_.substr(pos_, body_end - pos_), line);
    advance(body_end - pos_ + (close == std::string_view::npos ? 0 : tag.size()));
    tokens_.push_back({"", depth_, line});
    return true;
  }

  void word() {
    const std::size_t start = pos_;
    while (pos_ < sql_.size() && word_char(sql_[pos_])) ++pos_;
    std::string text(sql_.substr(start, pos_ - start));
    for (char& ch : text) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    tokens_.push_back({std::move(text), depth_, line_});
  }

  void end_statement() {
    bool copy_from_stdin = false;
    if (!tokens_.empty() && tokens_.front().word == "copy") {
      for (std::size_t i = 1; i + 1 < tokens_.size(); ++i) {
        const Token& t = tokens_[i];
        const Token& next = tokens_[i + 1];
        if (t.depth != 0 || (t.word != "to" && t.word != "from")) continue;
        if (next.word == "program") {
          found_ = next.line;
          return;
        }
        if (t.word == "from" && next.word == "stdin") copy_from_stdin = true;
      }
    }
    tokens_.clear();
    depth_ = 0;
    if (copy_from_stdin) skip_copy_data();
  }

  // The rows after COPY ... FROM stdin, up to the line "\." (or the end).
  void skip_copy_data() {
    skip_to_line_end();
    while (pos_ < sql_.size()) {
      advance(1);  // the line break
      const std::size_t end = sql_.find('\n', pos_);
      std::string_view row = sql_.substr(pos_, end == std::string_view::npos ? std::string_view::npos : end - pos_);
      if (!row.empty() && row.back() == '\r') row.remove_suffix(1);
      if (row == "\\.") {
        skip_to_line_end();
        return;
      }
      skip_to_line_end();
    }
  }

  std::string_view sql_;
  std::size_t pos_ = 0;
  std::size_t line_ = 1;
  int depth_ = 0;
  std::vector<Token> tokens_;
  std::optional<std::size_t> found_;
};

}  // namespace

std::optional<std::size_t> server_program_statement_line(std::string_view sql) { return Scanner(sql).run(); }

}  // namespace ambrisa::desktop

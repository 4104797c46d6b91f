/*
 * Decides whether a request body can pass as JSON, and words the plain-text refusal when it
 * cannot. check_json_body runs the content type test, the size flag and json_syntax_error in turn
 * and stops at the first that fails. The syntax test feeds the text to nlohmann's event parser
 * with a SyntaxCheck, which builds no value and notes just the depth and the error; stop_position
 * and at_line_column then turn that into a line and column. Nothing is kept between calls.
 */
#include "json_body.hpp"

#include <nlohmann/json.hpp>

namespace corbrin {
namespace {

// Changes A to Z only, so the result does not depend on the locale and other bytes pass through as
// they are.
std::string lowered(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Follows the nesting depth and keeps the first error with its byte position.
class SyntaxCheck : public nlohmann::json_sax<nlohmann::json> {
 public:
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return enter(); }
  bool key(string_t&) override { return true; }
  bool end_object() override { return leave(); }
  bool start_array(std::size_t) override { return enter(); }
  bool end_array() override { return leave(); }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& error) override {
    std::string what = error.what();
    // nlohmann writes "[json.exception.parse_error.N] parse error at line L, column C: reason".
    const auto colon = what.find(": ");
    // The library's own line and column are cut off with this prefix, because json_syntax_error
    // appends its own. Text without ": " is kept whole.
    message = colon == std::string::npos ? what : what.substr(colon + 2);
    this->position = position;
    return false;
  }

  std::optional<std::string> message;
  std::size_t position = 0;
  std::size_t depth = 0;

 private:
  // The depth is raised before the test, so 128 open levels pass and the 129th returns false,
  // which makes the parser stop. position stays 0 on this path, and stop_position relies on that
  // to know it must search for the place itself.
  bool enter() {
    if (++depth > 128) {
      message = "recursion limit exceeded";
      return false;
    }
    return true;
  }
  bool leave() {
    --depth;
    return true;
  }
};

std::string at_line_column(std::string_view text, std::size_t position) {
  std::size_t line = 1;
  std::size_t column = 0;
  for (std::size_t i = 0; i < position && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 0;
    } else {
      ++column;
    }
  }
  return " at line " + std::to_string(line) + " column " + std::to_string(column);
}

std::size_t stop_position(std::string_view text, const SyntaxCheck& check) {
  // nlohmann reports the position after the character that broke the text.
  if (check.position > 0) return check.position - 1;
  // A depth refusal carries no position: report where the nesting went too deep.
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > 128) return i + 1;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return text.size();
}

}  // namespace

bool is_json_content_type(std::optional<std::string_view> content_type) {
  if (!content_type) return false;
  // Parameters after the first ';' do not matter: " Application/Problem+JSON ; charset=utf-8"
  // becomes "application/problem+json" and is accepted.
  const std::string media = lowered(trim(content_type->substr(0, content_type->find(';'))));
  const auto slash = media.find('/');
  if (slash == std::string::npos || media.substr(0, slash) != "application") return false;
  const std::string subtype = media.substr(slash + 1);
  // The length test refuses a bare "+json", which has no name before the suffix.
  return subtype == "json" || (subtype.size() > 5 && subtype.ends_with("+json"));
}

std::optional<std::string> json_syntax_error(std::string_view text) {
  SyntaxCheck check;
  // The final true makes the parser read to the end, so anything but white space after the first
  // value is an error.
  const bool ok = nlohmann::json::sax_parse(text.begin(), text.end(), &check, nlohmann::json::input_format_t::json, true);
  if (ok && !check.message) return std::nullopt;
  const std::string message = check.message.value_or("invalid JSON");
  return message + at_line_column(text, stop_position(text, check));
}

std::expected<void, HttpResponse> check_json_body(const HttpRequest& request) {
  if (!is_json_content_type(request.header("content-type"))) {
    return std::unexpected(text_response(415, "Expected request with `Content-Type: application/json`"));
  }
  if (request.body_too_large) {
    return std::unexpected(text_response(413, "Failed to buffer the request body: length limit exceeded"));
  }
  if (auto error = json_syntax_error(request.body)) {
    return std::unexpected(text_response(400, "Failed to parse the request body as JSON: " + *error));
  }
  return {};
}

HttpResponse record_refusal(std::string_view message) {
  return text_response(422, "Failed to deserialize the JSON body into the target type: " + std::string(message));
}

}  // namespace corbrin

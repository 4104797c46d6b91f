/*
 * Gates a request's body before it is used as JSON: the content type and size are checked first,
 * then the text is parsed, and the first failure ends the work with a ready answer. The functions
 * share no state, and parse errors and record errors go through one refusal function so both
 * readers answer alike.
 */
#include "http/json_body.hpp"

namespace corbrin {
namespace {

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

}  // namespace

bool is_json_content_type(std::optional<std::string_view> content_type) {
  if (!content_type) return false;
  // Parameters after the first semicolon are dropped and case is folded, so " Application/JSON;
  // charset=utf-8" becomes "application/json". Without a semicolon, find gives npos and substr
  // keeps the whole value.
  const std::string media = lowered(trim(content_type->substr(0, content_type->find(';'))));
  const auto slash = media.find('/');
  if (slash == std::string::npos || media.substr(0, slash) != "application") return false;
  const std::string subtype = media.substr(slash + 1);
  // The size test refuses a bare "+json" with nothing before the suffix; "problem+json" passes.
  return subtype == "json" || (subtype.size() > 5 && subtype.ends_with("+json"));
}

HttpResponse body_refusal(const ambrisa::json::JsonError& error) {
  if (error.kind == ambrisa::json::ErrorKind::syntax) {
    return text_response(400, "Failed to parse the request body as JSON: " + error.text());
  }
  return text_response(422, "Failed to deserialize the JSON body into the target type: " + error.with_path());
}

std::expected<void, HttpResponse> check_body_envelope(const HttpRequest& request) {
  if (!is_json_content_type(request.header("content-type"))) {
    return std::unexpected(text_response(415, "Expected request with `Content-Type: application/json`"));
  }
  // The size is judged by a flag already set on the request, so this must come before any parse of
  // the body.
  if (request.body_too_large) {
    return std::unexpected(text_response(413, "Failed to buffer the request body: length limit exceeded"));
  }
  return {};
}

std::expected<nlohmann::json, HttpResponse> read_json_value(const HttpRequest& request) {
  if (auto envelope = check_body_envelope(request); !envelope) return std::unexpected(std::move(envelope.error()));
  auto value = ambrisa::json::parse(request.body);
  if (!value) return std::unexpected(body_refusal(value.error()));
  return std::move(*value);
}

}  // namespace corbrin

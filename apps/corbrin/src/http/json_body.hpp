#pragma once

// The JSON body step of the POST routes: content type, size, syntax and, for
// routes with a record, the record itself. Its refusals are plain-text answers
// (415, 413, 400, 422), not the JSON error body.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "ambrisa/json/json.hpp"
#include "http/http_message.hpp"

namespace corbrin {

inline constexpr std::size_t kRequestBodyLimit = 1024 * 1024;

bool is_json_content_type(std::optional<std::string_view> content_type);

// The refusal of a body that cannot be read: 400 for a syntax fault, 422 for
// well-formed JSON that is not the record.
HttpResponse body_refusal(const ambrisa::json::JsonError& error);

// Content type and size, in that order.
std::expected<void, HttpResponse> check_body_envelope(const HttpRequest& request);

// The body as any JSON value.
std::expected<nlohmann::json, HttpResponse> read_json_value(const HttpRequest& request);

// The body as the route's record.
template <class T>
std::expected<T, HttpResponse> read_json_record(const HttpRequest& request) {
  if (auto envelope = check_body_envelope(request); !envelope) return std::unexpected(std::move(envelope.error()));
  // Syntax first: the record reader stops at the first unfitting value, which
  // would call a truncated body "not the record" instead of "not JSON".
  if (auto syntax = ambrisa::json::parse(request.body); !syntax) return std::unexpected(body_refusal(syntax.error()));
  auto record = ambrisa::json::read_text<T>(request.body);
  if (!record) return std::unexpected(body_refusal(record.error()));
  return std::move(*record);
}

}  // namespace corbrin

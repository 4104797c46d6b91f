#pragma once

// The JSON body step of the POST routes: content type, size, syntax. Its
// refusals are plain-text answers (415, 413, 400), not the JSON error body.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "http_message.hpp"

namespace corbrin {

inline constexpr std::size_t kRequestBodyLimit = 1024 * 1024;

bool is_json_content_type(std::optional<std::string_view> content_type);

// The syntax error of a JSON text with its line and column, or none when the
// text is one JSON value with nothing but white space around it. Nesting
// deeper than 128 levels fails with "recursion limit exceeded".
std::optional<std::string> json_syntax_error(std::string_view text);

// Checks the request's content type, size and JSON syntax, in that order;
// the error is the complete refusal to send.
std::expected<void, HttpResponse> check_json_body(const HttpRequest& request);

// The 422 answer for a body that is JSON but not the route's record.
HttpResponse record_refusal(std::string_view message);

}  // namespace corbrin

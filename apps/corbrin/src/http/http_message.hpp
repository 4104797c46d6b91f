#pragma once

// Plain HTTP request and response values that the service layers work on.
// The connection code converts them from and to the wire; everything between
// (routing, tokens, cross-origin rules, compression, body limit) sees only these.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corbrin {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

bool header_name_equals(std::string_view a, std::string_view b);

// The first header with this name (names compare without case).
std::optional<std::string_view> find_header(const HeaderList& headers, std::string_view name);

struct HttpRequest {
  std::string method;  // as sent: "GET", "POST", ...
  std::string target;  // path and query as sent
  HeaderList headers;
  std::string body;
  // The body was longer than the server reads; it was not kept.
  bool body_too_large = false;

  std::optional<std::string_view> header(std::string_view name) const { return find_header(headers, name); }
  std::string_view path() const;
};

struct HttpResponse {
  unsigned status = 200;
  HeaderList headers;
  std::string body;

  std::optional<std::string_view> header(std::string_view name) const { return find_header(headers, name); }
  // Replaces every header of that name with one of this value.
  void set_header(std::string_view name, std::string value);
  void add_header(std::string name, std::string value) { headers.emplace_back(std::move(name), std::move(value)); }
  void remove_header(std::string_view name);
};

HttpResponse text_response(unsigned status, std::string body);
HttpResponse json_response(unsigned status, std::string body);

}  // namespace corbrin

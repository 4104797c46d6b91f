/*
 * Looks up, replaces and removes headers and builds simple text and JSON responses. Header names
 * go through one comparison that folds ASCII letters only, so the result does not depend on the
 * locale. Lookup returns a view into the list, valid only while that entry stays unchanged.
 */
#include "http/http_message.hpp"

#include <algorithm>

namespace corbrin {
namespace {

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

bool header_name_equals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

std::optional<std::string_view> find_header(const HeaderList& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (header_name_equals(key, name)) return std::string_view(value);
  }
  return std::nullopt;
}

std::string_view HttpRequest::path() const {
  std::string_view view(target);
  // Without a question mark find gives npos and the whole target is returned; "/a?x=1" gives "/a".
  return view.substr(0, view.find('?'));
}

void HttpResponse::set_header(std::string_view name, std::string value) {
  // Removing first leaves a single header of that name, at the end of the list. The name is read
  // again afterwards, so it must not point into a header being removed.
  remove_header(name);
  headers.emplace_back(std::string(name), std::move(value));
}

void HttpResponse::remove_header(std::string_view name) {
  std::erase_if(headers, [&](const auto& header) { return header_name_equals(header.first, name); });
}

HttpResponse text_response(unsigned status, std::string body) {
  HttpResponse response;
  response.status = status;
  response.set_header("content-type", "text/plain; charset=utf-8");
  response.body = std::move(body);
  return response;
}

HttpResponse json_response(unsigned status, std::string body) {
  HttpResponse response;
  response.status = status;
  response.set_header("content-type", "application/json");
  response.body = std::move(body);
  return response;
}

}  // namespace corbrin

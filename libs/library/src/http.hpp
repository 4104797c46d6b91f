#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ambrisa/library/storage.hpp"

namespace ambrisa::library::storage::http {

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::optional<std::pair<std::string, std::string>> basic_auth;  // user name, password
  Timeouts timeouts;
};

struct Response {
  long status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

// One request over libcurl with TLS verification always on and no redirects.
// Transport failures and time-outs are temporary Unexpected errors.
std::expected<Response, StorageError> perform(const Request& request);

// The storage category of a non-success HTTP status.
StorageError status_error(long status, std::string_view what);

// Percent-encoding of the unreserved set; "/" kept when keep_slash.
std::string uri_encode(std::string_view text, bool keep_slash);
std::string uri_decode(std::string_view text);

std::optional<std::chrono::system_clock::time_point> parse_http_date(std::string_view text);
std::optional<std::chrono::system_clock::time_point> parse_iso8601(std::string_view text);

}  // namespace ambrisa::library::storage::http

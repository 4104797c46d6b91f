#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ambrisa::library::sigv4 {

// The SHA-256 of the empty payload, sent as x-amz-content-sha256 for requests without a body.
inline constexpr std::string_view kEmptyPayloadSha256 =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

struct Credentials {
  std::string access_key_id;
  std::string secret_access_key;
  std::optional<std::string> session_token;
};

// A request to sign. `path` is the already encoded absolute path; `query` the
// decoded name/value pairs; `headers` must include host, x-amz-date and
// x-amz-content-sha256 (and x-amz-security-token with a session token).
struct Request {
  std::string method;
  std::string path;
  std::vector<std::pair<std::string, std::string>> query;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string payload_sha256;
};

struct Signature {
  std::string canonical_request;
  std::string string_to_sign;
  std::string signature;
  std::string authorization;  // the Authorization header value
};

// amz_date is the request time as YYYYMMDD'T'HHMMSS'Z'.
Signature sign(const Request& request, const Credentials& credentials, std::string_view region,
               std::string_view service, std::string_view amz_date);

// The current UTC time as YYYYMMDD'T'HHMMSS'Z'.
std::string amz_date_now();
// The canonical query string: names and values encoded, sorted by name then value.
std::string canonical_query(const std::vector<std::pair<std::string, std::string>>& query);

}  // namespace ambrisa::library::sigv4

/*
 * Helpers for storage code that talks HTTP: sending one request, turning a status into a storage
 * error, percent-encoding and reading dates. perform does not look at the status it gets back, so
 * its caller has to check Response.status and can hand a bad one to status_error. The functions
 * share no state. Both date parsers fill a broken-down time and pass it to from_tm, which reads it
 * as UTC.
 */
#include "http.hpp"

#include "ambrisa/platform/http_client.hpp"

#include <cctype>
#include <ctime>
#include "text_format.hpp"

namespace ambrisa::library::storage::http {

std::expected<Response, StorageError> perform(const Request& request) {
  auto client = platform::HttpClient::create();
  if (!client) return std::unexpected(StorageError{StorageError::Category::Unexpected, true, "cannot start an HTTP request"});
  platform::HttpRequest out;
  out.method = request.method;
  out.url = request.url;
  out.headers = request.headers;
  out.body = request.body;
  out.basic_auth = request.basic_auth;
  out.connect_timeout = request.timeouts.request;
  // The same request limit covers connecting and the whole transfer. The step limit set next is
  // rounded up to whole seconds with a floor of one: a count of 1500 gives (1500 + 999) / 1000 =
  // 2, and 0 gives 1.
  out.total_timeout = request.timeouts.request;
  // A transfer that moves nothing for one step time-out is abandoned.
  out.stall_timeout = std::chrono::seconds(std::max<long>(1, static_cast<long>((request.timeouts.step.count() + 999) / 1000)));
  auto answer = client->perform(out);
  if (!answer) {
    return std::unexpected(StorageError{StorageError::Category::Unexpected, true,
                                        detail::text_format("{} request failed: {}", request.method, answer.error().summary)});
  }
  return Response{answer->status, std::move(answer->headers), std::move(answer->body)};
}

StorageError status_error(long status, std::string_view what) {
  using C = StorageError::Category;
  C category = C::Unexpected;
  bool temporary = false;
  switch (status) {
    case 401: case 403: category = C::PermissionDenied; break;
    case 404: category = C::NotFound; break;
    case 412: category = C::ConditionNotMatch; break;
    case 416: category = C::RangeNotSatisfied; break;
    case 429: category = C::RateLimited; temporary = true; break;
    // Statuses without a case stay Unexpected; of those, 408 and 5xx are marked temporary. So 503
    // is temporary, while 400 is not.
    default: temporary = status >= 500 || status == 408; break;
  }
  return StorageError{category, temporary, detail::text_format("{} answered HTTP {}", what, status)};
}

std::string uri_encode(std::string_view text, bool keep_slash) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // Works on bytes, not characters: C3 A9 becomes %C3%A9. The unsigned type keeps c >> 4 within 0
  // to 15 and gives isalnum an argument it accepts.
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || (keep_slash && c == '/')) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string uri_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A percent sign without two hex digits after it is copied as it stands, so "100%" comes back
    // unchanged. "%2F" gives 2 * 16 + 15 = 47, a slash.
    if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 &&
        hex(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

namespace {
std::optional<std::chrono::system_clock::time_point> from_tm(std::tm& tm) {
  // timegm ignores the local time zone, whereas mktime would shift the result by it.
  time_t t = timegm(&tm);
  if (t == static_cast<time_t>(-1)) return std::nullopt;
  return std::chrono::system_clock::from_time_t(t);
}
}  // namespace

std::optional<std::chrono::system_clock::time_point> parse_http_date(std::string_view text) {
  std::tm tm{};
  std::string s(text);
  // The format ends at the seconds, so text after them, such as " GMT", is not examined.
  if (!strptime(s.c_str(), "%a, %d %b %Y %H:%M:%S", &tm)) return std::nullopt;
  return from_tm(tm);
}

std::optional<std::chrono::system_clock::time_point> parse_iso8601(std::string_view text) {
  std::tm tm{};
  std::string s(text);
  const char* rest = strptime(s.c_str(), "%Y-%m-%dT%H:%M:%S", &tm);
  if (!rest) return std::nullopt;
  auto tp = from_tm(tm);
  if (tp && *rest == '.') {
    long long millis = 0;
    int digits = 0;
    // Reads at most three fraction digits and pads shorter ones: ".5" becomes 500 ms, and
    // ".123456" is cut to 123 ms.
    for (++rest; std::isdigit(static_cast<unsigned char>(*rest)) && digits < 3; ++rest, ++digits) {
      millis = millis * 10 + (*rest - '0');
    }
    while (digits++ < 3) millis *= 10;
    *tp += std::chrono::milliseconds(millis);
  }
  return tp;
}

}  // namespace ambrisa::library::storage::http

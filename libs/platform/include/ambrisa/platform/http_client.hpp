#pragma once

// The one HTTP client of the tree, over libcurl: TLS verification always on,
// only http and https, no redirects, no signals. A client keeps its connection
// between requests; each request says its own method, headers, time-outs and
// the most body bytes it takes.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ambrisa::platform {

struct HttpRequest {
  std::string method = "GET";  // HEAD asks for no body; POST always sends one, maybe empty
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string_view body;  // sent when non-empty (and always for POST); must outlive perform()
  std::optional<std::pair<std::string, std::string>> basic_auth;  // user name, password
  std::chrono::milliseconds connect_timeout{0};                   // 0: libcurl's default
  std::chrono::milliseconds total_timeout{0};                     // 0: none
  std::chrono::seconds stall_timeout{0};  // abandoned when no byte moves for this long; 0: never
  std::size_t max_body = std::numeric_limits<std::size_t>::max();
  bool no_proxy = false;  // true: straight to the host, whatever proxy the environment names
};

struct HttpResponse {
  long status = 0;
  std::map<std::string, std::string> headers;  // names in lower case; the last status line's
  std::string body;
  bool too_large = false;  // the body passed max_body and the transfer was stopped there
};

// Why a request got no answer: libcurl's short text for the code, and its
// detailed text for this transfer (the short one when it gave none).
struct HttpFailure {
  std::string summary;
  std::string detail;
};

// What a streamed request tells its caller. Each hook may stop the transfer.
struct HttpStreamEvents {
  // The final status, before the first body byte (or at the end of an empty
  // body); false refuses the answer and no body byte is handed on.
  std::function<bool(long status)> on_status;
  // The body length the answer declares (Content-Length), right after
  // on_status when it declares one; false refuses the answer unread.
  std::function<bool(std::uint64_t declared_length)> on_declared_length;
  // One piece of the body; false stops the transfer.
  std::function<bool(std::string_view chunk)> on_chunk;
  // Polled between pieces and while the transfer waits (at least about once
  // a second); true stops it.
  std::function<bool()> should_stop;
};

enum class HttpStreamEnd {
  Complete,  // the whole body was handed on
  Refused,   // on_status or on_chunk answered false
  Stopped,   // should_stop answered true
};

struct HttpStreamOutcome {
  long status = 0;
  HttpStreamEnd end = HttpStreamEnd::Complete;
};

class HttpClient {
 public:
  // Fails when libcurl cannot give a handle.
  static std::expected<HttpClient, std::string> create();
  HttpClient(HttpClient&&) noexcept;
  HttpClient& operator=(HttpClient&&) noexcept;
  ~HttpClient();

  std::expected<HttpResponse, HttpFailure> perform(const HttpRequest& request);
  // The body is handed on piece by piece instead of being kept (max_body is
  // not used). A failure is a transfer error that no hook asked for.
  std::expected<HttpStreamOutcome, HttpFailure> stream(const HttpRequest& request, const HttpStreamEvents& events);

 private:
  struct State;
  explicit HttpClient(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// The status code, a space and its canonical reason phrase ("206 Partial
// Content"); "<unknown status code>" stands in for a phrase not known here.
std::string http_status_text(long status);

}  // namespace ambrisa::platform

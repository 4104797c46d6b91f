#pragma once

// The remote worker's HTTP client over libcurl: 10 s to connect, 30 s for a
// whole exchange, no redirects, only http and https, a bearer token on every
// request and a bound on the size of an answer, enforced while it arrives.
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "ambrisa/platform/http_client.hpp"

namespace ambrisa::tessit::remote {

struct HttpReply {
  long status = 0;
  std::string body;
  bool too_large = false;  // the body passed the bound and was cut off
};

class RemoteHttpClient {
 public:
  // Fails when libcurl cannot give a handle.
  static std::expected<RemoteHttpClient, std::string> create(std::string token);
  RemoteHttpClient(RemoteHttpClient&&) noexcept;
  RemoteHttpClient& operator=(RemoteHttpClient&&) noexcept;
  ~RemoteHttpClient();

  // POST of a JSON body; the answer's body is kept up to `max_body` bytes.
  std::expected<HttpReply, std::string> post_json(const std::string& url, const std::string& body,
                                                  std::size_t max_body = 4 * 1024 * 1024);
  std::expected<HttpReply, std::string> get(const std::string& url, std::size_t max_body);

 private:
  struct State;
  explicit RemoteHttpClient(std::unique_ptr<State> state);
  std::expected<HttpReply, std::string> perform(const std::string& url, const std::string* body, std::size_t max_body);
  std::unique_ptr<State> state_;
};

// "200 OK", "409 Conflict"; "599 <unknown status code>" for a code without a standard phrase.
using platform::http_status_text;

}  // namespace ambrisa::tessit::remote

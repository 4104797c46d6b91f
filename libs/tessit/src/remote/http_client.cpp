/*
 * Sends authorized requests to the remote API on behalf of the worker. GET and POST share one
 * private perform, which sets the header, the timeouts and the body limit; a failed exchange
 * becomes an error text, while an HTTP status is handed to the caller unjudged.
 */
#include "ambrisa/tessit/remote/http_client.hpp"

#include "ambrisa/platform/http_client.hpp"

namespace ambrisa::tessit::remote {

struct RemoteHttpClient::State {
  platform::HttpClient client;
  std::string authorization;
};

RemoteHttpClient::RemoteHttpClient(std::unique_ptr<State> state) : state_(std::move(state)) {}
// The moves and the destructor are defaulted here, not in the header, because unique_ptr needs the
// complete State to delete it.
RemoteHttpClient::RemoteHttpClient(RemoteHttpClient&&) noexcept = default;
RemoteHttpClient& RemoteHttpClient::operator=(RemoteHttpClient&&) noexcept = default;
RemoteHttpClient::~RemoteHttpClient() = default;

std::expected<RemoteHttpClient, std::string> RemoteHttpClient::create(std::string token) {
  auto client = platform::HttpClient::create();
  if (!client) return std::unexpected(std::move(client.error()));
  return RemoteHttpClient(std::make_unique<State>(State{std::move(*client), "Bearer " + token}));
}

std::expected<HttpReply, std::string> RemoteHttpClient::perform(const std::string& url, const std::string* body,
                                                                std::size_t max_body) {
  platform::HttpRequest request;
  // The pointer picks the method: null means GET, while an empty string is still a POST with a
  // JSON content type.
  request.method = body ? "POST" : "GET";
  request.url = url;
  request.headers = {{"Authorization", state_->authorization}};
  request.connect_timeout = std::chrono::seconds(10);
  request.total_timeout = std::chrono::seconds(30);
  request.max_body = max_body;
  if (body) {
    request.headers.emplace_back("Content-Type", "application/json");
    request.body = *body;
  }
  auto answer = state_->client.perform(request);
  if (!answer) return std::unexpected("error sending request for url (" + url + "): " + answer.error().detail);
  // An oversized body is reported through the flag of a normal reply, so callers must look at it
  // before they use the body.
  return HttpReply{answer->status, std::move(answer->body), answer->too_large};
}

std::expected<HttpReply, std::string> RemoteHttpClient::post_json(const std::string& url, const std::string& body,
                                                                  std::size_t max_body) {
  return perform(url, &body, max_body);
}

std::expected<HttpReply, std::string> RemoteHttpClient::get(const std::string& url, std::size_t max_body) {
  return perform(url, nullptr, max_body);
}

}  // namespace ambrisa::tessit::remote

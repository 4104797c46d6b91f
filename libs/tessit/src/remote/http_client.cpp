#include "ambrisa/tessit/remote/http_client.hpp"

#include "ambrisa/platform/http_client.hpp"

namespace ambrisa::tessit::remote {

struct RemoteHttpClient::State {
  platform::HttpClient client;
  std::string authorization;
};

RemoteHttpClient::RemoteHttpClient(std::unique_ptr<State> state) : state_(std::move(state)) {}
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
  return HttpReply{answer->status, std::move(answer->body), answer->too_large};
}

std::expected<HttpReply, std::string> RemoteHttpClient::post_json(const std::string& url, const std::string& body,
                                                                  std::size_t max_body) {
  return perform(url, &body, max_body);
}

std::expected<HttpReply, std::string> RemoteHttpClient::get(const std::string& url, std::size_t max_body) {
  return perform(url, nullptr, max_body);
}

std::string http_status_text(long status) {
  static const std::pair<long, const char*> kPhrases[] = {
      {100, "Continue"}, {101, "Switching Protocols"}, {200, "OK"}, {201, "Created"}, {202, "Accepted"},
      {204, "No Content"}, {206, "Partial Content"}, {301, "Moved Permanently"}, {302, "Found"},
      {303, "See Other"}, {304, "Not Modified"}, {307, "Temporary Redirect"}, {308, "Permanent Redirect"},
      {400, "Bad Request"}, {401, "Unauthorized"}, {403, "Forbidden"}, {404, "Not Found"},
      {405, "Method Not Allowed"}, {408, "Request Timeout"}, {409, "Conflict"}, {410, "Gone"},
      {411, "Length Required"}, {413, "Payload Too Large"}, {415, "Unsupported Media Type"},
      {416, "Range Not Satisfiable"}, {422, "Unprocessable Entity"}, {428, "Precondition Required"},
      {429, "Too Many Requests"}, {500, "Internal Server Error"}, {501, "Not Implemented"},
      {502, "Bad Gateway"}, {503, "Service Unavailable"}, {504, "Gateway Timeout"},
  };
  for (const auto& [code, phrase] : kPhrases) {
    if (code == status) return std::to_string(status) + " " + phrase;
  }
  return std::to_string(status) + " <unknown status code>";
}

}  // namespace ambrisa::tessit::remote

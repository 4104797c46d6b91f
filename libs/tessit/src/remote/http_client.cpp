#include "ambrisa/tessit/remote/http_client.hpp"

#include <curl/curl.h>

#include <mutex>

namespace ambrisa::tessit::remote {

struct RemoteHttpClient::State {
  CURL* curl = nullptr;
  curl_slist* json_headers = nullptr;
  curl_slist* plain_headers = nullptr;
  ~State() {
    if (curl) curl_easy_cleanup(curl);
    curl_slist_free_all(json_headers);
    curl_slist_free_all(plain_headers);
  }
};

namespace {

struct Sink {
  std::string* body;
  std::size_t max;
  bool too_large = false;
};

std::size_t write_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const std::size_t bytes = size * count;
  if (sink->body->size() + bytes > sink->max) {
    sink->too_large = true;
    return 0;  // stops the transfer: the rest is never received
  }
  sink->body->append(data, bytes);
  return bytes;
}

}  // namespace

RemoteHttpClient::RemoteHttpClient(std::unique_ptr<State> state) : state_(std::move(state)) {}
RemoteHttpClient::RemoteHttpClient(RemoteHttpClient&&) noexcept = default;
RemoteHttpClient& RemoteHttpClient::operator=(RemoteHttpClient&&) noexcept = default;
RemoteHttpClient::~RemoteHttpClient() = default;

std::expected<RemoteHttpClient, std::string> RemoteHttpClient::create(std::string token) {
  static std::once_flag global;
  std::call_once(global, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  auto state = std::make_unique<State>();
  state->curl = curl_easy_init();
  if (!state->curl) return std::unexpected(std::string("the HTTP client could not be created"));
  const std::string authorization = "Authorization: Bearer " + token;
  state->plain_headers = curl_slist_append(nullptr, authorization.c_str());
  state->json_headers = curl_slist_append(nullptr, authorization.c_str());
  state->json_headers = curl_slist_append(state->json_headers, "Content-Type: application/json");
  // Without this curl would wait for "100 Continue" before larger bodies.
  state->json_headers = curl_slist_append(state->json_headers, "Expect:");
  if (!state->plain_headers || !state->json_headers) return std::unexpected(std::string("out of memory"));
  CURL* c = state->curl;
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, 10'000L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, 30'000L);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &write_body);
  return RemoteHttpClient(std::move(state));
}

std::expected<HttpReply, std::string> RemoteHttpClient::perform(const std::string& url, const std::string* body,
                                                                std::size_t max_body) {
  CURL* c = state_->curl;
  HttpReply reply;
  Sink sink{&reply.body, max_body};
  char error[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
  if (body) {
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, state_->json_headers);
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body->data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
  } else {
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, state_->plain_headers);
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  }
  const CURLcode code = curl_easy_perform(c);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &reply.status);
  if (sink.too_large) {
    reply.too_large = true;
    return reply;
  }
  if (code != CURLE_OK) {
    std::string text = error[0] ? error : curl_easy_strerror(code);
    return std::unexpected("error sending request for url (" + url + "): " + text);
  }
  return reply;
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

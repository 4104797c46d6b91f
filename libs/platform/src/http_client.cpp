/*
 * Sends HTTP requests over one libcurl handle that is kept between calls, so that connections can
 * be reused. perform() gathers headers and body into a response up to a size cap, while stream()
 * passes the status, the declared length and the body chunks to the caller's callbacks, which can
 * end the transfer. Both reset the handle, apply configure() and then install their own sinks, so
 * options of an earlier request do not carry over. An error status such as 404 is still a result;
 * HttpFailure stands for a transfer that failed. One client must not run two requests at the same
 * time.
 */
#include "ambrisa/platform/http_client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <mutex>

namespace ambrisa::platform {

struct HttpClient::State {
  CURL* curl = nullptr;
  ~State() {
    if (curl) curl_easy_cleanup(curl);
  }
};

namespace {

struct Sink {
  HttpResponse* response;
  std::size_t max;
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const std::size_t bytes = size * count;
  // Tested before appending, so the body never grows past max. With max 10 and 8 bytes held, a
  // chunk of 2 still fits, while a chunk of 3 is dropped whole and ends the transfer.
  if (sink->response->body.size() + bytes > sink->max) {
    sink->response->too_large = true;
    return 0;  // stops the transfer: the rest is never received
  }
  sink->response->body.append(data, bytes);
  return bytes;
}

// libcurl calls this once per header line, including the status line and the closing blank line.
// Names are lowercased so that lookups need not care about case, and a repeated header keeps only
// its last value.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& headers = *static_cast<std::map<std::string, std::string>*>(user);
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) headers.clear();  // a new status line (e.g. after 100 Continue)
  // "Content-Type: text/html" is stored under "content-type" as "text/html"; lines without a colon
  // are passed over.
  const auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    std::string name(line.substr(0, colon));
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ')) value.remove_suffix(1);
    headers[name] = std::string(value);
  }
  // Any other count would make libcurl abort the transfer.
  return size * count;
}

struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

}  // namespace

HttpClient::HttpClient(std::unique_ptr<State> state) : state_(std::move(state)) {}
HttpClient::HttpClient(HttpClient&&) noexcept = default;
HttpClient& HttpClient::operator=(HttpClient&&) noexcept = default;
// The special members are defaulted here because unique_ptr needs the complete State to destroy
// it.
HttpClient::~HttpClient() = default;

std::expected<HttpClient, std::string> HttpClient::create() {
  static std::once_flag global;
  // Global setup has to come before the first handle, and call_once makes concurrent create()
  // calls wait for it.
  std::call_once(global, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  auto state = std::make_unique<State>();
  state->curl = curl_easy_init();
  if (!state->curl) return std::unexpected(std::string("the HTTP client could not be created"));
  return HttpClient(std::move(state));
}

namespace {

// The options every request shares; the body sinks are set by the caller.
void configure(CURL* h, const HttpRequest& request, char* error, curl_slist* headers) {
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // Redirects are not followed: a 302 comes back to the caller with its headers.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  // Keeps libcurl from using signals for its timeouts, which would not suit a program with several
  // threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  if (request.no_proxy) curl_easy_setopt(h, CURLOPT_PROXY, "");
  // A timeout of zero or less is not passed on, so libcurl's own default for that option applies.
  if (request.connect_timeout.count() > 0) {
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout.count()));
  }
  if (request.total_timeout.count() > 0) {
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(request.total_timeout.count()));
  }
  if (request.stall_timeout.count() > 0) {
    // The transfer is given up when its speed stays below 1 byte per second for the stall time,
    // which libcurl takes in seconds.
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(request.stall_timeout.count()));
  }
  if (request.method == "HEAD") {
    // This makes libcurl finish after the headers. With only the method name replaced, it would
    // wait for a body that a HEAD answer does not have.
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (request.method == "POST") {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
  } else if (request.method != "GET") {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  // A POST sets its fields even when the body is empty; otherwise libcurl would try to read the
  // body from its read callback.
  if (!request.body.empty() || request.method == "POST") {
    // libcurl keeps this pointer without copying, so the request must outlive the transfer. The
    // explicit size lets the body hold zero bytes.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  }
  if (request.basic_auth) {
    curl_easy_setopt(h, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
    curl_easy_setopt(h, CURLOPT_USERNAME, request.basic_auth->first.c_str());
    curl_easy_setopt(h, CURLOPT_PASSWORD, request.basic_auth->second.c_str());
  }
}

// libcurl does not copy the list either, so the caller must hold the returned pointer until the
// transfer is over.
std::expected<std::unique_ptr<curl_slist, SlistDeleter>, HttpFailure> header_list_of(const HttpRequest& request) {
  curl_slist* raw_headers = nullptr;
  for (const auto& [name, value] : request.headers) {
    raw_headers = curl_slist_append(raw_headers, (name + ": " + value).c_str());
  }
  // No "Expect: 100-continue" round trip before a body.
  raw_headers = curl_slist_append(raw_headers, "Expect:");
  std::unique_ptr<curl_slist, SlistDeleter> list(raw_headers);
  if (!list) return std::unexpected(HttpFailure{"out of memory", "out of memory"});
  return list;
}

HttpFailure failure_of(CURLcode code, const char* error) {
  std::string summary = curl_easy_strerror(code);
  // The buffer stays empty when libcurl has nothing more specific to say; the general text then
  // serves as the detail too.
  std::string detail = error[0] ? std::string(error) : summary;
  return HttpFailure{std::move(summary), std::move(detail)};
}

struct StreamState {
  CURL* curl;
  const HttpStreamEvents* events;
  // Records which end a callback chose, since libcurl itself reports only that a callback aborted
  // the transfer.
  HttpStreamEnd end = HttpStreamEnd::Complete;
  bool status_seen = false;
};

// Hands the status to the caller once, when the last header block ended.
bool announce_status(StreamState& state) {
  if (state.status_seen) return true;
  // Set before the callbacks run, so a refusal is not repeated: later calls return true, and the
  // refusal lives on in end alone.
  state.status_seen = true;
  long status = 0;
  curl_easy_getinfo(state.curl, CURLINFO_RESPONSE_CODE, &status);
  // An absent callback counts as consent.
  if (state.events->on_status && !state.events->on_status(status)) {
    state.end = HttpStreamEnd::Refused;
    return false;
  }
  // libcurl gives -1 when the server declared no length, as with a chunked answer, and
  // on_declared_length is then not called.
  curl_off_t declared = -1;
  if (state.events->on_declared_length &&
      curl_easy_getinfo(state.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &declared) == CURLE_OK && declared >= 0 &&
      !state.events->on_declared_length(static_cast<std::uint64_t>(declared))) {
    state.end = HttpStreamEnd::Refused;
    return false;
  }
  return true;
}

std::size_t on_stream_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& state = *static_cast<StreamState*>(user);
  const std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) state.status_seen = false;  // an interim answer is followed by another
  // The blank line closes a header block. With a 100 followed by a 200, the first block passes
  // silently and the second announces 200.
  if (line == "\r\n" || line == "\n") {
    long status = 0;
    curl_easy_getinfo(state.curl, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 200 && !announce_status(state)) return 0;
  }
  return size * count;
}

std::size_t on_stream_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& state = *static_cast<StreamState*>(user);
  // Normally the header callback has announced the status already and this returns true at once;
  // otherwise it still comes before the first chunk.
  if (!announce_status(state)) return 0;
  if (state.events->should_stop && state.events->should_stop()) {
    state.end = HttpStreamEnd::Stopped;
    return 0;
  }
  // The view points into libcurl's buffer and is valid only during the call.
  if (state.events->on_chunk && !state.events->on_chunk(std::string_view(data, size * count))) {
    state.end = HttpStreamEnd::Refused;
    return 0;
  }
  return size * count;
}

// libcurl also calls this while no data arrives, so should_stop can end a stalled transfer that
// on_stream_body would not notice. A nonzero result aborts.
int on_stream_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& state = *static_cast<StreamState*>(user);
  if (state.events->should_stop && state.events->should_stop()) {
    state.end = HttpStreamEnd::Stopped;
    return 1;
  }
  return 0;
}

}  // namespace

std::expected<HttpResponse, HttpFailure> HttpClient::perform(const HttpRequest& request) {
  CURL* h = state_->curl;
  curl_easy_reset(h);  // options of the last request go; its connection stays
  HttpResponse response;
  Sink sink{&response, request.max_body};
  char error[CURL_ERROR_SIZE] = {0};
  auto header_list = header_list_of(request);
  if (!header_list) return std::unexpected(header_list.error());
  configure(h, request, error, header_list->get());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &response.headers);

  const CURLcode code = curl_easy_perform(h);
  // The buffer is local to this call but the handle lives on, so the pointer must not stay behind.
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
  // Reaching the cap makes libcurl report a write error, so this test has to precede the one on
  // code. The caller gets the part that fitted, with too_large set.
  if (response.too_large) return response;
  if (code != CURLE_OK) return std::unexpected(failure_of(code, error));
  return response;
}

std::expected<HttpStreamOutcome, HttpFailure> HttpClient::stream(const HttpRequest& request,
                                                                 const HttpStreamEvents& events) {
  CURL* h = state_->curl;
  curl_easy_reset(h);
  char error[CURL_ERROR_SIZE] = {0};
  auto header_list = header_list_of(request);
  if (!header_list) return std::unexpected(header_list.error());
  configure(h, request, error, header_list->get());
  StreamState state{h, &events};
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_stream_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &state);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_stream_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &state);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_stream_progress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &state);
  // The progress callback is off unless this is cleared.
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);

  const CURLcode code = curl_easy_perform(h);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
  HttpStreamOutcome outcome;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &outcome.status);
  // A callback that ended the transfer also leaves an error code, so end is looked at first and
  // the call yields an outcome rather than a failure.
  if (state.end != HttpStreamEnd::Complete) {
    outcome.end = state.end;
    return outcome;
  }
  if (code != CURLE_OK) return std::unexpected(failure_of(code, error));
  // A body of no bytes still answers with its status.
  if (!announce_status(state)) outcome.end = HttpStreamEnd::Refused;
  return outcome;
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
  // An unlisted code keeps its number, as in "599 <unknown status code>".
  return std::to_string(status) + " <unknown status code>";
}

}  // namespace ambrisa::platform

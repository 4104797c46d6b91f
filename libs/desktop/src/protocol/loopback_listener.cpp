#include "ambrisa/desktop/protocol/loopback_listener.hpp"

#include <openssl/crypto.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <mutex>
#include <thread>

#include "ambrisa/desktop/children/server_child.hpp"

namespace ambrisa::desktop::protocol {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// The token is written once, before the accept thread starts, so it is read without the mutex,
// which guards only media.
struct LoopbackListener::Shared {
  std::string token;
  std::mutex mutex;
  std::function<MediaHandler()> media;  // emptied when the listener goes away

  // The factory runs under the lock, so once the destructor has cleared media no call to it is
  // running or can begin. The returned handler runs after the lock is released.
  MediaHandler current_media() {
    std::lock_guard lock(mutex);
    return media ? media() : MediaHandler{};
  }

  ProtocolResponse answer(const std::string& method, const std::string& target,
                          const std::optional<std::string>& range);
};

struct LoopbackListener::Server {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::thread thread;
  std::atomic<bool> stopping{false};
};

namespace {

// The value of `name` in a query string, undecoded.
std::optional<std::string_view> query_value(std::string_view query, std::string_view name) {
  // For a=1&token=xyz the first pass takes a=1 and leaves token=xyz, and the second returns xyz.
  // The first match wins, and a name without an equals sign gives an empty value.
  while (!query.empty()) {
    std::string_view pair = query.substr(0, query.find('&'));
    query = pair.size() < query.size() ? query.substr(pair.size() + 1) : std::string_view();
    std::size_t equals = pair.find('=');
    if (pair.substr(0, equals) == name) return equals == std::string_view::npos ? "" : pair.substr(equals + 1);
  }
  return std::nullopt;
}

// Leading slashes are skipped, so /motion/x and //motion/x both pass. The thumbnail route is left
// out and gets a 404.
bool video_route(std::string_view path) {
  std::size_t start = path.find_first_not_of('/');
  if (start == std::string_view::npos) return false;
  std::string_view rest = path.substr(start);
  std::string_view first = rest.substr(0, rest.find('/'));
  return first == "original" || first == "derived" || first == "motion";
}

// Serves one connection's requests until it closes.
void serve_connection(std::shared_ptr<LoopbackListener::Shared> shared, tcp::socket socket) {
  // Lives across requests because a read can pull in the start of the next one.
  beast::flat_buffer buffer;
  for (;;) {
    http::request<http::empty_body> request;
    beast::error_code error;
    http::read(socket, buffer, request, error);
    if (error) return;
    std::optional<std::string> range;
    if (auto it = request.find(http::field::range); it != request.end()) range = std::string(it->value());
    ProtocolResponse answer =
        shared->answer(std::string(request.method_string()), std::string(request.target()), range);
    http::response<http::string_body> response{static_cast<http::status>(answer.status), request.version()};
    for (const auto& [name, value] : answer.headers) response.set(name, value);
    response.keep_alive(request.keep_alive());
    if (request.method() == http::verb::head) {
      // The selected length without a body.
      http::response_serializer<http::string_body> serializer(response);
      http::write_header(socket, serializer, error);
    } else {
      response.body() = std::move(answer.body);
      // Recomputes Content-Length from the body, so it must follow the move above. The HEAD branch
      // keeps the handler's value instead.
      response.prepare_payload();
      http::write(socket, response, error);
    }
    if (error || !request.keep_alive()) return;
  }
}

}  // namespace

ProtocolResponse LoopbackListener::Shared::answer(const std::string& method, const std::string& target,
                                                  const std::optional<std::string>& range) {
  std::string_view view = target;
  std::size_t question = view.find('?');
  std::string_view path = view.substr(0, question);
  std::string_view query = question == std::string_view::npos ? std::string_view() : view.substr(question + 1);
  auto given = query_value(query, "token");
  // The sizes must match first because the comparison reads token.size() bytes from both sides.
  // Its time does not depend on where they differ.
  if (!given || given->size() != token.size() || CRYPTO_memcmp(given->data(), token.data(), token.size()) != 0)
    return error_response(403, "this request does not carry the desktop's media token");
  if (!video_route(path)) return error_response(404, "not found");
  MediaHandler media = current_media();
  if (!media) return error_response(503, kNoLocalBackend);
  return media(ProtocolRequest{method, std::string(path), range});
}

ProtocolResponse LoopbackListener::answer(const std::string& method, const std::string& target,
                                          const std::optional<std::string>& range) const {
  return shared_->answer(method, target, range);
}

const std::string& LoopbackListener::token() const { return shared_->token; }

std::expected<std::unique_ptr<LoopbackListener>, std::string> LoopbackListener::start(
    std::function<MediaHandler()> media) {
  std::unique_ptr<LoopbackListener> listener(new LoopbackListener());
  listener->shared_ = std::make_shared<Shared>();
  listener->shared_->token = children::new_bearer_token();
  listener->shared_->media = std::move(media);
  listener->server_ = std::make_unique<Server>();
  Server& server = *listener->server_;
  beast::error_code error;
  // Port 0 lets the system choose a free port, so the base URL can only be built after the bind.
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  server.acceptor.open(endpoint.protocol(), error);
  if (!error) server.acceptor.bind(endpoint, error);
  if (!error) server.acceptor.listen(asio::socket_base::max_listen_connections, error);
  if (error) return std::unexpected("the video listener cannot listen on 127.0.0.1: " + error.message());
  listener->base_url_ = "http://127.0.0.1:" + std::to_string(server.acceptor.local_endpoint().port());

  server.thread = std::thread([shared = listener->shared_, &server] {
    for (;;) {
      beast::error_code accept_error;
      tcp::socket socket(server.io);
      server.acceptor.accept(socket, accept_error);
      // Tested before anything is served, so the destructor's wake-up connection is dropped.
      if (server.stopping) return;
      if (accept_error) continue;
      // One thread per connection: a media element keeps only a few open.
      std::thread(serve_connection, shared, std::move(socket)).detach();
    }
  });
  return listener;
}

LoopbackListener::~LoopbackListener() {
  if (!server_) return;
  {
    std::lock_guard lock(shared_->mutex);
    shared_->media = nullptr;
  }
  // Must be set before the wake-up connection, or the accept thread could treat it as a client and
  // block again.
  server_->stopping = true;
  beast::error_code error;
  {
    // Wake the blocking accept with one connection of our own.
    asio::io_context io;
    tcp::socket poke(io);
    poke.connect(server_->acceptor.local_endpoint(), error);
  }
  // Joined before the acceptor is closed, since the accept thread uses it through a reference to
  // Server.
  if (server_->thread.joinable()) server_->thread.join();
  server_->acceptor.close(error);
}

}  // namespace ambrisa::desktop::protocol

/*
 * Accepts TCP connections and turns the HTTP messages on them into calls to the Service. An accept
 * loop on its own strand starts one coroutine per connection, plain or TLS, and both kinds share
 * serve_connection, which reads a request, awaits the service and writes the answer until the
 * connection ends. Each network step of a connection runs under a deadline. The caller binds
 * first, enables TLS if wanted and then starts.
 */
#include "http/http_server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <array>
#include <type_traits>

#include "http/json_body.hpp"

namespace corbrin {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::awaitable;
using asio::ip::tcp;

constexpr std::uint32_t kHeaderLimit = 64 * 1024;

// The body is left out here; serve_connection moves it in only when it is within the limit.
// Repeated fields stay separate entries.
HttpRequest to_request(const http::request<http::string_body>& message) {
  HttpRequest request;
  request.method = std::string(message.method_string());
  request.target = std::string(message.target());
  for (const auto& field : message) request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  return request;
}

template <class Stream>
beast::tcp_stream& lowest(Stream& stream) {
  return beast::get_lowest_layer(stream);
}

template <class Stream>
awaitable<bool> write_response(Stream& stream, HttpResponse response, bool head, bool keep_alive,
                               const HttpTimeouts& timeouts) {
  beast::error_code error;
  // This deadline covers the whole answer, header and body. When it passes, the write fails and
  // the false result tells the caller to end the connection.
  lowest(stream).expires_after(timeouts.write);
  const auto status = static_cast<http::status>(response.status);
  const std::size_t length = response.body.size();
  auto fill = [&](auto& message) {
    // insert, unlike set, keeps repeated names, such as the vary lines added by different layers.
    for (auto& [name, value] : response.headers) message.insert(name, value);
    message.keep_alive(keep_alive);
  };
  if (head) {
    // A HEAD answer carries the GET answer's header, length included, without the body.
    http::response<http::empty_body> message{status, 11};
    fill(message);
    // A handler that answers HEAD without reading its body names the length itself.
    if (message.find(http::field::content_length) == message.end()) message.content_length(length);
    http::response_serializer<http::empty_body> serializer{message};
    co_await http::async_write_header(stream, serializer, asio::redirect_error(asio::use_awaitable, error));
  } else {
    http::response<http::string_body> message{status, 11};
    fill(message);
    message.body() = std::move(response.body);
    // Derives the content length from the body, so it must come after the body is in place.
    message.prepare_payload();
    co_await http::async_write(stream, message, asio::redirect_error(asio::use_awaitable, error));
  }
  co_return !error;
}

// After refusing an oversized body, reads and drops what the client still
// sends for a moment, so that closing does not reset the connection before
// the client has read the refusal.
template <class Stream>
awaitable<void> linger(Stream& stream, const HttpTimeouts& timeouts) {
  // On a plain connection the sending side is closed first, which tells the client that the answer
  // is complete while its own bytes are still being read. A TLS stream skips this, because closing
  // the socket's sending side underneath it would cut off the TLS close message that tls_session
  // sends later.
  if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
    beast::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  }
  std::array<char, 65536> sink;
  std::size_t dropped = 0;
  // Set once and not renewed for each read, so the whole loop lasts two seconds at most.
  lowest(stream).expires_after(std::min<std::chrono::milliseconds>(timeouts.body, std::chrono::seconds(2)));
  while (dropped < 8 * kRequestBodyLimit) {
    beast::error_code error;
    const std::size_t got =
        co_await stream.async_read_some(asio::buffer(sink), asio::redirect_error(asio::use_awaitable, error));
    if (error) break;
    dropped += got;
  }
}

// One connection: requests one after another until the peer or a deadline ends it.
template <class Stream>
awaitable<void> serve_connection(Stream& stream, std::shared_ptr<const Service> service, HttpTimeouts timeouts) {
  // Lives outside the loop because a read may take in bytes of the next request, which the next
  // pass must still find. The parser handles a single message and is made anew each time.
  beast::flat_buffer buffer;
  for (;;) {
    beast::error_code error;
    http::request_parser<http::string_body> parser;
    parser.header_limit(kHeaderLimit);
    // The declared length is judged after the header, so that an oversized
    // body is answered rather than dropped with the connection.
    parser.body_limit(boost::none);
    // This also limits how long an idle kept-alive connection waits for its next request.
    lowest(stream).expires_after(timeouts.header);
    co_await http::async_read_header(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, error));
    // End of stream, a passed deadline and a malformed or oversized header all land here and end
    // the connection without an answer.
    if (error) co_return;

    bool too_large = false;
    const auto declared = parser.content_length();
    // Judged from the declared length alone, so the body is not read first, and a client waiting
    // for 100-continue gets the refusal instead.
    if (declared && *declared > kRequestBodyLimit) {
      too_large = true;
    } else if (!parser.is_done()) {
      const auto expect = parser.get()[http::field::expect];
      if (beast::iequals(expect, "100-continue")) {
        http::response<http::empty_body> proceed{http::status::continue_, 11};
        lowest(stream).expires_after(timeouts.write);
        co_await http::async_write(stream, proceed, asio::redirect_error(asio::use_awaitable, error));
        if (error) co_return;
      }
      // Needed for chunked bodies, which declare no length: the parser counts as it reads and
      // stops with body_limit.
      parser.body_limit(kRequestBodyLimit);
      lowest(stream).expires_after(timeouts.body);
      co_await http::async_read(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, error));
      if (error == http::error::body_limit) {
        too_large = true;
      } else if (error) {
        co_return;
      }
    }
    const bool head = parser.get().method() == http::verb::head;
    // After a refused body the rest of it may still be arriving and would be parsed as the next
    // request, so the connection is not reused.
    const bool keep_alive = parser.get().keep_alive() && !too_large;
    HttpRequest request = to_request(parser.get());
    if (too_large) {
      request.body_too_large = true;
    } else {
      request.body = std::move(parser.get().body());
    }
    // The time the service takes is not limited here; write_response sets the next deadline.
    lowest(stream).expires_never();
    HttpResponse response = co_await service->handle(std::move(request));
    if (!co_await write_response(stream, std::move(response), head, keep_alive, timeouts)) co_return;
    if (too_large) co_await linger(stream, timeouts);
    if (!keep_alive) co_return;
  }
}

awaitable<void> plain_session(tcp::socket socket, std::shared_ptr<const Service> service, HttpTimeouts timeouts) {
  beast::tcp_stream stream(std::move(socket));
  co_await serve_connection(stream, service, timeouts);
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

awaitable<void> tls_session(tcp::socket socket, std::shared_ptr<asio::ssl::context> context,
                            std::shared_ptr<const Service> service, HttpTimeouts timeouts) {
  beast::ssl_stream<beast::tcp_stream> stream(beast::tcp_stream(std::move(socket)), *context);
  beast::error_code error;
  lowest(stream).expires_after(timeouts.tls_handshake);
  co_await stream.async_handshake(asio::ssl::stream_base::server, asio::redirect_error(asio::use_awaitable, error));
  if (error) co_return;
  co_await serve_connection(stream, service, timeouts);
  // The TLS close gets a deadline of its own, since the peer may never answer it.
  lowest(stream).expires_after(timeouts.write);
  co_await stream.async_shutdown(asio::redirect_error(asio::use_awaitable, error));
}

}  // namespace

// Shared by the HttpServer object and the accept loop, which holds its own reference and can
// therefore outlast the object. The io_context is only referenced and must outlive both. Once
// serving has started, the acceptor and the closed flag are used on the strand.
struct HttpServer::State {
  State(asio::io_context& io, std::shared_ptr<const Service> s, HttpTimeouts t)
      : io(io), strand(asio::make_strand(io)), acceptor(strand), service(std::move(s)), timeouts(t) {}
  asio::io_context& io;
  asio::strand<asio::io_context::executor_type> strand;
  tcp::acceptor acceptor;
  std::shared_ptr<const Service> service;
  HttpTimeouts timeouts;
  std::shared_ptr<asio::ssl::context> tls;
  std::uint16_t port = 0;
  bool closed = false;
};

HttpServer::HttpServer(asio::io_context& io, std::shared_ptr<const Service> service, HttpTimeouts timeouts)
    : state_(std::make_shared<State>(io, std::move(service), timeouts)) {}

HttpServer::~HttpServer() { close(); }

// Port 0 lets the system choose, and the port returned is the one really bound. Each step runs
// only if the one before succeeded, so the first error is the one reported.
std::expected<std::uint16_t, std::string> HttpServer::bind(const SocketAddress& address) {
  beast::error_code error;
  const auto ip = asio::ip::make_address(address.address, error);
  if (error) return std::unexpected(error.message());
  const tcp::endpoint endpoint(ip, address.port);
  auto& acceptor = state_->acceptor;
  acceptor.open(endpoint.protocol(), error);
  // Has to come before bind to have an effect on it.
  if (!error) acceptor.set_option(asio::socket_base::reuse_address(true), error);
  if (!error) acceptor.bind(endpoint, error);
  if (!error) acceptor.listen(asio::socket_base::max_listen_connections, error);
  if (error) {
    beast::error_code ignored;
    // Leaves the acceptor closed, so that another bind can open it again.
    acceptor.close(ignored);
    return std::unexpected(error.message());
  }
  state_->port = acceptor.local_endpoint(error).port();
  return state_->port;
}

std::uint16_t HttpServer::port() const { return state_->port; }

std::expected<void, std::string> HttpServer::enable_tls(const TlsMaterial& material) {
  try {
    auto context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
    context->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                         asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 | asio::ssl::context::no_tlsv1_1);
    context->use_certificate(asio::buffer(material.certificate_der), asio::ssl::context::asn1);
    context->use_private_key(asio::buffer(material.private_key_der), asio::ssl::context::asn1);
    // Stored only once certificate and key have both loaded, so a failure leaves the earlier
    // setting in place. The accept loop reads this pointer for each connection, and those taken
    // while it is null are served without TLS.
    state_->tls = std::move(context);
  } catch (const boost::system::system_error& error) {
    return std::unexpected(error.code().message());
  }
  return {};
}

// on_end may be empty. It receives no text after an ordinary close, and a message when accepting
// fails for good or the loop throws.
void HttpServer::start(std::function<void(std::optional<std::string>)> on_end) {
  auto state = state_;
  asio::co_spawn(
      state->strand,
      [state]() -> awaitable<std::optional<std::string>> {
        for (;;) {
          beast::error_code error;
          // Each connection gets a strand of its own, so its steps never overlap while different
          // connections can run in parallel.
          tcp::socket socket = co_await state->acceptor.async_accept(
              asio::make_strand(state->io), asio::redirect_error(asio::use_awaitable, error));
          // The flag also catches a connection accepted just before close ran, whose socket is
          // dropped unserved. It is tested before other errors, so that accepting on the closed
          // acceptor after a pause still counts as an ordinary end.
          if (state->closed || error == asio::error::operation_aborted) co_return std::nullopt;
          if (error) {
            // Out of descriptors or a connection reset before it was taken: go on after a pause.
            if (error == asio::error::no_descriptors || error == asio::error::connection_aborted ||
                error == asio::error::no_buffer_space || error == asio::error::no_memory) {
              asio::steady_timer pause(state->strand, std::chrono::milliseconds(50));
              co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, error));
              continue;
            }
            co_return error.message();
          }
          beast::error_code ignored;
          socket.set_option(tcp::no_delay(true), ignored);
          auto executor = socket.get_executor();
          if (state->tls) {
            asio::co_spawn(executor, tls_session(std::move(socket), state->tls, state->service, state->timeouts),
                           asio::detached);
          } else {
            asio::co_spawn(executor, plain_session(std::move(socket), state->service, state->timeouts), asio::detached);
          }
        }
      },
      [on_end = std::move(on_end)](std::exception_ptr failure, std::optional<std::string> outcome) {
        // An escaped exception is reported as a fixed text, in place of any outcome.
        if (failure) outcome = "serving stopped unexpectedly";
        if (on_end) on_end(std::move(outcome));
      });
}

void HttpServer::close() {
  // This copy keeps the state alive until the posted work has run, even when the destructor is the
  // caller. Closing on the strand avoids touching the acceptor while the loop uses it, and it
  // cancels a waiting accept. Connections already being served go on, and a second call changes
  // nothing.
  auto state = state_;
  asio::post(state->strand, [state] {
    state->closed = true;
    beast::error_code ignored;
    state->acceptor.close(ignored);
  });
}

}  // namespace corbrin

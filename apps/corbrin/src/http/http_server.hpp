#pragma once

// The HTTP/1.1 listener: one task per connection on the runtime, plain or over
// TLS, with deadlines for reading a request's header and body and for writing.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/io_context.hpp>

#include "startup/server_config.hpp"
#include "http/service.hpp"
#include "startup/tls_material.hpp"

namespace corbrin {

struct HttpTimeouts {
  // Waiting for a request's header, also between requests on a kept-alive connection.
  std::chrono::milliseconds header{std::chrono::seconds(30)};
  std::chrono::milliseconds body{std::chrono::seconds(60)};
  std::chrono::milliseconds write{std::chrono::seconds(60)};
  std::chrono::milliseconds tls_handshake{std::chrono::seconds(15)};
};

class HttpServer {
 public:
  HttpServer(boost::asio::io_context& io, std::shared_ptr<const Service> service, HttpTimeouts timeouts = {});
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds and listens; answers the bound port or the system's message.
  std::expected<std::uint16_t, std::string> bind(const SocketAddress& address);
  std::uint16_t port() const;

  // Serves HTTPS with this certificate and key from now on.
  std::expected<void, std::string> enable_tls(const TlsMaterial& material);

  // Starts accepting. `on_end` runs once when serving ends: with the error
  // text when accepting failed, without when the listener was closed.
  void start(std::function<void(std::optional<std::string>)> on_end);

  // Closes the listener: no new connection is accepted.
  void close();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace corbrin

/*
 * Runs a small HTTP test server on the loopback interface. One background thread accepts
 * connections and hands each socket to the handler, which can use the free functions here to read
 * a request, look up a header and send a reply. Connections are served one at a time, and the
 * thread closes each one after its handler returns.
 */
#include "support/loopback_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <stdexcept>

namespace ambrisa::ml::testing {

LoopbackServer::LoopbackServer(Handler handle) : handle_(std::move(handle)) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener_ < 0) throw std::runtime_error("socket failed");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system pick a free port; getsockname reads the choice back for url().
  address.sin_port = 0;
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener_, 8) != 0) {
    ::close(listener_);
    // The destructor does not run when a constructor throws, so the socket is closed by hand
    // first.
    throw std::runtime_error("bind or listen failed");
  }
  socklen_t length = sizeof address;
  ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
  // Started last, since run() uses the listener at once.
  thread_ = std::thread([this] { run(); });
}

LoopbackServer::~LoopbackServer() {
  // The flag must be set before the join, or run() would not end; the listener is closed only when
  // the thread no longer polls it. A handler that does not return blocks the join.
  stopping_ = true;
  thread_.join();
  ::close(listener_);
}

std::string LoopbackServer::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

void LoopbackServer::run() {
  while (!stopping_) {
    pollfd waiting{listener_, POLLIN, 0};
    // The 50 ms limit lets the loop notice the stop flag when nobody connects.
    if (::poll(&waiting, 1, 50) <= 0) continue;
    const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) continue;
    handle_(connection, stopping_);
    ::close(connection);
  }
}

std::optional<ReceivedRequest> read_request(int connection, const std::atomic<bool>& stopping,
                                            std::chrono::seconds patience) {
  std::string bytes;
  char buffer[65536];
  const auto deadline = std::chrono::steady_clock::now() + patience;
  std::size_t head_end = std::string::npos;
  std::size_t wanted = 0;
  // The 4 is the blank line's "\r\n\r\n". With a head of 100 bytes and Content-Length 5, reading
  // goes on until 109 bytes are in.
  while (head_end == std::string::npos || bytes.size() < head_end + 4 + wanted) {
    if (stopping || std::chrono::steady_clock::now() > deadline) return std::nullopt;
    pollfd waiting{connection, POLLIN, 0};
    if (::poll(&waiting, 1, 50) <= 0) continue;
    const ssize_t n = ::recv(connection, buffer, sizeof buffer, 0);
    if (n <= 0) return std::nullopt;
    bytes.append(buffer, static_cast<std::size_t>(n));
    // The search covers all bytes so far, so a terminator split over two reads is found. The
    // length is parsed once; without the header the body is empty.
    if (head_end == std::string::npos && (head_end = bytes.find("\r\n\r\n")) != std::string::npos) {
      const auto length = header_value(std::string_view(bytes).substr(0, head_end), "Content-Length");
      wanted = length ? std::strtoul(length->c_str(), nullptr, 10) : 0;
    }
  }
  return ReceivedRequest{bytes.substr(0, head_end), bytes.substr(head_end + 4, wanted)};
}

std::optional<std::string> header_value(std::string_view head, std::string_view name) {
  // Starting at the first line break skips the request line.
  std::size_t start = head.find("\r\n");
  while (start != std::string_view::npos && start + 2 < head.size()) {
    const std::size_t end = head.find("\r\n", start + 2);
    const std::string_view line = head.substr(start + 2, end == std::string_view::npos ? end : end - start - 2);
    const std::size_t colon = line.find(':');
    if (colon == name.size()) {
      bool same = true;
      for (std::size_t i = 0; i < colon; ++i) {
        same = same && std::tolower(static_cast<unsigned char>(line[i])) ==
                           std::tolower(static_cast<unsigned char>(name[i]));
      }
      if (same) {
        // A header with an empty value gives an empty string, which differs from the nullopt of an
        // absent one.
        const std::size_t value = line.find_first_not_of(' ', colon + 1);
        return value == std::string_view::npos ? std::string() : std::string(line.substr(value));
      }
    }
    start = end;
  }
  return std::nullopt;
}

bool send_all(int connection, std::string_view bytes) {
  while (!bytes.empty()) {
    // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a closed peer into
    // an error return instead of SIGPIPE.
    const ssize_t n = ::send(connection, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace ambrisa::ml::testing

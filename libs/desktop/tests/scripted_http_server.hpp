#pragma once

// A one-connection-at-a-time HTTP server on 127.0.0.1 for tests: it reads each
// request whole (head and a Content-Length body), keeps it, and writes back
// the raw response bytes the test set, so a test decides every status line,
// header and chunk.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace desktop_test {

struct SeenHttpRequest {
  std::string head;  // request line and headers, as sent
  std::string body;
  // The value of a header (name matched without regard to case); empty when absent.
  std::string header(const std::string& name) const {
    std::size_t start = head.find("\r\n");
    while (start != std::string::npos && start + 2 < head.size()) {
      const std::size_t end = head.find("\r\n", start + 2);
      const std::string line = head.substr(start + 2, end - start - 2);
      const std::size_t colon = line.find(':');
      if (colon != std::string::npos && colon == name.size()) {
        bool same = true;
        for (std::size_t i = 0; i < colon; ++i) {
          same = same && std::tolower(static_cast<unsigned char>(line[i])) ==
                             std::tolower(static_cast<unsigned char>(name[i]));
        }
        if (same) return line.substr(line.find_first_not_of(' ', colon + 1));
      }
      start = end;
    }
    return {};
  }
};

class ScriptedHttpServer {
 public:
  ScriptedHttpServer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener_ < 0) throw std::runtime_error("socket failed");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener_, 8) != 0) {
      throw std::runtime_error("bind or listen failed");
    }
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  ~ScriptedHttpServer() {
    stopping_ = true;
    thread_.join();
    ::close(listener_);
  }
  ScriptedHttpServer(const ScriptedHttpServer&) = delete;
  ScriptedHttpServer& operator=(const ScriptedHttpServer&) = delete;

  std::string url(const std::string& path = "/api/generate") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  // The bytes written back to every request from now on.
  void answer(std::string raw) {
    std::lock_guard lock(mutex_);
    answer_ = std::move(raw);
  }
  // "HTTP/1.1 200 OK" with the body and its length.
  void answer_json(const std::string& body, int status = 200) {
    answer("HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
  }
  std::vector<SeenHttpRequest> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  void run() {
    while (!stopping_) {
      pollfd waiting{listener_, POLLIN, 0};
      if (::poll(&waiting, 1, 50) <= 0) continue;
      const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (connection < 0) continue;
      handle(connection);
      ::close(connection);
    }
  }

  void handle(int connection) {
    std::string bytes;
    char buffer[65536];
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    std::size_t head_end = std::string::npos;
    std::size_t wanted = 0;
    while (head_end == std::string::npos || bytes.size() < head_end + 4 + wanted) {
      if (stopping_ || std::chrono::steady_clock::now() > deadline) return;
      pollfd waiting{connection, POLLIN, 0};
      if (::poll(&waiting, 1, 50) <= 0) continue;
      const ssize_t n = ::recv(connection, buffer, sizeof buffer, 0);
      if (n <= 0) return;
      bytes.append(buffer, static_cast<std::size_t>(n));
      if (head_end == std::string::npos && (head_end = bytes.find("\r\n\r\n")) != std::string::npos) {
        SeenHttpRequest probe{bytes.substr(0, head_end), {}};
        const std::string length = probe.header("Content-Length");
        wanted = length.empty() ? 0 : std::strtoul(length.c_str(), nullptr, 10);
      }
    }
    std::string raw;
    {
      std::lock_guard lock(mutex_);
      requests_.push_back({bytes.substr(0, head_end), bytes.substr(head_end + 4, wanted)});
      raw = answer_;
    }
    for (std::string_view rest = raw; !rest.empty();) {
      const ssize_t n = ::send(connection, rest.data(), rest.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  std::string answer_ = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  std::vector<SeenHttpRequest> requests_;
  std::thread thread_;
};

}  // namespace desktop_test

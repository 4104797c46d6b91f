#include "support/pack_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <stdexcept>

namespace ambrisa::ml::testing {
namespace {

bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

PackServer::PackServer() {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener_ < 0) throw std::runtime_error("socket failed");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener_, 8) != 0) {
    throw std::runtime_error("bind or listen failed");
  }
  socklen_t length = sizeof address;
  ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
  thread_ = std::thread([this] { run(); });
}

PackServer::~PackServer() {
  stopping_ = true;
  thread_.join();
  ::close(listener_);
}

void PackServer::serve(const std::string& path, ServedFile file) {
  std::lock_guard lock(mutex_);
  files_[path] = std::move(file);
}

std::string PackServer::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::vector<SeenRequest> PackServer::requests() {
  std::lock_guard lock(mutex_);
  return requests_;
}

void PackServer::clear_requests() {
  std::lock_guard lock(mutex_);
  requests_.clear();
}

void PackServer::run() {
  while (!stopping_) {
    pollfd waiting{listener_, POLLIN, 0};
    if (::poll(&waiting, 1, 50) <= 0) continue;
    const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) continue;
    handle(connection);
    ::close(connection);
  }
}

void PackServer::handle(int connection) {
  // Every request is answered on its own connection ("Connection: close").
  std::string head;
  char buffer[4096];
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (head.find("\r\n\r\n") == std::string::npos) {
    pollfd waiting{connection, POLLIN, 0};
    if (stopping_ || std::chrono::steady_clock::now() > deadline) return;
    if (::poll(&waiting, 1, 50) <= 0) continue;
    const ssize_t n = ::recv(connection, buffer, sizeof buffer, 0);
    if (n <= 0) return;
    head.append(buffer, static_cast<std::size_t>(n));
  }
  SeenRequest seen;
  const auto first_space = head.find(' ');
  seen.path = head.substr(first_space + 1, head.find(' ', first_space + 1) - first_space - 1);
  std::size_t line_start = head.find("\r\n") + 2;
  while (line_start < head.size()) {
    const auto line_end = head.find("\r\n", line_start);
    const std::string line = head.substr(line_start, line_end - line_start);
    line_start = line_end + 2;
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    if (lower(line.substr(0, colon)) == "range") {
      std::string value = line.substr(colon + 1);
      value.erase(0, value.find_first_not_of(' '));
      seen.range = value;
    }
  }
  ServedFile file;
  bool found = false;
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(seen);
    if (auto it = files_.find(seen.path); it != files_.end()) {
      file = it->second;
      found = true;
    }
  }
  if (!found) {
    send_all(connection, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    return;
  }
  if (file.status != 0) {
    send_all(connection, "HTTP/1.1 " + std::to_string(file.status) +
                             " Whatever\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    return;
  }
  std::size_t offset = 0;
  if (seen.range && seen.range->starts_with("bytes=") && file.honour_range) {
    offset = std::min(std::stoul(seen.range->substr(6)), file.bytes.size());
  }
  const bool partial = (seen.range && file.honour_range) || file.force_partial;
  const std::string body = file.bytes.substr(offset);
  std::string answer = partial ? "HTTP/1.1 206 Partial Content\r\n" : "HTTP/1.1 200 OK\r\n";
  answer += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n";
  if (partial) {
    answer += "Content-Range: bytes " + std::to_string(offset) + "-" + std::to_string(file.bytes.size() - 1) + "/" +
              std::to_string(file.bytes.size()) + "\r\n";
  }
  answer += "\r\n";
  if (!send_all(connection, answer)) return;
  std::size_t limit = body.size();
  if (file.cut_at) limit = std::min(limit, *file.cut_at);
  if (file.stall_at) limit = std::min(limit, *file.stall_at);
  // Sent in pieces so that the client sees several chunks.
  for (std::size_t sent = 0; sent < limit;) {
    const std::size_t piece = std::min<std::size_t>(16384, limit - sent);
    if (!send_all(connection, std::string_view(body).substr(sent, piece))) return;
    sent += piece;
  }
  if (file.stall_at) {
    while (!stopping_) {
      pollfd waiting{connection, POLLIN, 0};
      if (::poll(&waiting, 1, 50) > 0) {
        if (::recv(connection, buffer, sizeof buffer, 0) <= 0) return;  // the client went away
      }
    }
  }
}

}  // namespace ambrisa::ml::testing

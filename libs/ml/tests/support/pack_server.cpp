/*
 * Answers requests from an in-memory table of files and logs them for the test to look at. The
 * test fills the table and reads the log while the LoopbackServer thread runs handle, so mutex_
 * guards both containers. handle logs the request, picks the file, sends the head, then as much of
 * the body as the file's settings allow; returning from it ends the connection.
 */
#include "support/pack_server.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>

namespace ambrisa::ml::testing {

PackServer::PackServer() : server_([this](int connection, const std::atomic<bool>& stopping) {
                             handle(connection, stopping);
                           }) {}

void PackServer::serve(const std::string& path, ServedFile file) {
  std::lock_guard lock(mutex_);
  files_[path] = std::move(file);
}

std::vector<SeenRequest> PackServer::requests() {
  std::lock_guard lock(mutex_);
  return requests_;
}

void PackServer::clear_requests() {
  std::lock_guard lock(mutex_);
  requests_.clear();
}

void PackServer::handle(int connection, const std::atomic<bool>& stopping) {
  // Every request is answered on its own connection ("Connection: close").
  const auto request = read_request(connection, stopping, std::chrono::seconds(10));
  if (!request) return;
  const std::string& head = request->head;
  SeenRequest seen;
  const auto first_space = head.find(' ');
  // For "GET /a.bin HTTP/1.1" the spaces are at 3 and 10, so six characters from index 4 give
  // "/a.bin".
  seen.path = head.substr(first_space + 1, head.find(' ', first_space + 1) - first_space - 1);
  seen.range = header_value(head, "Range");
  ServedFile file;
  bool found = false;
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(seen);
    if (auto it = files_.find(seen.path); it != files_.end()) {
      // Copied under the lock, so sending runs without it and a serve() meanwhile cannot change
      // this answer.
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
    // stoul stops at the dash: "bytes=4-" on a 10-byte file gives offset 4, six body bytes and
    // "Content-Range: bytes 4-9/10".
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
  // Content-Length already announced the whole body, so a lower limit leaves the client short.
  // With both settings the smaller one wins.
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
    char buffer[4096];
    // The 50 ms poll timeout lets the loop notice `stopping` while the client is silent; bytes it
    // does send are thrown away.
    while (!stopping) {
      pollfd waiting{connection, POLLIN, 0};
      if (::poll(&waiting, 1, 50) > 0) {
        if (::recv(connection, buffer, sizeof buffer, 0) <= 0) return;  // the client went away
      }
    }
  }
}

}  // namespace ambrisa::ml::testing

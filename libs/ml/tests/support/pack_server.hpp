#pragma once

// A small HTTP/1.1 server on 127.0.0.1 for installer tests: it serves files
// of known bytes, answers range requests, and can misbehave on purpose (end
// a body early, ignore or force a range, send more than it announced, stall).
// It records every request it saw. One connection at a time.
#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/loopback_server.hpp"

namespace ambrisa::ml::testing {

struct ServedFile {
  ServedFile() = default;
  explicit ServedFile(std::string body) : bytes(std::move(body)) {}
  std::string bytes;
  // How it answers.
  bool honour_range = true;           // false: 200 with the whole body even to a range request
  bool force_partial = false;         // 206 even without a range request
  std::optional<std::size_t> cut_at;  // closes the connection after this many body bytes
  std::optional<std::size_t> stall_at;  // stops sending after this many body bytes until the server stops
  int status = 0;                     // when not 0: this status and an empty body
};

struct SeenRequest {
  std::string path;
  std::optional<std::string> range;  // the Range header's value
};

class PackServer {
 public:
  PackServer();
  PackServer(const PackServer&) = delete;
  PackServer& operator=(const PackServer&) = delete;

  void serve(const std::string& path, ServedFile file);
  // "http://127.0.0.1:<port>" followed by the path.
  std::string url(const std::string& path) const { return server_.url(path); }
  std::vector<SeenRequest> requests();
  void clear_requests();

 private:
  void handle(int connection, const std::atomic<bool>& stopping);

  std::mutex mutex_;
  std::map<std::string, ServedFile> files_;
  std::vector<SeenRequest> requests_;
  // Last, so that its thread stops before the files and requests go away.
  LoopbackServer server_;
};

}  // namespace ambrisa::ml::testing

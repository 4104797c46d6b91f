#pragma once

// A one-connection-at-a-time HTTP server on 127.0.0.1 for tests: it reads each
// request whole (head and a Content-Length body), keeps it, and writes back
// the raw response bytes the test set, so a test decides every status line,
// header and chunk.
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "support/loopback_server.hpp"

namespace desktop_test {

struct SeenHttpRequest {
  std::string head;  // request line and headers, as sent
  std::string body;
  // The value of a header (name matched without regard to case); empty when absent.
  std::string header(const std::string& name) const {
    return ambrisa::ml::testing::header_value(head, name).value_or("");
  }
};

class ScriptedHttpServer {
 public:
  ScriptedHttpServer() = default;
  ScriptedHttpServer(const ScriptedHttpServer&) = delete;
  ScriptedHttpServer& operator=(const ScriptedHttpServer&) = delete;

  std::string url(const std::string& path = "/api/generate") const { return server_.url(path); }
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
  void handle(int connection, const std::atomic<bool>& stopping) {
    auto request = ambrisa::ml::testing::read_request(connection, stopping, std::chrono::seconds(20));
    if (!request) return;
    std::string raw;
    {
      std::lock_guard lock(mutex_);
      requests_.push_back({std::move(request->head), std::move(request->body)});
      raw = answer_;
    }
    ambrisa::ml::testing::send_all(connection, raw);
  }

  std::mutex mutex_;
  std::string answer_ = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  std::vector<SeenHttpRequest> requests_;
  // Last, so that its thread stops before the answer and requests go away.
  ambrisa::ml::testing::LoopbackServer server_{
      [this](int connection, const std::atomic<bool>& stopping) { handle(connection, stopping); }};
};

}  // namespace desktop_test

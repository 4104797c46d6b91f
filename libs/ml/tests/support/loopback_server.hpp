#pragma once

// The part every test HTTP server shares: a listener on 127.0.0.1 at a free
// port whose thread hands each connection, one at a time, to the server's
// handler and closes it afterwards; reading a request whole (head and a
// Content-Length body), finding a header, and writing bytes out.
#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace ambrisa::ml::testing {

class LoopbackServer {
 public:
  // `handle` gets the connection and the flag that turns true when the server stops.
  using Handler = std::function<void(int connection, const std::atomic<bool>& stopping)>;
  explicit LoopbackServer(Handler handle);
  // Stops the thread (a handler still running sees `stopping`), then closes the listener.
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  // "http://127.0.0.1:<port>" followed by the path.
  std::string url(const std::string& path) const;

 private:
  void run();

  Handler handle_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

struct ReceivedRequest {
  std::string head;  // request line and headers, as sent
  std::string body;  // the Content-Length bytes after the head
};

// The request on the connection, or nothing when the peer closes first, the
// server stops or `patience` runs out.
std::optional<ReceivedRequest> read_request(int connection, const std::atomic<bool>& stopping,
                                            std::chrono::seconds patience);

// The value of a header of the head (name matched without regard to case,
// leading spaces dropped); nothing when absent.
std::optional<std::string> header_value(std::string_view head, std::string_view name);

// Writes all the bytes; false when the peer went away.
bool send_all(int connection, std::string_view bytes);

}  // namespace ambrisa::ml::testing

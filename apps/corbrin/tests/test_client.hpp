#pragma once

// Test helpers: an HTTP(S) client over libcurl, an in-process server on
// 127.0.0.1 with a port of the system's choice, and a child-process runner.
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "http/http_server.hpp"
#include "startup/runtime.hpp"
#include "startup/server_state.hpp"

namespace corbrin::testing {

inline const std::string kApiToken = "api-token-0123456789abcdefghijklmnopqrstuv";
inline const std::string kWorkerToken = "worker-token-0123456789abcdefghijklmnopqrs";
inline const std::string kOrigin = "https://app.example";

struct ClientRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  std::optional<std::string> body;
  std::optional<std::string> pinned_public_key;  // "sha256//..." for HTTPS
  bool allow_expect = false;                     // let curl send Expect: 100-continue
};

struct ClientResponse {
  long status = 0;
  HeaderList headers;
  std::string body;
  std::string error;  // curl's error when the exchange failed

  std::optional<std::string> header(std::string_view name) const {
    auto value = find_header(headers, name);
    return value ? std::optional<std::string>(std::string(*value)) : std::nullopt;
  }
};

ClientResponse send(const ClientRequest& request);

ServerState test_state();

class TestServer {
 public:
  explicit TestServer(ServerState state = test_state(), std::vector<std::string> origins = {kOrigin},
                      const TlsMaterial* tls = nullptr, HttpTimeouts timeouts = {});
  ~TestServer();
  std::string url(const std::string& path) const;
  std::uint16_t port() const { return port_; }

 private:
  std::unique_ptr<Runtime> runtime_;
  std::unique_ptr<HttpServer> server_;
  std::uint16_t port_ = 0;
  bool tls_ = false;
};

// A child process with its standard input as a pipe (or /dev/null) and its
// standard output and error collected.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env, bool stdin_pipe);
  ~Child();
  void write_stdin(const std::string& text);
  void close_stdin();
  // The exit code, or none when the child is still running after the timeout.
  std::optional<int> wait(std::chrono::milliseconds timeout);
  // Reads standard error until it holds `text` or the timeout passes.
  bool wait_for_stderr(const std::string& text, std::chrono::milliseconds timeout);
  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }

 private:
  void drain(int timeout_ms);
  int pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
  int stderr_ = -1;
  std::optional<int> status_;
  std::string out_;
  std::string err_;
};

// The full environment of a server on 127.0.0.1 with its catalog at `database_url`.
std::map<std::string, std::string> server_environment(const std::string& database_url, const std::string& cache_root);

// A port that was free a moment ago on 127.0.0.1.
std::uint16_t free_port();

// Polls `api` + "/healthz" for up to 10 s; whether it answered 200.
bool wait_until_healthy(const std::string& api);

}  // namespace corbrin::testing

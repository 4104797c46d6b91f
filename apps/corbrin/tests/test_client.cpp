/*
 * Sends HTTP(S) requests through libcurl, runs a server inside the test process, and starts other
 * programs with their output captured. A request blocks until curl finishes, and two callbacks
 * fill the response as data arrives. A child's output moves from its pipes into the object's
 * strings only while a test waits on it, so out() and err() show what was read up to the last
 * wait. A server run as a child gets its port through its environment, so the port is picked
 * before it starts.
 */
#include "test_client.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace corbrin::testing {
namespace {

std::size_t collect_body(char* data, std::size_t size, std::size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  // Any other count would make curl abort the transfer with a write error.
  return size * count;
}

std::size_t collect_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* headers = static_cast<HeaderList*>(user);
  // curl passes one header line per call, with its line break and without a terminating zero.
  std::string line(data, size * count);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  if (line.starts_with("HTTP/")) {
    headers->clear();  // a new status line: an interim 100 Continue came first
  } else if (auto colon = line.find(':'); colon != std::string::npos) {
    // The split is at the first colon, so "Host: a:81" gives "Host" and "a:81".
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    headers->emplace_back(line.substr(0, colon), value);
  }
  return size * count;
}

}  // namespace

// An HTTP error status such as 404 is a normal result with an empty error. When no response
// arrives, status stays 0 and error holds curl's text.
ClientResponse send(const ClientRequest& request) {
  ClientResponse response;
  CURL* curl = curl_easy_init();
  curl_slist* headers = nullptr;
  for (const auto& header : request.headers) headers = curl_slist_append(headers, header.c_str());
  // A name with nothing after the colon removes the Expect header that curl may add to larger
  // bodies by itself.
  if (!request.allow_expect) headers = curl_slist_append(headers, "Expect:");
  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &response.body);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, collect_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &response.headers);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 20L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  if (request.method == "HEAD") {
    // Naming HEAD through CUSTOMREQUEST instead would leave curl waiting for a body that never
    // comes.
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else if (request.method != "GET" || request.body) {
    // A body alone would turn the request into a POST, so the method is named even for a GET with
    // a body.
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  if (request.body) {
    // curl keeps this pointer without copying, so the body must live until the transfer ends. The
    // explicit size lets it contain zero bytes.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body->data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
  }
  if (request.pinned_public_key) {
    // The certificate is self-signed: its key pin is what identifies the server.
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 0L);
    curl_easy_setopt(curl, CURLOPT_PINNEDPUBLICKEY, request.pinned_public_key->c_str());
  }
  const CURLcode code = curl_easy_perform(curl);
  if (code != CURLE_OK) response.error = curl_easy_strerror(code);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &response.status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return response;
}

ServerState test_state() {
  ServerState state;
  state.database_url = "postgresql://unused";
  state.api_token = kApiToken;
  state.worker_token = kWorkerToken;
  state.runtime_root = "/nonexistent-runtime";
  // The result is dereferenced unchecked, so the text must stay a valid UUID.
  state.space = *ambrisa::platform::Uuid::parse("0f4d2c9e-6a1b-4c3d-9e8f-7a6b5c4d3e2f");
  state.compute_placement = ComputePlacement::workstation;
  return state;
}

TestServer::TestServer(ServerState state, std::vector<std::string> origins, const TlsMaterial* tls,
                       HttpTimeouts timeouts) {
  runtime_ = std::move(*Runtime::create(2));
  auto service = std::make_shared<const Service>(std::move(origins), std::move(state), runtime_->blocking());
  server_ = std::make_unique<HttpServer>(runtime_->io(), service, timeouts);
  // Port 0 lets the system choose, and bind returns the port it chose.
  auto port = server_->bind(SocketAddress{"127.0.0.1", 0, false});
  if (!port) throw std::runtime_error("bind failed: " + port.error());
  port_ = *port;
  if (tls) {
    if (auto enabled = server_->enable_tls(*tls); !enabled) throw std::runtime_error(enabled.error());
    tls_ = true;
  }
  server_->start(nullptr);
}

// The server was built on the runtime's io(), so it is closed before the runtime shuts down and
// released while the runtime object still exists.
TestServer::~TestServer() {
  server_->close();
  runtime_->shutdown();
  server_.reset();
}

std::string TestServer::url(const std::string& path) const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + path;
}

// argv[0] must be a path, because posix_spawn does not search PATH. The child sees only the
// variables in env and inherits none from the test process.
Child::Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env, bool stdin_pipe) {
  int in[2] = {-1, -1}, out[2], err[2];
  // Close-on-exec keeps the parent's pipe ends out of the child. A child holding the write end of
  // its own input would never see end of file there.
  if (stdin_pipe && ::pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (stdin_pipe) {
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // All strings are built before their pointers are taken, since growing the vector could move
  // them.
  std::vector<std::string> env_text;
  for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  if (posix_spawn(&pid_, argv[0].c_str(), &actions, nullptr, args.data(), envp.data()) != 0) {
    throw std::runtime_error("spawn " + argv[0]);
  }
  posix_spawn_file_actions_destroy(&actions);
  if (stdin_pipe) {
    ::close(in[0]);
    stdin_ = in[1];
  }
  ::close(out[1]);
  ::close(err[1]);
  stdout_ = out[0];
  stderr_ = err[0];
}

Child::~Child() {
  // Once the child has been reaped its pid may belong to another process, so it is signalled only
  // without a status.
  if (!status_) {
    ::kill(pid_, SIGKILL);
    int status;
    ::waitpid(pid_, &status, 0);
  }
  for (int fd : {stdin_, stdout_, stderr_}) {
    if (fd >= 0) ::close(fd);
  }
}

void Child::write_stdin(const std::string& text) {
  if (stdin_ >= 0 && ::write(stdin_, text.data(), text.size()) < 0) throw std::runtime_error("write to child");
}

void Child::close_stdin() {
  if (stdin_ >= 0) ::close(stdin_);
  // With -1 here, neither a second call nor the destructor closes a descriptor number that may
  // have been reused.
  stdin_ = -1;
}

void Child::drain(int timeout_ms) {
  pollfd fds[2] = {{stdout_, POLLIN, 0}, {stderr_, POLLIN, 0}};
  if (::poll(fds, 2, timeout_ms) <= 0) return;
  char buffer[4096];
  for (int i = 0; i < 2; ++i) {
    if (fds[i].revents & (POLLIN | POLLHUP)) {
      const ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
      if (got > 0) (i == 0 ? out_ : err_).append(buffer, static_cast<std::size_t>(got));
    }
  }
}

std::optional<int> Child::wait(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!status_) {
    int status;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      // Death by a signal follows the shell's convention: SIGKILL (9) gives 137.
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    // Reading while waiting keeps a child with much output from blocking on a full pipe and never
    // exiting.
    drain(20);
  }
  // Output may remain in the pipes after the exit; this takes up to 20 x 4096 = 81920 bytes from
  // each.
  for (int i = 0; i < 20; ++i) drain(0);
  return status_;
}

// The search covers everything collected so far, so text split over two reads is found and text
// read earlier matches at once.
bool Child::wait_for_stderr(const std::string& text, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (err_.find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    drain(20);
  }
  return true;
}

std::map<std::string, std::string> server_environment(const std::string& database_url, const std::string& cache_root) {
  return {
      {"AMBRISA_DATABASE_URL", database_url},
      {"AMBRISA_API_TOKEN", kApiToken},
      {"TESSIT_TOKEN", kWorkerToken},
      {"AMBRISA_CACHE_ROOT", cache_root},
      {"AMBRISA_SPACE_ID", "0f4d2c9e-6a1b-4c3d-9e8f-7a6b5c4d3e2f"},
      {"AMBRISA_API_BIND", "127.0.0.1:" + std::to_string(free_port())},
      {"AMBRISA_RUNTIME_ROOT", cache_root + "/runtime"},
      {"AMBRISA_API_ALLOWED_ORIGINS", kOrigin},
  };
}

std::uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

// A refused connection gives status 0 and is retried. The pauses add up to 400 x 25 ms = 10 s, and
// the requests' own time comes on top.
bool wait_until_healthy(const std::string& api) {
  for (int i = 0; i < 400; ++i) {
    if (send({.url = api + "/healthz"}).status == 200) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return false;
}

}  // namespace corbrin::testing

// The remote worker's own bound on a preview, against a server on 127.0.0.1
// that answers the worker protocol with fixed answers and a preview of any
// size: the worker refuses a preview above 32 MiB, or an empty one, while it
// arrives, and leaves no file behind.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>

#include "ambrisa/platform/uuid.hpp"
#include "ambrisa/tessit/remote/remote_worker.hpp"

namespace {

namespace remote = ambrisa::tessit::remote;
using ambrisa::platform::Uuid;

constexpr const char* kJob = "3f0e8b1a-5c2d-4e6f-8a7b-9c0d1e2f3a4b";

class FixedServer {
 public:
  explicit FixedServer(std::size_t preview_size) : preview_(preview_size, 'x') {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(fd_, 8);
    socklen_t length = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~FixedServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int results() const { return results_; }

 private:
  void serve() {
    while (!stop_) {
      const int client = ::accept(fd_, nullptr, nullptr);
      if (client < 0) return;
      answer(client);
      ::close(client);
    }
  }
  // One request per connection: the head, then as many body bytes as it announces.
  void answer(int client) {
    std::string request;
    char buffer[4096];
    std::size_t head_end = std::string::npos;
    while (head_end == std::string::npos) {
      const ssize_t n = ::read(client, buffer, sizeof buffer);
      if (n <= 0) return;
      request.append(buffer, static_cast<std::size_t>(n));
      head_end = request.find("\r\n\r\n");
    }
    std::size_t length = 0;
    if (const auto at = request.find("Content-Length: "); at != std::string::npos) length = std::stoul(request.substr(at + 16));
    while (request.size() < head_end + 4 + length) {
      const ssize_t n = ::read(client, buffer, sizeof buffer);
      if (n <= 0) return;
      request.append(buffer, static_cast<std::size_t>(n));
    }
    const std::string path = request.substr(request.find(' ') + 1, request.find(' ', request.find(' ') + 1) - request.find(' ') - 1);
    std::string type = "application/json";
    std::string body = R"({"committed":true})";
    if (path == "/tessit/v1/register") {
      body = R"({"accepted":true,"claimEnabled":true,"heartbeatSeconds":20})";
    } else if (path == "/tessit/v1/heartbeat") {
      body = R"({"renewed":true})";
    } else if (path == "/tessit/v1/jobs/claim") {
      body = claims_++ == 0
                 ? std::string(R"({"job":{"job_id":")") + kJob +
                       R"(","space_id":"0f4d2c9e-6a1b-4c3d-9e8f-7a6b5c4d3e2f","kind":"analyze_semantic_asset",)"
                       R"("state":"running","deduplication_key":"k","payload":{"assetId":"6a1f4f0e-2b5c-4f63-8d2a-6f0c1b7e9a11",)"
                       R"("sourceBlob":"ab"},"attempt_count":1,"lease_owner":null,"progress_completed":0,)"
                       R"("progress_total":null,"progress_detail":null,"last_error":null,"pause_requested":false}})"
                 : std::string(R"({"job":null})");
    } else if (path.find("/preview/") != std::string::npos) {
      type = "image/jpeg";
      body = preview_;
    } else {
      ++results_;
    }
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: " + type + "\r\nContent-Length: " +
                             std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
    const std::string out = head + body;
    std::size_t done = 0;
    while (done < out.size()) {
      const ssize_t n = ::write(client, out.data() + done, out.size() - done);
      if (n <= 0) return;
      done += static_cast<std::size_t>(n);
    }
  }

  std::string preview_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> claims_{0};
  std::atomic<int> results_{0};
  std::thread thread_;
};

class StandInEmbedder : public remote::SemanticImageRuntime {
 public:
  std::expected<std::vector<float>, std::string> embed_image_file(const std::filesystem::path&) override {
    return std::vector<float>{1.0f, 0.0f};
  }
  std::size_t dimensions() const override { return 2; }
};

TEST(RemotePreviewBound, WorkerRefusesPreviewsOutsideItsBound) {
  struct Case {
    const char* name;
    std::size_t size;
    bool accepted;
  };
  const std::vector<Case> cases = {{"exactly 32 MiB", 33'554'432, true},
                                   {"one byte more", 33'554'433, false},
                                   {"empty", 0, false}};
  for (const Case& c : cases) {
    FixedServer server(c.size);
    const auto temp = std::filesystem::temp_directory_path() / ("tessit-bound-" + Uuid::random_v4().to_string());
    const std::map<std::string, std::string> env = {{"AMBRISA_REMOTE_API_URL", server.url()},
                                                    {"TESSIT_TOKEN", "worker-token-0123456789abcdefghijklmnopqrs"},
                                                    {"TESSIT_ID", Uuid::random_v4().to_string()},
                                                    {"TESSIT_NAME", "bounded"},
                                                    {"AMBRISA_RUNTIME_ROOT", (temp / "runtime").string()}};
    remote::RemoteWorkerHooks hooks;
    hooks.env = [env](std::string_view name) -> std::optional<std::string> {
      auto it = env.find(std::string(name));
      return it == env.end() ? std::nullopt : std::optional<std::string>(it->second);
    };
    hooks.load_runtimes = [](const remote::RemoteWorkerConfig&, const remote::RemoteCapabilities&) {
      remote::RemoteRuntimes runtimes;
      runtimes.semantic = std::make_shared<StandInEmbedder>();
      return std::expected<remote::RemoteRuntimes, ambrisa::tessit::WorkerError>(std::move(runtimes));
    };
    int cycles = 0;
    hooks.wait_or_interrupt = [&cycles](std::chrono::nanoseconds) { return ++cycles > 1; };
    hooks.temp_root = temp / "tmp";
    const auto end = remote::run_remote_worker(hooks);
    if (c.accepted) {
      EXPECT_TRUE(end) << c.name << ": " << end.error().message();
      EXPECT_EQ(server.results(), 1) << c.name;
    } else {
      ASSERT_FALSE(end) << c.name;
      EXPECT_EQ(end.error().message(), "remote worker connection failed: worker preview violates the 32 MiB input bound")
          << c.name;
      EXPECT_EQ(server.results(), 0) << c.name;
    }
    EXPECT_TRUE(std::filesystem::is_empty(temp / "tmp" / "ambrisa-worker")) << c.name << ": no preview is left behind";
    std::error_code ignored;
    std::filesystem::remove_all(temp, ignored);
  }
}

}  // namespace

// The server over real sockets on 127.0.0.1: keep-alive, HEAD, the body
// limit, compression on the wire, deadlines and readiness against the catalog.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "ambrisa/testsupport/test_database.hpp"
#include "http/compression.hpp"
#include "test_client.hpp"

namespace corbrin {
namespace {

using testing::ClientRequest;
using testing::kApiToken;
using testing::kWorkerToken;
using testing::send;
using testing::TestServer;

TEST(Http, HealthGetAndHead) {
  TestServer server;
  const auto get = send({.url = server.url("/healthz")});
  ASSERT_EQ(get.error, "");
  EXPECT_EQ(get.status, 200);
  EXPECT_EQ(get.body, R"({"status":"ok","service":"corbrin","schemaVersion":103})");

  const auto head = send({.method = "HEAD", .url = server.url("/healthz")});
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(head.header("content-length"), std::optional<std::string>(std::to_string(get.body.size())));

  const auto post = send({.method = "POST", .url = server.url("/healthz"), .body = "{}"});
  EXPECT_EQ(post.status, 405);
  EXPECT_EQ(post.header("allow"), std::optional<std::string>("GET,HEAD"));
}

TEST(Http, BodyLimitIsOneMebibyte) {
  TestServer server;
  // A registration whose display name fills the body to an exact size.
  const auto body_of = [](std::size_t size) {
    const std::string head = R"({"workerId":"0f4d2c9e-6a1b-4c3d-9e8f-7a6b5c4d3e2f","displayName":")";
    const std::string tail = R"(","platform":"linux","architecture":"x86_64","capabilities":[],"modelProfileIds":[]})";
    return head + std::string(size - head.size() - tail.size(), 'a') + tail;
  };
  struct Case {
    std::size_t size;
    bool expect_continue;
    std::string token;
    long status;  // 0: anything but the refusal of the size
  };
  const std::string worker = "Bearer " + testing::kWorkerToken;
  const std::vector<Case> cases = {
      {1048576, false, worker, 0},          {1048577, false, worker, 413},
      {1048576, true, worker, 0},           {1048577, true, worker, 413},
      // Without the token the size is not even looked at.
      {1048577, false, "Bearer wrong", 401}, {1048577, true, "Bearer wrong", 401},
  };
  for (const auto& c : cases) {
    const auto response = send({.method = "POST",
                                .url = server.url("/tessit/v1/register"),
                                .headers = {"Content-Type: application/json", "Authorization: " + c.token},
                                .body = body_of(c.size),
                                .allow_expect = c.expect_continue});
    if (c.status == 0) {
      EXPECT_NE(response.status, 413) << c.size << " " << response.error;
      EXPECT_NE(response.status, 401) << c.size << " " << response.error;
    } else {
      EXPECT_EQ(response.status, c.status) << c.size << " " << response.error;
    }
    if (c.status == 413) {
      EXPECT_EQ(response.body, "Failed to buffer the request body: length limit exceeded");
    }
  }
  // The server is still serving afterwards.
  EXPECT_EQ(send({.url = server.url("/healthz")}).status, 200);
}

TEST(Http, CompressionOnTheWire) {
  TestServer server;
  const auto plain = send({.url = server.url("/ambrisa-api/v1/system/capabilities"),
                           .headers = {"Authorization: Bearer " + kApiToken}});
  ASSERT_EQ(plain.status, 200);
  EXPECT_FALSE(plain.header("content-encoding"));
  for (auto encoding : {ContentEncoding::gzip, ContentEncoding::deflate, ContentEncoding::br, ContentEncoding::zstd}) {
    const auto compressed = send({.url = server.url("/ambrisa-api/v1/system/capabilities"),
                                  .headers = {"Authorization: Bearer " + kApiToken,
                                              "Accept-Encoding: " + std::string(encoding_name(encoding))}});
    ASSERT_EQ(compressed.status, 200);
    EXPECT_EQ(compressed.header("content-encoding"), std::optional<std::string>(std::string(encoding_name(encoding))));
    EXPECT_EQ(decompress(encoding, compressed.body), std::optional<std::string>(plain.body));
  }
  // The health answer is only a little over 32 bytes: compressed too; a 401 answer as well.
  const auto health = send({.url = server.url("/healthz"), .headers = {"Accept-Encoding: gzip"}});
  EXPECT_EQ(health.header("content-encoding"), std::optional<std::string>("gzip"));
}

TEST(Http, IdleConnectionIsClosedAfterTheHeaderDeadline) {
  HttpTimeouts timeouts;
  timeouts.header = std::chrono::milliseconds(200);
  TestServer server(testing::test_state(), {testing::kOrigin}, nullptr, timeouts);
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(server.port());
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  const std::string partial = "GET /healthz HTTP/1.1\r\nHost: x\r\n";  // the header never ends
  ASSERT_EQ(::write(fd, partial.data(), partial.size()), static_cast<ssize_t>(partial.size()));
  timeval limit{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  const auto start = std::chrono::steady_clock::now();
  char byte;
  EXPECT_EQ(::read(fd, &byte, 1), 0);  // closed by the server, not by our own time-out
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
  ::close(fd);
}

TEST(Http, ReadinessAgainstTheCatalog) {
  auto database = std::make_unique<ambrisa::testsupport::TestDatabase>();
  auto catalog = Catalog::open(database->url());
  ASSERT_TRUE(catalog) << catalog.error().message;
  ServerState state = testing::test_state();
  state.catalog = *catalog;
  TestServer server(state);

  const auto ready = send({.url = server.url("/readyz"), .headers = {"Authorization: Bearer " + kWorkerToken}});
  EXPECT_EQ(ready.status, 200);
  EXPECT_EQ(ready.body, R"({"status":"ready","service":"corbrin","schemaVersion":103})");

  database.reset();  // the catalog is gone
  ::testing::internal::CaptureStderr();
  const auto gone = send({.url = server.url("/readyz")});
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(gone.status, 500);
  EXPECT_EQ(gone.body, R"({"error":{"code":"catalog_error","message":"catalog operation failed"}})");
  EXPECT_TRUE(log.starts_with("corbrin catalog command failed: ")) << log;
  EXPECT_EQ(send({.url = server.url("/healthz")}).status, 200);
}

// Each probe hands a copy of the catalog handle to the blocking pool; once the
// probes are answered the handle's count is back where it was. A compiler
// that destroys the task twice leaves it one lower per probe, and the catalog
// is freed under the server.
TEST(Http, ReadinessProbesGiveBackTheirCatalogReference) {
  ambrisa::testsupport::TestDatabase database;
  auto catalog = Catalog::open(database.url());
  ASSERT_TRUE(catalog) << catalog.error().message;
  ServerState state = testing::test_state();
  state.catalog = *catalog;
  TestServer server(state);
  const long before = state.catalog.use_count();
  for (int probe = 0; probe < 2; ++probe) {
    EXPECT_EQ(send({.url = server.url("/readyz")}).status, 200);
  }
  // The blocking task may let go of its copy just after the answer is sent.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (state.catalog.use_count() > before && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(state.catalog.use_count(), before);
}

}  // namespace
}  // namespace corbrin

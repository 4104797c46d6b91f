/*
 * Checks what the layers around remote storage do with a request: retry, time out, limit how many
 * run at once, and send the right headers. Most tests point an operator at a fake HTTP server with
 * scripted answers and count its connections to learn how many attempts were made. quick_layers
 * shortens the waits so that retries and timeouts finish fast, and s3_at builds the operator on
 * them. The limit on parallel work is tested without a network, through a service that holds its
 * calls under a shared mutex until the test releases them. The last test reads back the request
 * heads the server received.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "ambrisa/library/remote_files.hpp"
#include "ambrisa/library/source_operator.hpp"
#include "test_servers.hpp"

namespace ambrisa::library {
namespace {

using namespace std::chrono_literals;

// Only the waiting times are shortened, while the number of retries stays at its default, which
// the test of five attempts relies on. The kind must be a remote one, because the Filesystem
// defaults have no retry to write to.
storage::Layers quick_layers() {
  storage::Layers layers = default_layers(ProviderKind::S3Compatible);
  layers.retry->first_delay = 5ms;
  layers.timeouts.request = 400ms;
  layers.timeouts.step = 400ms;
  return layers;
}

SourceOperator s3_at(const std::string& endpoint, const storage::Layers& layers) {
  auto op = configure_remote_service(ProviderKind::S3Compatible, "s3",
                                     {{"bucket", "b"}, {"root", "r"}, {"endpoint", endpoint}}, std::nullopt, layers);
  // This is EXPECT and not ASSERT because a fatal assertion returns without a value and so does
  // not compile in a function that returns one.
  EXPECT_TRUE(op);
  return std::move(*op);
}

// Each answer closes its connection, so a new attempt has to open another one. That is why
// counting connections counts attempts.
const std::string kUnavailable = "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
// A length of 7 without a body is correct here, because stat sends a HEAD request and only the
// headers come back.
const std::string kObject =
    "HTTP/1.1 200 OK\r\nContent-Length: 7\r\nLast-Modified: Tue, 02 Jan 2024 03:04:05 GMT\r\nConnection: close\r\n\r\n";
const std::string kForbidden = "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

TEST(StorageLayers, DefaultsFollowTheKind) {
  auto fs = default_layers(ProviderKind::Filesystem);
  EXPECT_FALSE(fs.retry);
  EXPECT_EQ(fs.max_in_flight, 0u);
  EXPECT_EQ(fs.timeouts.request, 60s);
  EXPECT_EQ(fs.timeouts.step, 10s);
  auto remote = default_layers(ProviderKind::WebDav);
  ASSERT_TRUE(remote.retry);
  EXPECT_EQ(remote.retry->max_retries, 4);
  EXPECT_EQ(remote.retry->first_delay, 1s);
  // With these defaults the waits before the four retries are 1, 2, 4 and 8 seconds, apart from
  // any jitter, so the cap of 60 seconds is not reached.
  EXPECT_EQ(remote.retry->max_delay, 60s);
  EXPECT_EQ(remote.retry->factor, 2.0);
  EXPECT_EQ(remote.max_in_flight, 8u);
}

TEST(StorageLayers, TemporaryFailuresAreRetriedOthersAreNot) {
  struct Case {
    std::vector<std::string> answers;
    bool ok;
    int connections;
  };
  // In the last row a second attempt would meet a good answer and succeed. The failure after a
  // single connection therefore proves that a 403 is not retried. The second row succeeds on the
  // fifth and last attempt, which marks the edge of the retry limit.
  const std::vector<Case> cases{
      {{kUnavailable, kObject}, true, 2},
      {{kUnavailable, kUnavailable, kUnavailable, kUnavailable, kObject}, true, 5},
      {{kUnavailable}, false, 5},  // five attempts in all
      {{kForbidden, kObject}, false, 1},
  };
  for (const auto& c : cases) {
    testing::FakeHttpServer server(c.answers);
    auto op = s3_at(server.endpoint(), quick_layers());
    auto status = stat_remote_file(op, "a.jpg");
    EXPECT_EQ(status.has_value(), c.ok);
    if (status) {
      EXPECT_EQ(status->content_length, 7u);
    }
    EXPECT_EQ(server.connections(), c.connections);
  }
}

TEST(StorageLayers, SilentServerTimesOut) {
  testing::FakeHttpServer server({""});
  storage::Layers layers = quick_layers();
  // One retry means two attempts. At 400 ms each, plus the 5 ms delay, that is about 0.8 seconds,
  // well below the limit of 5 seconds checked further down.
  layers.retry->max_retries = 1;
  auto op = s3_at(server.endpoint(), layers);
  auto started = std::chrono::steady_clock::now();
  // Calls the storage handle directly, since the check below needs the storage error with its
  // temporary flag.
  auto status = op.storage.stat("a.jpg");
  auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(status);
  EXPECT_TRUE(status.error().temporary);
  EXPECT_EQ(server.connections(), 2);
  EXPECT_LT(took, 5s);
  EXPECT_EQ(map_remote_storage_error("s3", "stat", "a.jpg", status.error()).message(),
            "cloud operation failed: s3 stat failed at a.jpg");
}

// Blocks every stat until released and records how many run at once.
class GateService final : public storage::Service {
 public:
  // Waiting releases the mutex, so other calls can enter and be counted while this one is held.
  // Once open is set, later calls pass straight through. The notification before the wait tells
  // the test that the count has changed.
  std::expected<storage::ObjectMetadata, storage::StorageError> stat(std::string_view) override {
    std::unique_lock lock(mutex);
    ++running;
    peak = std::max(peak, running);
    changed.notify_all();
    changed.wait(lock, [&] { return open; });
    --running;
    return storage::ObjectMetadata{};
  }
  std::expected<storage::ListPage, storage::StorageError> list_page(std::string_view,
                                                                    const std::optional<std::string>&) override {
    return storage::ListPage{};
  }
  std::expected<std::string, storage::StorageError> read(std::string_view, std::uint64_t, std::uint64_t) override {
    return std::string{};
  }
  std::mutex mutex;
  std::condition_variable changed;
  int running = 0;
  int peak = 0;
  bool open = false;
};

TEST(StorageLayers, AtMostEightOperationsInFlight) {
  auto gate = std::make_unique<GateService>();
  // The handle takes ownership of the service, so the test keeps a plain pointer to look inside.
  // It stays valid because the handle outlives the threads and the checks.
  GateService* g = gate.get();
  storage::Handle handle(std::move(gate), default_layers(ProviderKind::S3Compatible));
  std::vector<std::thread> threads;
  // Nine calls are one more than the limit, so exactly one has to wait outside the service.
  for (int i = 0; i < 9; ++i) threads.emplace_back([&] { (void)handle.stat("x"); });
  {
    std::unique_lock lock(g->mutex);
    ASSERT_TRUE(g->changed.wait_for(lock, 5s, [&] { return g->running == 8; }));
  }
  std::this_thread::sleep_for(50ms);  // give a ninth operation the chance to slip through
  {
    std::lock_guard lock(g->mutex);
    EXPECT_EQ(g->running, 8);
    g->open = true;
  }
  g->changed.notify_all();
  for (auto& t : threads) t.join();
  // The ninth call has run by now as well. A peak of 8 shows that it entered only after another
  // one had left.
  EXPECT_EQ(g->peak, 8);
}

}  // namespace
}  // namespace ambrisa::library

namespace ambrisa::library {
namespace {

// What goes on the wire: a WebDAV token as a bearer header instead of Basic
// credentials, and an S3 session token signed along with the request.
TEST(StorageWire, BearerTokenAndSignedSessionToken) {
  const std::string multistatus =
      "<?xml version=\"1.0\"?><d:multistatus xmlns:d=\"DAV:\"><d:response><d:href>/dav/p/a.jpg</d:href>"
      "<d:propstat><d:prop><d:getcontentlength>3</d:getcontentlength><d:resourcetype/></d:prop>"
      "<d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response></d:multistatus>";
  // The length is computed from the body, so the XML above can change without breaking the answer.
  testing::FakeHttpServer dav({"HTTP/1.1 207 Multi-Status\r\nContent-Type: application/xml\r\nContent-Length: " +
                               std::to_string(multistatus.size()) + "\r\nConnection: close\r\n\r\n" + multistatus});
  resolved::WebDav config;
  config.endpoint = dav.endpoint() + "/dav";
  config.root = "p";
  config.token = "opaque-token-value";
  auto op = open_source_storage(config);
  ASSERT_TRUE(op);
  auto status = stat_remote_file(*op, "a.jpg");
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_EQ(status->content_length, 3u);
  auto heads = dav.requests();
  ASSERT_EQ(heads.size(), 1u);
  // The path joins the endpoint's own path, the root and the file name: "/dav", "p" and "a.jpg".
  EXPECT_TRUE(heads[0].starts_with("PROPFIND /dav/p/a.jpg HTTP/1.1\r\n")) << heads[0];
  EXPECT_NE(heads[0].find("Authorization: Bearer opaque-token-value\r\n"), std::string::npos);
  EXPECT_NE(heads[0].find("Depth: 0\r\n"), std::string::npos);

  testing::FakeHttpServer s3({"HTTP/1.1 200 OK\r\nContent-Length: 7\r\nConnection: close\r\n\r\n"});
  resolved::S3Compatible s3config;
  s3config.bucket = "b";
  s3config.root = "r";
  s3config.endpoint = s3.endpoint();
  s3config.access_key_id = "AKID";
  s3config.secret_access_key = "SECRET";
  s3config.session_token = "SESSION";
  auto s3op = open_source_storage(s3config);
  ASSERT_TRUE(s3op);
  ASSERT_TRUE(stat_remote_file(*s3op, "a b.jpg"));
  auto s3heads = s3.requests();
  ASSERT_EQ(s3heads.size(), 1u);
  // The bucket is the first part of the path, not of the host name, and the space in the file name
  // is sent as %20.
  EXPECT_TRUE(s3heads[0].starts_with("HEAD /b/r/a%20b.jpg HTTP/1.1\r\n")) << s3heads[0];
  EXPECT_NE(s3heads[0].find("x-amz-security-token: SESSION\r\n"), std::string::npos);
  EXPECT_NE(s3heads[0].find("x-amz-content-sha256: e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855\r\n"),
            std::string::npos);
  // The session token has to be in the list of signed headers, not merely sent, so that the
  // signature covers it.
  EXPECT_NE(s3heads[0].find("SignedHeaders=host;x-amz-content-sha256;x-amz-date;x-amz-security-token, Signature="),
            std::string::npos);
  // The secret key goes into computing the signature and must not appear in the request itself.
  EXPECT_EQ(s3heads[0].find("SECRET"), std::string::npos);
}

}  // namespace
}  // namespace ambrisa::library

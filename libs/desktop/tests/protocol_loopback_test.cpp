/*
 * Starts the loopback HTTP listener and talks to it over plain sockets, with a stub in place of
 * the real media handler. The listener gets a callback that returns the current handler, and an
 * empty one stands for a service that is not running. The test goes through that state first, then
 * through token and route refusals, and last through what reaches the handler and how its answer
 * is sent back.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "ambrisa/desktop/protocol/loopback_listener.hpp"

namespace ambrisa::desktop::protocol {
namespace {

// One HTTP/1.1 exchange over a fresh connection; the raw answer.
std::string http_exchange(const std::string& base_url, const std::string& request) {
  // Searches from the end because the scheme has a colon of its own.
  const int port = std::stoi(base_url.substr(base_url.rfind(':') + 1));
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  ::inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  EXPECT_EQ(::write(fd, request.data(), request.size()), static_cast<ssize_t>(request.size()));
  std::string answer;
  char chunk[4096];
  // Reads until the server closes the connection, with no look at Content-Length. This works only
  // because the request asks for "Connection: close"; otherwise the loop would block.
  for (ssize_t got; (got = ::read(fd, chunk, sizeof chunk)) > 0;) answer.append(chunk, static_cast<std::size_t>(got));
  ::close(fd);
  return answer;
}

// Any extra header must bring its own line end, since it is placed straight before the Connection
// line.
std::string request(const std::string& method, const std::string& target, const std::string& extra = "") {
  return method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra + "Connection: close\r\n\r\n";
}

TEST(LoopbackListener, ServesTheVideoRoutesOnlyWithTheToken) {
  std::optional<ProtocolRequest> seen;
  MediaHandler media = [&](const ProtocolRequest& r) {
    seen = r;
    ProtocolResponse response;
    response.status = 206;
    response.headers = {{"Content-Type", "video/mp4"}, {"Content-Length", "4"}, {"Content-Range", "bytes 0-3/10"}};
    response.body = "abcd";
    return response;
  };
  bool running = false;
  // The callback reads the flag when it is called, so a listener already started picks up the
  // change made below.
  auto listener = LoopbackListener::start([&] { return running ? media : MediaHandler{}; });
  ASSERT_TRUE(listener) << listener.error();
  const std::string base = (*listener)->base_url();
  const std::string token = (*listener)->token();
  ASSERT_EQ(base.rfind("http://127.0.0.1:", 0), 0u);
  EXPECT_EQ(token.size(), 64u);

  const std::string id = "0f6b6c1e-8f0a-4f43-9a58-1d7f7f7f7f7f";
  // The token is right, so the 503 comes from the missing handler alone.
  EXPECT_NE(http_exchange(base, request("GET", "/original/" + id + "?token=" + token)).find("503"), std::string::npos);
  running = true;

  struct Case {
    std::string target;
    std::string status_line;
  };
  // The token must match in full: 64 wrong characters fail and so does the right token with one
  // more. With a good token, thumbnails and other paths still give 404, and the token may follow
  // another parameter.
  const Case cases[] = {
      {"/original/" + id, "HTTP/1.1 403"},
      {"/original/" + id + "?token=", "HTTP/1.1 403"},
      {"/original/" + id + "?token=" + std::string(64, 'a'), "HTTP/1.1 403"},
      {"/original/" + id + "?token=" + token + "x", "HTTP/1.1 403"},
      {"/thumbnail/" + id + "/grid?token=" + token, "HTTP/1.1 404"},
      {"/index.html?token=" + token, "HTTP/1.1 404"},
      {"/motion/" + id + "?x=1&token=" + token, "HTTP/1.1 206"},
  };
  for (const Case& c : cases) {
    std::string answer = http_exchange(base, request("GET", c.target));
    EXPECT_EQ(answer.rfind(c.status_line, 0), 0u) << c.target << "\n" << answer;
  }

  // The motion request in the loop has already filled this; without the reset the check below
  // would pass on old data.
  seen.reset();
  std::string answer = http_exchange(base, request("GET", "/derived/" + id + "?token=" + token, "Range: bytes=0-3\r\n"));
  ASSERT_TRUE(seen);
  // The handler gets the path without its query, so the token does not travel further.
  EXPECT_EQ(seen->path, "/derived/" + id);
  EXPECT_EQ(seen->range, "bytes=0-3");
  EXPECT_EQ(answer.rfind("HTTP/1.1 206", 0), 0u);
  EXPECT_NE(answer.find("Content-Range: bytes 0-3/10"), std::string::npos);
  EXPECT_EQ(answer.substr(answer.size() - 4), "abcd");

  std::string head = http_exchange(base, request("HEAD", "/original/" + id + "?token=" + token));
  EXPECT_NE(head.find("Content-Length: 4"), std::string::npos);
  // The stub returns its body for HEAD too, so it is the listener that has to drop it while
  // keeping the length.
  EXPECT_EQ(head.find("abcd"), std::string::npos);
}

}  // namespace
}  // namespace ambrisa::desktop::protocol

// Connecting: the retry rule for a server that is not ready yet, the at-once
// failures, and messages that never carry the password.
#include "ambrisa/db/db.hpp"
#include "ambrisa/testsupport/test_database.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <thread>
#include <vector>

namespace {

using namespace ambrisa::db;
using namespace std::chrono_literals;
using ambrisa::testsupport::run_admin_sql;
using Clock = std::chrono::steady_clock;

std::string tcp_port() {
  const char* port = std::getenv("AMBRISA_TEST_DATABASE_TCP_PORT");
  if (port == nullptr) throw std::runtime_error("AMBRISA_TEST_DATABASE_TCP_PORT is not set");
  return port;
}

std::string tcp_url(const std::string& user, const std::string& password, const std::string& port,
                    const std::string& database = "postgres") {
  return "postgresql://" + user + ":" + password + "@127.0.0.1:" + port + "/" + database + "?sslmode=disable";
}

std::string unique_role() {
  static std::atomic<int> n{0};
  return "ambrisa_role_" + std::to_string(::getpid()) + "_" + std::to_string(n++);
}

struct Role {
  explicit Role(const std::string& options = "") : name(unique_role()) {
    run_admin_sql("CREATE ROLE " + name + " LOGIN PASSWORD 'open-sesame-42' " + options);
  }
  ~Role() {
    try {
      run_admin_sql("DROP ROLE IF EXISTS " + name);
    } catch (...) {
    }
  }
  std::string name;
};

// A loopback TCP port with nothing listening on it yet.
int free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// Starts, after a delay, forwarding one loopback port to the cluster's TCP
// listener: a server that comes up late.
class LateServer {
 public:
  LateServer(int port, std::chrono::milliseconds delay) {
    thread_ = std::thread([this, port, delay] {
      std::this_thread::sleep_for(delay);
      listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
      int yes = 1;
      ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      addr.sin_port = htons(static_cast<uint16_t>(port));
      if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener_, 8) != 0) return;
      while (!stop_) {
        int client = ::accept(listener_, nullptr, nullptr);
        if (client < 0) break;
        int upstream = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in target{};
        target.sin_family = AF_INET;
        target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        target.sin_port = htons(static_cast<uint16_t>(std::stoi(tcp_port())));
        if (::connect(upstream, reinterpret_cast<sockaddr*>(&target), sizeof target) != 0) {
          ::close(client);
          ::close(upstream);
          continue;
        }
        pumps_.emplace_back(pump, client, upstream);
        pumps_.emplace_back(pump, upstream, client);
      }
    });
  }
  ~LateServer() {
    stop_ = true;
    if (listener_ >= 0) ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    if (listener_ >= 0) ::close(listener_);
    for (auto& t : pumps_) t.join();
  }

 private:
  static void pump(int from, int to) {
    char buffer[8192];
    for (;;) {
      const ssize_t n = ::read(from, buffer, sizeof buffer);
      if (n <= 0 || ::write(to, buffer, static_cast<size_t>(n)) != n) break;
    }
    ::shutdown(to, SHUT_WR);
    ::shutdown(from, SHUT_RD);
  }
  std::atomic<bool> stop_{false};
  std::atomic<int> listener_{-1};
  std::thread thread_;
  std::vector<std::thread> pumps_;
};

TEST(Connect, ServerThatStartsLateIsWaitedFor) {
  Role role;
  const int port = free_port();
  LateServer server(port, 400ms);
  const auto started = Clock::now();
  auto conn = connect(tcp_url(role.name, "open-sesame-42", std::to_string(port)), Clock::now() + 10s);
  ASSERT_TRUE(conn) << conn.error().message();
  EXPECT_GE(Clock::now() - started, 350ms);
  EXPECT_TRUE((*conn)->ping());
}

TEST(Connect, TooManyConnectionsIsRetriedUntilReleased) {
  Role role("CONNECTION LIMIT 0");
  std::thread release([&] {
    std::this_thread::sleep_for(400ms);
    run_admin_sql("ALTER ROLE " + role.name + " CONNECTION LIMIT -1");
  });
  auto conn = connect(tcp_url(role.name, "open-sesame-42", tcp_port()), Clock::now() + 10s);
  release.join();
  ASSERT_TRUE(conn) << conn.error().message();
}

TEST(Connect, RefusedUntilTheDeadlineIsAPoolTimeOut) {
  const auto started = Clock::now();
  auto conn = connect(tcp_url("nobody", "x", std::to_string(free_port())), Clock::now() + 500ms);
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().message(), "pool timed out while waiting for an open connection");
  EXPECT_LT(Clock::now() - started, 2s);
}

TEST(Connect, PermanentFailuresFailAtOnceWithoutThePassword) {
  Role role;
  struct Case {
    const char* name;
    std::string url;
    std::string message;
  };
  const std::string secret = "hunter2-wrong-secret";
  const std::vector<Case> cases = {
      {"wrong password", tcp_url(role.name, secret, tcp_port()),
       "error returned from database: password authentication failed for user \"" + role.name + "\""},
      {"unknown database", ambrisa::testsupport::url_for_database("no_such_database_x"),
       "error returned from database: database \"no_such_database_x\" does not exist"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto started = Clock::now();
    auto conn = connect(c.url, Clock::now() + 20s);
    ASSERT_FALSE(conn);
    EXPECT_EQ(conn.error().message(), c.message);
    EXPECT_EQ(conn.error().message().find(secret), std::string::npos);
    EXPECT_LT(Clock::now() - started, 3s);
  }
}

TEST(Connect, ConfigurationErrorsNeverEchoThePassword) {
  const std::vector<std::string> urls = {
      "postgresql://user:s3cr3t-pass@localhost:notaport/db",
      "postgresql://user:s3cr3t-pass@localhost/db?no_such_option=s3cr3t-pass",
      "postgresql://user@localhost/db?password=s3cr3t-pass&bogus=1",
  };
  for (const std::string& url : urls) {
    SCOPED_TRACE(url);
    auto pool = open_database(url);
    ASSERT_FALSE(pool);
    const std::string message = pool.error().message();
    EXPECT_TRUE(message.starts_with("error with configuration: ")) << message;
    EXPECT_EQ(message.find("s3cr3t"), std::string::npos) << message;
  }
}

TEST(Connect, OpenOfAWrongPasswordFailsAtOnce) {
  Role role;
  const auto started = Clock::now();
  auto pool = open_database(tcp_url(role.name, "not-the-password", tcp_port()));
  ASSERT_FALSE(pool);
  EXPECT_EQ(pool.error().message(), "error returned from database: password authentication failed for user \"" + role.name + "\"");
  EXPECT_LT(Clock::now() - started, 3s);
}

}  // namespace

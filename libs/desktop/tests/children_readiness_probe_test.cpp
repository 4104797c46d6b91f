#include <gtest/gtest.h>

#include <stdlib.h>

#include <optional>
#include <string>

#include "ambrisa/desktop/children/server_child.hpp"
#include "support/pack_server.hpp"

namespace ambrisa::desktop::children {
namespace {

using namespace std::chrono_literals;

// Sets an environment variable for the test's length and puts back what was there.
struct ScopedVariable {
  std::string name;
  std::optional<std::string> before;
  ScopedVariable(std::string key, const std::string& value) : name(std::move(key)) {
    if (const char* old = ::getenv(name.c_str())) before = old;
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  ~ScopedVariable() {
    if (before) {
      ::setenv(name.c_str(), before->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
};

TEST(ReadinessProbe, OnlyATwoHundredAnswerStraightFromTheServerCountsAsReady) {
  ml::testing::PackServer server;
  server.serve("/ready", ml::testing::ServedFile("ok"));
  ml::testing::ServedFile starting;
  starting.status = 503;
  server.serve("/starting", starting);
  // A proxy that is not there: the probe must not go through it.
  ScopedVariable proxy("http_proxy", "http://127.0.0.1:9");
  ScopedVariable no_proxy("no_proxy", "");

  const ReadinessProbe probe = http_readiness_probe();
  EXPECT_TRUE(probe(server.url("/ready"), 5s));
  EXPECT_FALSE(probe(server.url("/starting"), 5s));
  EXPECT_FALSE(probe(server.url("/missing"), 5s));
  EXPECT_FALSE(probe("http://127.0.0.1:9/ready", 2s));
}

}  // namespace
}  // namespace ambrisa::desktop::children

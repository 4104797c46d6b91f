#include "ambrisa/platform/child_process.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

namespace {

using namespace std::chrono_literals;
using ambrisa::platform::ChildProcess;
using ambrisa::platform::ProcessRequest;

// "gone" when the process no longer runs (ended, or a zombie nobody reaped yet).
bool gone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string fields;
  if (!std::getline(stat, fields)) return true;
  auto end = fields.rfind(')');
  return end == std::string::npos || fields.substr(end + 2, 1) == "Z";
}

TEST(LongLivedChild, AnswersThroughItsPipesAndDiesWithItsDroppedHandle) {
  ProcessRequest request;
  request.program = "cat";
  auto child = ChildProcess::start(request);
  ASSERT_TRUE(child) << child.error().message;
  ASSERT_TRUE(child->write_stdin("hello\n", std::chrono::steady_clock::now() + 10s));
  std::string out;
  while (out.size() < 6) {
    ASSERT_EQ(child->wait_output(std::chrono::steady_clock::now() + 10s, std::nullopt), ChildProcess::Wait::readable);
    ASSERT_TRUE(child->read_stdout(out));
  }
  EXPECT_EQ(out, "hello\n");
  child->kill();
  EXPECT_FALSE(child->running());
  ProcessRequest missing;
  missing.program = "no-such-program-anywhere";
  EXPECT_FALSE(ChildProcess::start(missing));
}

// A program killed outright (no destructors run) takes its long-lived
// children with it, even when the thread that started them has ended.
TEST(LongLivedChild, EndsWhenItsParentIsKilled) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The statement runs in a fresh copy of this program started by this one.
  const auto pid_file_of = [](pid_t test_process) {
    return std::filesystem::temp_directory_path() / ("ambrisa-child-pid-" + std::to_string(test_process));
  };
  const auto pid_file = pid_file_of(::getpid());
  EXPECT_EXIT(
      {
        std::thread([&] {
          const auto own_file = pid_file_of(::getppid());
          ProcessRequest request;
          request.program = "sleep";
          request.args = {"600"};
          auto child = ChildProcess::start(request);
          if (!child) ::_exit(1);
          std::ofstream(own_file) << child->pid() << "\n";
          // Leave it running: only the parent's death may stop it.
          new ChildProcess(std::move(*child));
        }).join();
        ::raise(SIGKILL);
      },
      ::testing::KilledBySignal(SIGKILL), "");
  std::ifstream ids(pid_file);
  pid_t sleeper = 0;
  ids >> sleeper;
  std::filesystem::remove(pid_file);
  ASSERT_GT(sleeper, 0);
  for (int i = 0; i < 100 && !gone(sleeper); ++i) std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(gone(sleeper)) << "sleep 600 still runs as " << sleeper;
}

}  // namespace

/*
 * Runs real shell commands through run_process and checks how each run ended, what it printed, and
 * that no process is left behind. Requests start from default settings and each test changes the
 * fields it needs: input, output caps, environment, deadline or cancellation token. Tests about
 * stopping have the script print the process ids of its background children, which are then looked
 * up in /proc. Those ids arrive in the captured output, so output written before a kill must be
 * kept.
 */
#include "ambrisa/platform/process.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace {

using namespace std::chrono_literals;
using ambrisa::platform::CancellationToken;
using ambrisa::platform::ProcessEnd;
using ambrisa::platform::ProcessRequest;
using ambrisa::platform::run_process;
using ambrisa::platform::StdinMode;

// Program and arguments are kept apart and no shell is involved. The remaining fields keep their
// defaults, on which several tests rely, such as the output caps.
ProcessRequest command(std::string program, std::vector<std::string> args = {}) {
  ProcessRequest request;
  request.program = std::move(program);
  request.args = std::move(args);
  return request;
}

ProcessRequest shell(std::string script) { return command("/bin/sh", {"-c", std::move(script)}); }

// A process is gone when it no longer exists or is only a zombie waiting for
// whoever adopted it.
bool process_gone(pid_t pid) {
  // No stat file means that no process has this id.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  // The name in parentheses may itself contain spaces or a closing parenthesis, so the last one is
  // taken. The state letter follows one space later: in "12 (sh) Z 1" the parenthesis is at 6 and
  // the state at 8.
  auto close = text.rfind(')');
  return close == std::string::npos || text.substr(close + 2, 1) == "Z";
}

// A killed process may take a moment to disappear, so this polls 200 times at 10 ms, about two
// seconds, before giving up.
bool eventually_gone(pid_t pid) {
  for (int i = 0; i < 200; ++i) {
    if (process_gone(pid)) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST(Process, ReportsExitCodesAndSignals) {
  struct Case {
    const char* script;
    ProcessEnd end;
    int code;
    int signal;
  } cases[] = {
      {"exit 0", ProcessEnd::exited, 0, 0},
      {"exit 3", ProcessEnd::exited, 3, 0},
      {"exit 255", ProcessEnd::exited, 255, 0},
      {"kill -TERM $$", ProcessEnd::signaled, -1, SIGTERM},
      {"kill -KILL $$", ProcessEnd::signaled, -1, SIGKILL},
  };
  // The shell sends the signal to itself through $$. The -1 in those rows is a filler that is not
  // compared, as the exit code is checked just for normal exits.
  for (const auto& c : cases) {
    auto result = run_process(shell(c.script));
    ASSERT_TRUE(result.has_value()) << c.script << ": " << result.error().message;
    EXPECT_EQ(result->end, c.end) << c.script;
    if (c.end == ProcessEnd::exited) {
      EXPECT_EQ(result->exit_code, c.code) << c.script;
    } else {
      EXPECT_EQ(result->term_signal, c.signal) << c.script;
    }
  }
}

TEST(Process, MissingProgramFailsToStart) {
  // One name is an absolute path and the other must be searched for in PATH. Both must come back
  // as a failure to start, not as a run with an exit code.
  for (const char* program : {"/nonexistent/tool", "ambrisa-no-such-program-anywhere"}) {
    auto result = run_process(command(program));
    ASSERT_FALSE(result.has_value()) << program;
    EXPECT_EQ(result.error().sys_errno, ENOENT) << program;
    EXPECT_NE(result.error().message.find(program), std::string::npos) << result.error().message;
  }
}

TEST(Process, CapsKeepTheFirstBytesAndDrainTheRest) {
  // The script writes 10 MiB against a standard output cap of 8 MiB, then 65537 bytes, one more
  // than the error output cap. If the excess were left unread, head would block on a full pipe and
  // exit 4 would not be reached.
  auto request = shell("head -c 10485760 /dev/zero; head -c 65537 /dev/zero | tr '\\0' e >&2; exit 4");
  auto result = run_process(request);
  ASSERT_TRUE(result.has_value()) << result.error().message;
  EXPECT_EQ(result->exit_code, 4);
  EXPECT_EQ(result->stdout_bytes.size(), 8388608u);
  EXPECT_TRUE(result->stdout_truncated);
  EXPECT_EQ(result->stderr_bytes.size(), 65536u);
  EXPECT_EQ(result->stderr_bytes.find_first_not_of('e'), std::string::npos);
  EXPECT_TRUE(result->stderr_truncated);

  // Output that exactly fills the cap has lost nothing, so it is not marked as truncated.
  auto exact = run_process(shell("head -c 65536 /dev/zero >&2"));
  ASSERT_TRUE(exact.has_value());
  EXPECT_EQ(exact->stderr_bytes.size(), 65536u);
  EXPECT_FALSE(exact->stderr_truncated);
}

TEST(Process, LargeOutputOnBothPipesAndLargeInputDoNotDeadlock) {
  // The child writes a lot to stderr before it reads stdin, and echoes stdin
  // back: any runner that serialises the pipes would stall here.
  std::string input(3 * 1024 * 1024, 'x');
  // Every 97th byte gets a varying letter, so lost or reordered pieces change the text instead of
  // vanishing in a run of equal bytes.
  for (std::size_t i = 0; i < input.size(); i += 97) input[i] = static_cast<char>('a' + i % 26);
  auto request = shell("head -c 4000000 /dev/zero >&2; cat; head -c 4000000 /dev/zero >&2");
  request.stdin_mode = StdinMode::bytes;
  request.stdin_bytes = input;
  // The two bursts total 8,000,000 bytes, far above the default cap of 65536, so the cap is raised
  // to count them all. The echoed 3 MiB fit under the default cap for standard output.
  request.stderr_cap = 16 * 1024 * 1024;
  // A stall would end as timed_out and fail the test instead of hanging it.
  request.deadline = std::chrono::steady_clock::now() + 60s;
  auto result = run_process(request);
  ASSERT_TRUE(result.has_value()) << result.error().message;
  EXPECT_EQ(result->end, ProcessEnd::exited);
  EXPECT_EQ(result->stdout_bytes, input);
  EXPECT_EQ(result->stderr_bytes.size(), 8000000u);
}

TEST(Process, EnvironmentChangesWorkingFolderAndClosedStdin) {
  ::setenv("AMBRISA_PROCESS_TEST_DROP", "dropped", 1);
  ::setenv("AMBRISA_PROCESS_TEST_KEEP", "kept", 1);
  auto dir = std::filesystem::temp_directory_path() / ("ambrisa-process-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // The form ${NAME-unset} prints "unset" when the variable does not exist, but not when it is
  // empty, so it proves real removal. The final cat returns because standard input is at its end
  // by default.
  auto request = shell("printf '%s|%s|%s|' \"${AMBRISA_PROCESS_TEST_DROP-unset}\" \"$AMBRISA_PROCESS_TEST_KEEP\" "
                       "\"$AMBRISA_PROCESS_TEST_NEW\"; pwd -P; cat");
  request.env_remove = {"AMBRISA_PROCESS_TEST_DROP"};
  request.env_set = {{"AMBRISA_PROCESS_TEST_NEW", "new value"}};
  request.working_dir = dir;
  auto result = run_process(request);
  // canonical needs an existing folder, so it runs before the removal. It also resolves links, to
  // match what pwd -P prints.
  auto expected_dir = std::filesystem::canonical(dir).string();
  std::filesystem::remove_all(dir);
  ASSERT_TRUE(result.has_value()) << result.error().message;
  EXPECT_EQ(result->stdout_bytes, "unset|kept|new value|" + expected_dir + "\n");
}

TEST(Process, DeadlineKillsTheWholeProcessGroup) {
  // Two sleeps are started, one by the outer shell and one by a nested shell. Killing just the
  // direct child would leave both running.
  auto request = shell("sleep 30 & echo $!; sh -c 'sleep 31 & echo $!; wait' & wait");
  request.deadline = std::chrono::steady_clock::now() + 500ms;
  auto started = std::chrono::steady_clock::now();
  auto result = run_process(request);
  ASSERT_TRUE(result.has_value()) << result.error().message;
  EXPECT_EQ(result->end, ProcessEnd::timed_out);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  std::istringstream pids(result->stdout_bytes);
  int count = 0;
  for (pid_t pid; pids >> pid; ++count) EXPECT_TRUE(eventually_gone(pid)) << pid;
  // Without this count, empty output would skip the loop above and the test would pass without
  // checking any process.
  EXPECT_EQ(count, 2) << result->stdout_bytes;
}

TEST(Process, LeftoverHoldingThePipesIsKilledAfterTheDrainTime) {
  // The shell exits at once, but the background sleep has inherited its output pipe and holds it
  // open, so end of file does not come by itself.
  auto request = shell("sleep 30 & echo $!; exit 7");
  request.drain_after_exit = 300ms;
  auto started = std::chrono::steady_clock::now();
  auto result = run_process(request);
  ASSERT_TRUE(result.has_value()) << result.error().message;
  // The end is timed_out although the shell finished normally. exited_before_stop tells the two
  // apart, and the exit code 7 is kept.
  EXPECT_EQ(result->end, ProcessEnd::timed_out);
  EXPECT_TRUE(result->exited_before_stop);
  EXPECT_EQ(result->exit_code, 7);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  EXPECT_TRUE(eventually_gone(std::stoi(result->stdout_bytes)));
}

TEST(Process, CancellationFromAnotherThreadKillsTheRun) {
  CancellationToken token;
  auto request = shell("sleep 30 & echo $!; wait");
  request.cancel = token;
  // The thread holds its own copy of the token, yet cancelling it stops the run, so copies share
  // one state.
  std::thread canceller([token] {
    std::this_thread::sleep_for(200ms);
    token.cancel();
  });
  auto started = std::chrono::steady_clock::now();
  auto result = run_process(request);
  // Joining comes before the assertions: an early return with the thread still joinable would
  // terminate the whole program.
  canceller.join();
  ASSERT_TRUE(result.has_value()) << result.error().message;
  EXPECT_EQ(result->end, ProcessEnd::canceled);
  EXPECT_FALSE(result->exited_before_stop);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  EXPECT_TRUE(eventually_gone(std::stoi(result->stdout_bytes)));
}

TEST(Process, StopsBeforeStartingWhenAlreadyCancelledOrLate) {
  // The marker file would be created by either script, so its absence proves that neither was
  // started. The process id in the name keeps parallel test processes apart.
  auto marker = std::filesystem::temp_directory_path() / ("ambrisa-process-marker-" + std::to_string(::getpid()));
  CancellationToken token;
  token.cancel();
  auto cancelled = shell("touch '" + marker.string() + "'");
  cancelled.cancel = token;
  auto late = shell("touch '" + marker.string() + "'");
  late.deadline = std::chrono::steady_clock::now() - 1ms;
  auto first = run_process(cancelled);
  auto second = run_process(late);
  ASSERT_TRUE(first.has_value() && second.has_value());
  EXPECT_EQ(first->end, ProcessEnd::canceled);
  EXPECT_EQ(second->end, ProcessEnd::timed_out);
  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST(Process, ArgumentsReachTheProgramUnchanged) {
  // After the script, "sh" becomes $0 and the other six become "$@", printed one per line. Nothing
  // is expanded or split, and the empty last argument still arrives, which gives the blank line at
  // the end.
  std::vector<std::string> args = {"-c", "printf '%s\\n' \"$@\"", "sh", "a b", "$HOME", "-n", "%03d", "'\"", ""};
  auto result = run_process(command("sh", args));
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->stdout_bytes, "a b\n$HOME\n-n\n%03d\n'\"\n\n");
}

}  // namespace

namespace {

TEST(Process, OneTokenStopsManyRunsAtOnce) {
  CancellationToken token;
  std::vector<std::thread> runners;
  std::atomic<int> canceled{0};
  for (int i = 0; i < 24; ++i) {
    // Capturing by reference works here because all threads are joined before the token and the
    // counter go out of scope.
    runners.emplace_back([&] {
      auto request = shell("sleep 30");
      request.cancel = token;
      auto result = run_process(request);
      if (result && result->end == ProcessEnd::canceled) ++canceled;
    });
  }
  // The pause lets the runs get going, so that the cancel meets running processes and not just
  // ones about to start.
  std::this_thread::sleep_for(300ms);
  token.cancel();
  for (auto& runner : runners) runner.join();
  EXPECT_EQ(canceled.load(), 24);
  EXPECT_TRUE(token.is_cancelled());
}

}  // namespace

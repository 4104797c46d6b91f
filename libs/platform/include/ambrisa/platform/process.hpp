#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace ambrisa::platform {

// A stop signal shared between the code that owns a piece of work and the
// processes that run for it. Copies share one state; any thread may cancel.
// Cancelling is final: the token stays set.
class CancellationToken {
 public:
  CancellationToken();

  void cancel() const;
  bool is_cancelled() const;

  // Calls `callback` once when the token is cancelled (at once, on this
  // thread, when it already is). The callback runs on the cancelling thread
  // and must be short and must not block. Returns an id for unsubscribe().
  std::uint64_t subscribe(std::function<void()> callback) const;
  void unsubscribe(std::uint64_t id) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// What the child reads on its standard input.
enum class StdinMode {
  closed,   // /dev/null
  bytes,    // the request's stdin_bytes, then end of file
  inherit,  // this process's own standard input
};

struct ProcessRequest {
  // The program: a path, or a bare name looked up in PATH.
  std::string program;
  // Arguments after the program name, each passed as one argument (no shell).
  std::vector<std::string> args;
  // Variables removed from the inherited environment, then variables set.
  std::vector<std::string> env_remove;
  std::vector<std::pair<std::string, std::string>> env_set;
  std::optional<std::filesystem::path> working_dir;
  StdinMode stdin_mode = StdinMode::closed;
  std::string stdin_bytes;
  // Only the first bytes up to the cap are kept; the rest is read and dropped.
  std::size_t stdout_cap = 8 * 1024 * 1024;
  std::size_t stderr_cap = 64 * 1024;
  // When set, a run still going at this instant is killed (whole process group).
  std::optional<std::chrono::steady_clock::time_point> deadline;
  // When set, cancelling the token kills the run (whole process group).
  std::optional<CancellationToken> cancel;
  // After the program exited, how long to wait for its pipes to close (a
  // process it left behind may hold them) when no deadline comes first. The
  // process group is killed when this passes.
  std::chrono::milliseconds drain_after_exit{30000};
};

enum class ProcessEnd {
  exited,     // exit_code holds the status
  signaled,   // term_signal holds the signal
  timed_out,  // the deadline (or the drain time after exit) passed; killed
  canceled,   // the token was cancelled; killed
};

struct ProcessResult {
  ProcessEnd end = ProcessEnd::exited;
  int exit_code = -1;   // valid when end == exited (also kept when the drain timed out)
  int term_signal = 0;  // valid when end == signaled
  bool exited_before_stop = false;  // the program itself had exited when the run was stopped
  std::string stdout_bytes;
  std::string stderr_bytes;
  bool stdout_truncated = false;
  bool stderr_truncated = false;
};

struct ProcessError {
  int sys_errno = 0;  // the system error number, 0 when none
  std::string message;
};

// The descriptors a started program is given: each pair {from, to} makes
// this process's descriptor `from` the program's descriptor `to`, in order.
using SpawnDescriptors = std::vector<std::pair<int, int>>;

// Starts the request's program (a path, or a bare name looked up in PATH)
// with its arguments, environment and working folder, in a process group of
// its own, no signal blocked and SIGPIPE, SIGINT, SIGTERM, SIGHUP and SIGCHLD
// handled by default, and returns its process id at once; the caller reaps
// it. Standard input that `descriptors` does not give is /dev/null
// (this process's own with StdinMode::inherit); standard output and error
// that it does not give are this process's own. The caps, deadline, token and
// stdin bytes of the request are not used here.
std::expected<pid_t, ProcessError> spawn_program(const ProcessRequest& request, const SpawnDescriptors& descriptors);

// Runs one program to its end: posix_spawn with an argv vector in a process
// group of its own, both output pipes drained concurrently with their caps,
// standard input fed concurrently. The deadline, the token and the drain time
// kill the whole process group (SIGKILL) and reap the child before returning.
// Blocking; callable from any thread. A deadline already passed or a token
// already set returns timed_out / canceled without starting anything.
// Fails only when the program cannot be started or a system call fails.
std::expected<ProcessResult, ProcessError> run_process(const ProcessRequest& request);

}  // namespace ambrisa::platform

#pragma once

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "ambrisa/platform/process.hpp"
#include "ambrisa/platform/unique_fd.hpp"

namespace ambrisa::platform {

// A program kept running beside this process and talked to through its three
// pipes (a long-lived tool that answers one request after another). Started
// with an argv (no shell) in its own process group, with the request's
// environment and working folder (the caps, deadline and token are not
// used), and killed by the kernel when this process dies, however it dies.
// Dropping it kills the whole process group and reaps the program.
class ChildProcess {
 public:
  static std::expected<ChildProcess, ProcessError> start(const ProcessRequest& request);

  ChildProcess() = default;
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  bool running() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  // Non-blocking read ends of the program's standard output and error.
  int stdout_fd() const { return stdout_.get(); }
  int stderr_fd() const { return stderr_.get(); }
  // Writes all bytes to the program's standard input, waiting for room until
  // the deadline. False when the program closed its end, the deadline passed
  // or a system call failed; a closed pipe never raises SIGPIPE here.
  bool write_stdin(std::string_view bytes, std::chrono::steady_clock::time_point deadline);
  enum class Wait { readable, timed_out, canceled, failed };
  // Waits until standard output or error has bytes or was closed, the
  // deadline (when set) passes or the token (when set) is cancelled.
  Wait wait_output(std::optional<std::chrono::steady_clock::time_point> deadline,
                   const std::optional<CancellationToken>& token);
  // Appends the bytes standard output (error) holds now to `into`. False at
  // end of file or on a read error: the program closed that stream.
  bool read_stdout(std::string& into);
  bool read_stderr(std::string& into);
  // Kills the whole process group (SIGKILL) and reaps the program.
  void kill();

 private:
  pid_t pid_ = 0;
  UniqueFd stdin_, stdout_, stderr_;
};

}  // namespace ambrisa::platform

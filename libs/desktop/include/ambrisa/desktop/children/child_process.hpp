#pragma once

// A long-lived child of the desktop (the server or the worker): started with
// posix_spawn through the child guard, with an explicit environment, in its
// own process group, killed by the kernel when the desktop dies, and killed
// with its group when its handle is dropped.

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ambrisa/platform/unique_fd.hpp"

namespace ambrisa::desktop::children {

struct ChildSpec {
  std::filesystem::path program;
  std::vector<std::string> args;
  // Variables set over the desktop's own environment, in order.
  std::vector<std::pair<std::string, std::string>> env_set;
  // A pipe whose write end the handle keeps: the child sees its standard
  // input close when the handle (or the desktop) goes away.
  bool stdin_pipe = false;
  // Standard output and error: this file, opened for appending; else inherited.
  std::optional<std::filesystem::path> output_file;
  // The child guard program; empty: child_guard_path().
  std::filesystem::path guard;
};

// How a child ended, in the usual text form ("exit status: 1", "signal: 9 (SIGKILL)").
struct ChildExit {
  int raw = 0;  // waitpid status
  std::string text() const;
};

class ChildProcess {
 public:
  ChildProcess() = default;
  ChildProcess(ChildProcess&&) noexcept;
  ChildProcess& operator=(ChildProcess&&) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // Kills the process group and reaps the child.
  ~ChildProcess();

  pid_t pid() const { return pid_; }
  bool running() const { return pid_ > 0 && !exit_; }

  // The exit when the child has ended (reaps it), else none.
  std::optional<ChildExit> try_wait();
  // Waits at most `timeout` for the end.
  std::optional<ChildExit> wait_for(std::chrono::milliseconds timeout);
  // SIGKILL to the whole group, then waits for the child.
  ChildExit kill_and_wait();
  // Closes the write end of the standard-input pipe.
  void close_stdin() { stdin_.reset(); }

 private:
  friend std::expected<ChildProcess, std::string> spawn_child(const ChildSpec&);
  pid_t pid_ = -1;
  std::optional<ChildExit> exit_;
  platform::UniqueFd stdin_;
};

// The child guard program: `halvane-child-guard` beside the running program.
std::filesystem::path child_guard_path();

// Starts the child. The error is the operating system's text (the program
// missing, not executable, or the spawn itself failing).
std::expected<ChildProcess, std::string> spawn_child(const ChildSpec& spec);

}  // namespace ambrisa::desktop::children

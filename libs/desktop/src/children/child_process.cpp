/*
 * Starts a program through a guard executable and owns the resulting process until it has ended
 * and been reaped. spawn_child() sets up the pipes and the log file, then waits on a report pipe
 * to learn whether the start failed before it hands out a ChildProcess. From then on pid_ and
 * exit_ carry the state: exit_ is filled once, by try_wait() or kill_and_wait(), and later calls
 * return it without touching the process again. Signals go to the child's whole process group, so
 * its descendants there end with it.
 */
#include "ambrisa/desktop/children/child_process.hpp"

#include "ambrisa/platform/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

namespace ambrisa::desktop::children {
namespace {

std::string system_text(int error) { return std::strerror(error); }

// Reaps `pid` without blocking; the status when it has ended.
std::optional<int> reap(pid_t pid, bool block) {
  // waitpid returns 0 only under WNOHANG, so a blocking call does not give nullopt. An interrupted
  // wait is repeated.
  int status = 0;
  for (;;) {
    pid_t done = ::waitpid(pid, &status, block ? 0 : WNOHANG);
    if (done == pid) return status;
    if (done == 0) return std::nullopt;
    if (errno == EINTR) continue;
    return 0;  // already reaped elsewhere: count it as ended
  }
}

}  // namespace

std::string ChildExit::text() const {
  if (WIFEXITED(raw)) return "exit status: " + std::to_string(WEXITSTATUS(raw));
  if (WIFSIGNALED(raw)) {
    int signal = WTERMSIG(raw);
    // sigabbrev_np gives the name without its prefix, or null for an unknown number: signal 9
    // becomes "signal: 9 (SIGKILL)".
    const char* name = ::sigabbrev_np(signal);
    return "signal: " + std::to_string(signal) + (name ? " (SIG" + std::string(name) + ")" : std::string());
  }
  return "exit status: unknown";
}

// Setting the source's pid_ to -1 leaves one owner, so the moved-from object has no process to
// signal or reap.
ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), exit_(std::move(other.exit_)), stdin_(std::move(other.stdin_)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    // A child still running here would lose its only owner when pid_ is overwritten, so it is
    // ended first.
    if (running()) kill_and_wait();
    pid_ = std::exchange(other.pid_, -1);
    exit_ = std::move(other.exit_);
    stdin_ = std::move(other.stdin_);
  }
  return *this;
}

ChildProcess::~ChildProcess() {
  if (running()) kill_and_wait();
}

std::optional<ChildExit> ChildProcess::try_wait() {
  // Once reaped, the process id may be given to another process, so a stored exit must stop any
  // further waitpid or kill.
  if (exit_ || pid_ <= 0) return exit_;
  if (auto status = reap(pid_, false)) {
    exit_ = ChildExit{*status};
    // Whatever the child left in its group goes with it.
    ::kill(-pid_, SIGKILL);
  }
  return exit_;
}

// Checks at least once, even with a zero timeout, then polls about every 20 ms. Running out of
// time returns nullopt and leaves the child running.
std::optional<ChildExit> ChildProcess::wait_for(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (auto done = try_wait()) return done;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

ChildExit ChildProcess::kill_and_wait() {
  if (exit_ || pid_ <= 0) return exit_.value_or(ChildExit{});
  ::kill(-pid_, SIGKILL);
  ::kill(pid_, SIGKILL);
  // SIGKILL cannot be caught, so the blocking reap waits only for the kernel to end the child.
  exit_ = ChildExit{reap(pid_, true).value_or(0)};
  stdin_.reset();
  return *exit_;
}

std::filesystem::path child_guard_path() {
  std::error_code error;
  std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
  return self.parent_path() / "halvane-child-guard";
}

std::expected<ChildProcess, std::string> spawn_child(const ChildSpec& spec) {
  const std::filesystem::path guard = spec.guard.empty() ? child_guard_path() : spec.guard;

  // The guard runs first: it learns this process's id and the report
  // descriptor (3), then starts the program itself with its arguments.
  platform::ProcessRequest request;
  request.program = guard.string();
  request.args = {std::to_string(::getpid()), "3", spec.program.string()};
  request.args.insert(request.args.end(), spec.args.begin(), spec.args.end());
  request.env_set = spec.env_set;

  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return std::unexpected(system_text(errno));
  platform::UniqueFd report_read(report[0]), report_write(report[1]);
  platform::UniqueFd stdin_read, stdin_write;
  if (spec.stdin_pipe) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(system_text(errno));
    stdin_read = platform::UniqueFd(fds[0]);
    stdin_write = platform::UniqueFd(fds[1]);
  }
  platform::UniqueFd output;
  if (spec.output_file) {
    // Standard output and standard error share this one descriptor, and appending keeps the text
    // of earlier runs.
    output = platform::UniqueFd(::open(spec.output_file->c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
    if (!output.valid()) return std::unexpected(system_text(errno));
  }

  platform::SpawnDescriptors descriptors;
  if (stdin_read.valid()) descriptors.emplace_back(stdin_read.get(), 0);
  if (output.valid()) {
    descriptors.emplace_back(output.get(), 1);
    descriptors.emplace_back(output.get(), 2);
  }
  descriptors.emplace_back(report_write.get(), 3);
  auto spawned = platform::spawn_program(request, descriptors);
  if (!spawned) return std::unexpected(system_text(spawned.error().sys_errno));

  ChildProcess child;
  child.pid_ = *spawned;
  // The parent's write end must be closed before the read below; while it is open the pipe has no
  // end of file, and a successful start would block here forever.
  report_write.reset();
  stdin_read.reset();
  int exec_error = 0;
  ssize_t got;
  do {
    got = ::read(report_read.get(), &exec_error, sizeof exec_error);
  } while (got < 0 && errno == EINTR);
  // A complete int is the error number of a failed start. End of file without one counts as
  // started.
  if (got == static_cast<ssize_t>(sizeof exec_error)) {
    child.kill_and_wait();
    return std::unexpected(system_text(exec_error));
  }
  child.stdin_ = std::move(stdin_write);
  return child;
}

}  // namespace ambrisa::desktop::children

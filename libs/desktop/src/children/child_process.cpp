#include "ambrisa/desktop/children/child_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

extern char** environ;

namespace ambrisa::desktop::children {
namespace {

std::string system_text(int error) { return std::strerror(error); }

// Reaps `pid` without blocking; the status when it has ended.
std::optional<int> reap(pid_t pid, bool block) {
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
    const char* name = ::sigabbrev_np(signal);
    return "signal: " + std::to_string(signal) + (name ? " (SIG" + std::string(name) + ")" : std::string());
  }
  return "exit status: unknown";
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), exit_(std::move(other.exit_)), stdin_(std::move(other.stdin_)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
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
  if (exit_ || pid_ <= 0) return exit_;
  if (auto status = reap(pid_, false)) {
    exit_ = ChildExit{*status};
    // Whatever the child left in its group goes with it.
    ::kill(-pid_, SIGKILL);
  }
  return exit_;
}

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

  // The environment: the desktop's own, with the child's own variables over it.
  std::vector<std::string> environment;
  for (char** entry = environ; entry && *entry; ++entry) {
    std::string_view text(*entry);
    std::string_view name = text.substr(0, text.find('='));
    bool replaced = false;
    for (const auto& [key, value] : spec.env_set) replaced = replaced || key == name;
    if (!replaced) environment.emplace_back(text);
  }
  for (const auto& [key, value] : spec.env_set) environment.push_back(key + "=" + value);
  std::vector<char*> envp;
  for (std::string& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);

  std::vector<std::string> arguments = {guard.string(), std::to_string(::getpid()), "3", spec.program.string()};
  arguments.insert(arguments.end(), spec.args.begin(), spec.args.end());
  std::vector<char*> argv;
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);

  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return std::unexpected(system_text(errno));
  platform::UniqueFd report_read(report[0]), report_write(report[1]);
  platform::UniqueFd stdin_read, stdin_write;
  if (spec.stdin_pipe) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(system_text(errno));
    stdin_read = platform::UniqueFd(fds[0]);
    stdin_write = platform::UniqueFd(fds[1]);
  } else {
    stdin_read = platform::UniqueFd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  }
  platform::UniqueFd output;
  if (spec.output_file) {
    output = platform::UniqueFd(::open(spec.output_file->c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
    if (!output.valid()) return std::unexpected(system_text(errno));
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, stdin_read.get(), 0);
  if (output.valid()) {
    posix_spawn_file_actions_adddup2(&actions, output.get(), 1);
    posix_spawn_file_actions_adddup2(&actions, output.get(), 2);
  }
  posix_spawn_file_actions_adddup2(&actions, report_write.get(), 3);

  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int signal : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGCHLD}) sigaddset(&defaults, signal);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setpgroup(&attributes, 0);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t pid = -1;
  int spawned = ::posix_spawn(&pid, guard.c_str(), &actions, &attributes, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (spawned != 0) return std::unexpected(system_text(spawned));

  ChildProcess child;
  child.pid_ = pid;
  report_write.reset();
  stdin_read.reset();
  int exec_error = 0;
  ssize_t got;
  do {
    got = ::read(report_read.get(), &exec_error, sizeof exec_error);
  } while (got < 0 && errno == EINTR);
  if (got == static_cast<ssize_t>(sizeof exec_error)) {
    child.kill_and_wait();
    return std::unexpected(system_text(exec_error));
  }
  child.stdin_ = std::move(stdin_write);
  return child;
}

}  // namespace ambrisa::desktop::children

/*
 * Starts the database server as a child process with its own environment, log output and signal
 * state, then polls, waits for or kills it by pid. A successful spawn leaves a child that has to
 * be collected: a poll that returns an exit status, a wait or a kill does that. The pid must not
 * be used afterwards, because the system may give it to another process.
 */
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "cluster/cluster_internal.hpp"
#include "cluster/os_error.hpp"

extern char** environ;

namespace ambrisa::desktop {

namespace {

// The inherited environment with the request's removals and settings applied.
std::vector<std::string> environment_of(const platform::ProcessRequest& request) {
  // The map holds one value per name, so a setting replaces an inherited entry instead of
  // duplicating it. Removals run first, so a name in both lists ends up set.
  std::map<std::string, std::string> variables;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string text = *entry;
    const auto equals = text.find('=');
    if (equals == std::string::npos) continue;
    variables[text.substr(0, equals)] = text.substr(equals + 1);
  }
  for (const auto& name : request.env_remove) variables.erase(name);
  for (const auto& [name, value] : request.env_set) variables[name] = value;
  std::vector<std::string> out;
  out.reserve(variables.size());
  for (const auto& [name, value] : variables) out.push_back(name + "=" + value);
  return out;
}

// Ties destroy to scope exit, so the error return releases the spawn objects too. A copy would
// destroy them twice.
struct SpawnSettings {
  posix_spawn_file_actions_t actions{};
  posix_spawnattr_t attributes{};
  SpawnSettings() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
  }
  ~SpawnSettings() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
  }
  SpawnSettings(const SpawnSettings&) = delete;
  SpawnSettings& operator=(const SpawnSettings&) = delete;
};

}  // namespace

std::expected<pid_t, PrivatePostgresError> spawn_server_process(const platform::ProcessRequest& request, int log_fd) {
  std::vector<std::string> argv_text{request.program};
  argv_text.insert(argv_text.end(), request.args.begin(), request.args.end());
  // These pointers refer into argv_text, which must neither grow nor go away before posix_spawn
  // returns. The same holds for envp and env_text.
  std::vector<char*> argv;
  for (auto& arg : argv_text) argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text = environment_of(request);
  std::vector<char*> envp;
  for (auto& entry : env_text) envp.push_back(entry.data());
  envp.push_back(nullptr);

  SpawnSettings settings;
  posix_spawn_file_actions_adddup2(&settings.actions, log_fd, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&settings.actions, log_fd, STDERR_FILENO);
  if (request.working_dir) posix_spawn_file_actions_addchdir_np(&settings.actions, request.working_dir->c_str());
  sigset_t none;
  sigemptyset(&none);
  sigset_t defaults;
  sigemptyset(&defaults);
  // Ignored signals stay ignored across exec and blocked ones stay blocked, so without this reset
  // the server would start with whatever the desktop had set.
  for (int signal_number : {SIGPIPE, SIGINT, SIGTERM, SIGQUIT, SIGHUP, SIGCHLD}) sigaddset(&defaults, signal_number);
  posix_spawnattr_setsigmask(&settings.attributes, &none);
  posix_spawnattr_setsigdefault(&settings.attributes, &defaults);
  // A process group of its own: a terminal's interrupt meant for the desktop does not reach the server.
  posix_spawnattr_setpgroup(&settings.attributes, 0);
  // The group, mask and default set stored above take effect only through these flags.
  posix_spawnattr_setflags(&settings.attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t pid = 0;
  const int failed = ::posix_spawn(&pid, request.program.c_str(), &settings.actions, &settings.attributes, argv.data(),
                                   envp.data());
  // posix_spawn returns the error number itself, so errno is not consulted.
  if (failed != 0) return std::unexpected(PrivatePostgresError::io(os_error_text(failed)));
  return pid;
}

std::expected<std::optional<runtime::ExitStatus>, PrivatePostgresError> poll_server_process(pid_t pid) {
  int status = 0;
  while (true) {
    const pid_t ended = ::waitpid(pid, &status, WNOHANG);
    // Zero means the child is still running, which is an empty optional and not an error.
    if (ended == 0) return std::optional<runtime::ExitStatus>{};
    if (ended == pid) return std::optional(exit_status_of_wait(status));
    if (errno == EINTR) continue;
    return std::unexpected(PrivatePostgresError::io(os_error_text(errno)));
  }
}

// Waiting after the kill collects the child, which would otherwise stay behind as a zombie.
void kill_server_process(pid_t pid) {
  ::kill(pid, SIGKILL);
  wait_server_process(pid);
}

void wait_server_process(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace ambrisa::desktop

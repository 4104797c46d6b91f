/*
 * Runs child programs in two ways. run_process starts one through spawn_program, feeds its stdin,
 * captures both outputs up to a cap and polls until the child has exited and its pipes are closed,
 * or until a cancel, a deadline or a failure stops it. ChildProcess::start forks on a permanent
 * thread instead and hands back a child whose pipes the caller reads and writes until kill. Both
 * put the child in its own process group, so a kill by negative pid also reaches descendants that
 * stayed in it. A CancellationToken wakes a blocked poll through callbacks that write to an
 * eventfd.
 */
#include "ambrisa/platform/process.hpp"
#include "ambrisa/platform/child_process.hpp"
#include "ambrisa/platform/unique_fd.hpp"
#include "ambrisa/platform/job_timing.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

extern char** environ;

namespace ambrisa::platform {

// ---- cancellation token ----

struct CancellationToken::State {
  // Guards next_id and callbacks. The flag is also set under it, so that subscribe cannot miss a
  // cancel, but is_cancelled reads it without locking.
  std::mutex mutex;
  std::atomic<bool> cancelled{false};
  // Starts at 1 because subscribe returns 0 when it stored nothing.
  std::uint64_t next_id = 1;
  std::map<std::uint64_t, std::function<void()>> callbacks;
};

CancellationToken::CancellationToken() : state_(std::make_shared<State>()) {}

void CancellationToken::cancel() const {
  std::map<std::uint64_t, std::function<void()>> to_call;
  {
    std::lock_guard lock(state_->mutex);
    // The first cancel takes the callbacks; later calls find the flag set and return, so no
    // callback runs twice.
    if (state_->cancelled.exchange(true)) return;
    to_call.swap(state_->callbacks);
  }
  // Called without the lock, so a callback may itself use subscribe or unsubscribe without
  // deadlock. The price is that unsubscribe does not wait for a callback that is already running
  // here.
  for (auto& [id, callback] : to_call) callback();
}

bool CancellationToken::is_cancelled() const { return state_->cancelled.load(); }

std::uint64_t CancellationToken::subscribe(std::function<void()> callback) const {
  {
    std::lock_guard lock(state_->mutex);
    // cancel sets the flag and takes the map under this same lock, so a callback is either stored
    // in time to be taken or sees the flag and runs at once below.
    if (!state_->cancelled.load()) {
      auto id = state_->next_id++;
      state_->callbacks.emplace(id, std::move(callback));
      return id;
    }
  }
  callback();
  // No stored callback has this id, so passing it to unsubscribe does nothing.
  return 0;
}

void CancellationToken::unsubscribe(std::uint64_t id) const {
  std::lock_guard lock(state_->mutex);
  state_->callbacks.erase(id);
}

// ---- process runner ----

namespace {

using Clock = std::chrono::steady_clock;

using Fd = UniqueFd;

ProcessError system_error(const char* what, int err) {
  return ProcessError{err, std::string(what) + ": " + std::strerror(err)};
}

std::expected<std::pair<Fd, Fd>, ProcessError> make_pipe() {
  int fds[2];
  // O_CLOEXEC keeps these ends out of other programs started meanwhile; a stray write end there
  // would hold off end of file.
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(system_error("cannot create a pipe", errno));
  return std::pair{Fd(fds[0]), Fd(fds[1])};
}

// The flag belongs to one end of the pipe, so the child's end stays blocking, as most programs
// expect.
void set_nonblocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

std::string env_key(const char* entry) {
  const char* eq = std::strchr(entry, '=');
  return eq ? std::string(entry, eq) : std::string(entry);
}

// Inherited variables that are removed or set anew are left out first, so a key is not listed
// twice. With A=1 and B=2 inherited, removing A and setting B to 3 gives just B=3. A key both
// removed and set ends up set.
std::vector<std::string> child_environment(const ProcessRequest& request) {
  std::vector<std::string> out;
  for (char** entry = environ; entry && *entry; ++entry) {
    auto key = env_key(*entry);
    bool drop = std::ranges::find(request.env_remove, key) != request.env_remove.end() ||
                std::ranges::any_of(request.env_set, [&](const auto& kv) { return kv.first == key; });
    if (!drop) out.emplace_back(*entry);
  }
  for (const auto& [key, value] : request.env_set) out.push_back(key + "=" + value);
  return out;
}

// The argv and envp arrays of a start: `program` and the request's
// arguments, and the request's environment (child_environment). The arrays
// point into the request, `program` and this object: all must outlive them.
struct ExecVectors {
  // Must be filled before envp, which points into these strings; nothing may be added afterwards,
  // as a reallocation could leave those pointers dangling.
  std::vector<std::string> environment;
  std::vector<char*> argv;
  std::vector<char*> envp;
  ExecVectors(const ProcessRequest& request, const std::string& program) : environment(child_environment(request)) {
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& arg : request.args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    for (auto& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
  }
  ExecVectors(const ExecVectors&) = delete;
  ExecVectors& operator=(const ExecVectors&) = delete;
};

// One output pipe and where its bytes go. The buffer and the flag belong to the ProcessResult,
// which must outlive this.
struct Capture {
  Fd fd;
  std::string* buffer;
  std::size_t cap;
  bool* truncated;
};

// Reads what is available; returns false at end of file or on a hard error.
bool drain_some(Capture& capture) {
  char chunk[8192];
  for (;;) {
    ssize_t n = ::read(capture.fd.get(), chunk, sizeof chunk);
    if (n > 0) {
      // With a cap of 100, 90 bytes stored and 20 read, room is 10: ten bytes are kept and the
      // output is marked truncated. Reading goes on past the cap, as a child facing a full pipe
      // would block. The inner min keeps the subtraction from wrapping.
      auto room = capture.cap - std::min(capture.cap, capture.buffer->size());
      auto keep = std::min<std::size_t>(room, static_cast<std::size_t>(n));
      capture.buffer->append(chunk, keep);
      if (keep < static_cast<std::size_t>(n)) *capture.truncated = true;
      continue;
    }
    if (n == 0) return false;
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK;
  }
}

// Writes stdin bytes without letting a closed pipe raise SIGPIPE.
bool feed_some(int fd, const std::string& bytes, std::size_t& offset) {
  sigset_t pipe_set, old_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  // Blocks the signal for this thread alone, leaving the handling in the rest of the process
  // untouched.
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);
  bool keep = true;
  while (offset < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + offset, std::min<std::size_t>(bytes.size() - offset, 65536));
    if (n > 0) {
      offset += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    if (n < 0 && errno == EPIPE) {
      // A write to a pipe without a reader leaves SIGPIPE pending; restoring the mask would then
      // deliver it, which by default ends the process.
      timespec zero{0, 0};
      sigtimedwait(&pipe_set, nullptr, &zero);  // consume the pending SIGPIPE
    }
    keep = false;
    break;
  }
  pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
  // True means that bytes remain and the pipe is full, so poll and call again. False means all is
  // written or the pipe failed; comparing the offset with the size tells which.
  return keep && offset < bytes.size();
}

int decode_status(int status, ProcessResult& result) {
  if (WIFEXITED(status)) {
    result.end = ProcessEnd::exited;
    result.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.end = ProcessEnd::signaled;
    result.term_signal = WTERMSIG(status);
  }
  return status;
}

void reap(pid_t pid, int* status_out) {
  int status = 0;
  // Only an interrupted wait is repeated; any other failure leaves the status at 0.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (status_out) *status_out = status;
}

struct SpawnAttrs {
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  SpawnAttrs() {
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_init(&actions);
  }
  ~SpawnAttrs() {
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
  }
  SpawnAttrs(const SpawnAttrs&) = delete;
  SpawnAttrs& operator=(const SpawnAttrs&) = delete;
};

}  // namespace

std::expected<pid_t, ProcessError> spawn_program(const ProcessRequest& request, const SpawnDescriptors& descriptors) {
  SpawnAttrs spawn;
  // Group 0 means a new group whose id is the child's pid, which the kills by -pid depend on.
  posix_spawnattr_setpgroup(&spawn.attr, 0);
  sigset_t empty_mask, default_set;
  sigemptyset(&empty_mask);
  sigemptyset(&default_set);
  // Blocked and ignored signals survive exec, so without this reset the program would inherit
  // whatever this process has set.
  for (int signal : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGCHLD}) sigaddset(&default_set, signal);
  posix_spawnattr_setsigmask(&spawn.attr, &empty_mask);
  posix_spawnattr_setsigdefault(&spawn.attr, &default_set);
  posix_spawnattr_setflags(&spawn.attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  // Without a descriptor for stdin the child reads /dev/null, unless it asked to inherit, so it
  // cannot take input meant for this process.
  const bool stdin_given = std::ranges::any_of(descriptors, [](const auto& pair) { return pair.second == 0; });
  if (!stdin_given && request.stdin_mode != StdinMode::inherit) {
    posix_spawn_file_actions_addopen(&spawn.actions, 0, "/dev/null", O_RDONLY, 0);
  }
  // File actions run in the order added, before exec. The dup2 copies lose O_CLOEXEC and stay open
  // in the program, and a relative program path with a slash is looked up after the change of
  // folder.
  for (const auto& [from, to] : descriptors) posix_spawn_file_actions_adddup2(&spawn.actions, from, to);
  std::string working_dir;
  if (request.working_dir) {
    working_dir = request.working_dir->string();
    posix_spawn_file_actions_addchdir_np(&spawn.actions, working_dir.c_str());
  }

  ExecVectors exec(request, request.program);
  auto& argv = exec.argv;
  auto& envp = exec.envp;

  pid_t pid = 0;
  bool search = request.program.find('/') == std::string::npos;
  int rc = search ? ::posix_spawnp(&pid, request.program.c_str(), &spawn.actions, &spawn.attr, argv.data(), envp.data())
                  : ::posix_spawn(&pid, request.program.c_str(), &spawn.actions, &spawn.attr, argv.data(), envp.data());
  // posix_spawn returns the error number itself rather than through errno.
  if (rc != 0) {
    return std::unexpected(ProcessError{rc, "cannot start " + request.program + ": " + std::strerror(rc)});
  }
  return pid;
}


// A cancel or deadline that has already struck gives a normal result without starting anything. An
// error is returned only when the program could not be started or watched; a failing program is
// still a result.
std::expected<ProcessResult, ProcessError> run_process(const ProcessRequest& request) {
  const PhaseScope timed(JobPhase::tool);
  ProcessResult result;
  if (request.cancel && request.cancel->is_cancelled()) {
    result.end = ProcessEnd::canceled;
    return result;
  }
  if (request.deadline && Clock::now() >= *request.deadline) {
    result.end = ProcessEnd::timed_out;
    return result;
  }
  if (request.program.empty()) return std::unexpected(ProcessError{ENOENT, "no program given"});

  auto out_pipe = make_pipe();
  if (!out_pipe) return std::unexpected(out_pipe.error());
  auto err_pipe = make_pipe();
  if (!err_pipe) return std::unexpected(err_pipe.error());
  std::optional<std::pair<Fd, Fd>> in_pipe;
  if (request.stdin_mode == StdinMode::bytes) {
    auto made = make_pipe();
    if (!made) return std::unexpected(made.error());
    in_pipe = std::move(*made);
  }
  // Shared with the token's callback: a cancel() running on another thread
  // may still call it after this run unsubscribed, so the descriptor must
  // outlive both.
  auto wake_holder = std::make_shared<Fd>(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake_holder->valid()) return std::unexpected(system_error("cannot create an event descriptor", errno));
  const Fd& wake = *wake_holder;

  SpawnDescriptors descriptors;
  if (in_pipe) descriptors.emplace_back(in_pipe->first.get(), 0);
  descriptors.emplace_back(out_pipe->second.get(), 1);
  descriptors.emplace_back(err_pipe->second.get(), 2);
  auto spawned = spawn_program(request, descriptors);
  if (!spawned) return std::unexpected(spawned.error());
  pid_t pid = *spawned;
  // The child holds its own ends now.
  out_pipe->second.reset();
  // End of file arrives once every write end is closed, so a copy kept here would hold the loop
  // open until a limit strikes.
  err_pipe->second.reset();
  Fd stdin_fd;
  if (in_pipe) {
    in_pipe->first.reset();
    stdin_fd = std::move(in_pipe->second);
    set_nonblocking(stdin_fd.get());
    // With nothing to send, closing at once gives the child end of file.
    if (request.stdin_bytes.empty()) stdin_fd.reset();
  }

  // The child has not been reaped yet, so its pid cannot have passed to another process.
  Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (!pidfd.valid()) {
    int err = errno;
    ::kill(-pid, SIGKILL);
    reap(pid, nullptr);
    return std::unexpected(system_error("cannot watch the child process", err));
  }

  std::uint64_t subscription = 0;
  if (request.cancel) {
    // A cancel that came since the check at the top runs this at once, and the first poll has the
    // event waiting.
    subscription = request.cancel->subscribe([wake_holder] {
      std::uint64_t one = 1;
      [[maybe_unused]] auto n = ::write(wake_holder->get(), &one, sizeof one);
    });
  }

  Capture captures[2] = {{std::move(out_pipe->first), &result.stdout_bytes, request.stdout_cap, &result.stdout_truncated},
                         {std::move(err_pipe->first), &result.stderr_bytes, request.stderr_cap, &result.stderr_truncated}};
  for (auto& capture : captures) set_nonblocking(capture.fd.get());
  result.stdout_bytes.reserve(std::min<std::size_t>(request.stdout_cap, 8192));

  std::size_t stdin_offset = 0;
  bool child_running = true;
  std::optional<Clock::time_point> drain_until;
  std::optional<ProcessEnd> stop;
  std::optional<ProcessError> failure;

  auto kill_group = [&] { ::kill(-pid, SIGKILL); };

  // Runs until the child is reaped and both outputs are at end of file. Either can come first: a
  // child may close its outputs early, and a descendant may hold them open after the child is
  // gone.
  for (;;) {
    bool pipes_open = captures[0].fd.valid() || captures[1].fd.valid();
    if (!child_running && !pipes_open) break;
    if (request.cancel && request.cancel->is_cancelled()) {
      stop = ProcessEnd::canceled;
      break;
    }
    auto now = Clock::now();
    std::optional<Clock::time_point> limit = request.deadline;
    bool drain_limit = false;
    // The earlier limit wins. With 10 seconds left to the deadline and a drain time of 2 seconds,
    // a descendant holding the pipes delays the return by 2 seconds at most.
    if (drain_until && (!limit || *drain_until < *limit)) {
      limit = drain_until;
      drain_limit = true;
    }
    if (limit && now >= *limit) {
      // Running out of drain time is reported the same way as a missed deadline;
      // exited_before_stop tells the caller that the program itself had finished.
      stop = ProcessEnd::timed_out;
      (void)drain_limit;
      break;
    }
    int timeout_ms = -1;
    if (limit) {
      // Rounded up, so that 0.4 ms left waits 1 ms instead of spinning on a zero timeout. The cap
      // keeps the value within int; a longer wait just goes round the loop again.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*limit - now).count();
      timeout_ms = static_cast<int>(std::min<long long>(left, 1 << 30));
    }

    // Room for two outputs, stdin, the pidfd and the wake descriptor. Closed ones are left out, so
    // positions shift each round and an index of -1 marks one that was not polled.
    pollfd fds[5];
    int count = 0;
    int capture_index[2] = {-1, -1};
    for (int i = 0; i < 2; ++i) {
      if (captures[i].fd.valid()) {
        capture_index[i] = count;
        fds[count++] = pollfd{captures[i].fd.get(), POLLIN, 0};
      }
    }
    int stdin_index = -1, pid_index = -1;
    if (stdin_fd.valid()) {
      stdin_index = count;
      fds[count++] = pollfd{stdin_fd.get(), POLLOUT, 0};
    }
    if (child_running) {
      pid_index = count;
      fds[count++] = pollfd{pidfd.get(), POLLIN, 0};
    }
    int wake_index = count;
    fds[count++] = pollfd{wake.get(), POLLIN, 0};

    int ready = ::poll(fds, static_cast<nfds_t>(count), timeout_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      failure = system_error("cannot wait for the child process", errno);
      break;
    }
    for (int i = 0; i < 2; ++i) {
      // Any event counts, not just POLLIN: a hangup without data must also lead to the read that
      // finds end of file, or poll would return at once forever.
      if (capture_index[i] >= 0 && fds[capture_index[i]].revents != 0) {
        if (!drain_some(captures[i])) captures[i].fd.reset();
      }
    }
    if (stdin_index >= 0 && fds[stdin_index].revents != 0) {
      if (!feed_some(stdin_fd.get(), request.stdin_bytes, stdin_offset)) stdin_fd.reset();
    }
    if (pid_index >= 0 && fds[pid_index].revents != 0) {
      int status = 0;
      // A readable pidfd means the child has ended, so this wait does not block.
      reap(pid, &status);
      decode_status(status, result);
      child_running = false;
      result.exited_before_stop = true;
      stdin_fd.reset();
      // Output still in the pipes, or written by descendants, is collected for this long.
      drain_until = Clock::now() + request.drain_after_exit;
    }
    if (fds[wake_index].revents != 0) {
      std::uint64_t value;
      // Resets the counter so the next poll can sleep; the cancel itself is seen at the top of the
      // loop.
      [[maybe_unused]] auto n = ::read(wake.get(), &value, sizeof value);
    }
  }

  if (request.cancel) request.cancel->unsubscribe(subscription);
  if (stop || failure) {
    // Kill the whole group: the program and anything it started that still
    // holds our pipes. Reap the program when it is still ours to reap.
    kill_group();
    if (child_running) {
      int status = 0;
      reap(pid, &status);
    }
  }
  if (failure) return std::unexpected(*failure);
  // Replaces the end set by decode_status, while an exit code or signal already recorded stays.
  if (stop) result.end = *stop;
  return result;
}

// ---- long-lived child ----

namespace {

// The program's path: as given when it holds a "/", else the first
// executable of that name in PATH.
std::optional<std::string> resolve_program(const std::string& program) {
  if (program.find('/') != std::string::npos) return program;
  const char* path = std::getenv("PATH");
  std::string_view folders = path ? path : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    auto colon = folders.find(':');
    // An empty PATH entry stands for the current folder: "/bin::/usr/bin" tries "./tool" second.
    std::string folder(folders.substr(0, colon));
    std::string candidate = (folder.empty() ? std::string(".") : folder) + "/" + program;
    struct stat info {};
    if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    if (colon == std::string_view::npos) return std::nullopt;
    folders.remove_prefix(colon + 1);
  }
}

// One thread that lives as long as the process and forks the long-lived
// children. A child asks to be killed when its parent dies
// (PR_SET_PDEATHSIG), and the kernel sends that when the forking thread
// ends, so the fork must come from a thread that ends only with the process.
// Without this a program killed outright would leave its helpers running.
class Forker {
 public:
  Forker() {
    std::thread([this] {
      for (;;) {
        std::function<void()> task;
        {
          std::unique_lock lock(mutex_);
          ready_.wait(lock, [&] { return !tasks_.empty(); });
          task = std::move(tasks_.front());
          tasks_.pop_front();
        }
        task();
      }
    }).detach();
  }
  // Hands a task to the thread and blocks until it has run, which is why the references captured
  // below stay valid. Tasks run one at a time in order, so calling this from inside a task would
  // wait forever.
  void run(std::function<void()> task) {
    std::promise<void> done;
    auto finished = done.get_future();
    {
      std::lock_guard lock(mutex_);
      tasks_.emplace_back([&] {
        task();
        done.set_value();
      });
    }
    ready_.notify_one();
    finished.wait();
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> tasks_;
};

Forker& forker() {
  // Never destroyed: its thread runs until the process ends.
  static Forker* instance = new Forker;
  return *instance;
}

}  // namespace

// A failure after the fork, such as in chdir or exec, is not returned from here: the child exits
// with 127 and the caller sees its output pipes close.
std::expected<ChildProcess, ProcessError> ChildProcess::start(const ProcessRequest& request) {
  if (request.program.empty()) return std::unexpected(ProcessError{ENOENT, "no program given"});
  auto program = resolve_program(request.program);
  if (!program) return std::unexpected(ProcessError{ENOENT, "cannot start " + request.program + ": " + std::strerror(ENOENT)});
  auto in_pipe = make_pipe();
  if (!in_pipe) return std::unexpected(in_pipe.error());
  auto out_pipe = make_pipe();
  if (!out_pipe) return std::unexpected(out_pipe.error());
  auto err_pipe = make_pipe();
  if (!err_pipe) return std::unexpected(err_pipe.error());

  // Everything the child needs is made before the fork: after it, the child
  // only makes system calls until exec.
  ExecVectors exec(request, *program);
  auto& argv = exec.argv;
  auto& envp = exec.envp;
  std::string working_dir = request.working_dir ? request.working_dir->string() : std::string();
  const int fds[3] = {in_pipe->first.get(), out_pipe->second.get(), err_pipe->second.get()};
  const pid_t parent = ::getpid();

  pid_t pid = -1;
  int fork_errno = 0;
  // The lambda runs on the forking thread, but run returns only after it is done, so pid and
  // fork_errno can be read here without a lock.
  forker().run([&] {
    pid = ::fork();
    if (pid == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      // If the parent died before prctl took effect, the signal would not come; a changed parent
      // pid reveals that.
      if (::getppid() != parent) ::_exit(127);
      ::setpgid(0, 0);
      for (int target = 0; target < 3; ++target) {
        if (::dup2(fds[target], target) < 0) ::_exit(127);
      }
      if (!working_dir.empty() && ::chdir(working_dir.c_str()) != 0) ::_exit(127);
      struct sigaction default_action {};
      default_action.sa_handler = SIG_DFL;
      ::sigaction(SIGPIPE, &default_action, nullptr);
      sigset_t empty;
      sigemptyset(&empty);
      ::sigprocmask(SIG_SETMASK, &empty, nullptr);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    // errno is per thread, so it must be copied on the thread that forked.
    if (pid < 0) fork_errno = errno;
  });
  if (pid < 0) return std::unexpected(system_error("cannot start a child process", fork_errno));
  // Also set from here, so that the group exists before the first kill.
  ::setpgid(pid, pid);
  ChildProcess child;
  child.pid_ = pid;
  child.stdin_ = std::move(in_pipe->second);
  child.stdout_ = std::move(out_pipe->first);
  child.stderr_ = std::move(err_pipe->first);
  set_nonblocking(child.stdin_.get());
  set_nonblocking(child.stdout_.get());
  set_nonblocking(child.stderr_.get());
  return child;
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, 0)),
      stdin_(std::move(other.stdin_)),
      stdout_(std::move(other.stdout_)),
      stderr_(std::move(other.stderr_)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    // The child held so far is killed and reaped before its pid is overwritten.
    kill();
    pid_ = std::exchange(other.pid_, 0);
    stdin_ = std::move(other.stdin_);
    stdout_ = std::move(other.stdout_);
    stderr_ = std::move(other.stderr_);
  }
  return *this;
}

ChildProcess::~ChildProcess() { kill(); }

// Waits while the pipe is full, until the deadline. After false, part of the bytes may already
// have reached the child. The deadline is looked at only when the pipe is full, so a late call
// still writes what fits.
bool ChildProcess::write_stdin(std::string_view bytes, Clock::time_point deadline) {
  if (!stdin_.valid()) return false;
  const std::string text(bytes);
  std::size_t offset = 0;
  while (offset < text.size()) {
    // false: everything written, or the pipe is broken; true: the pipe is full.
    if (!feed_some(stdin_.get(), text, offset)) return offset >= text.size();
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd fd{stdin_.get(), POLLOUT, 0};
    int ready = ::poll(&fd, 1, static_cast<int>(std::min<long long>(left, 1 << 30)));
    if (ready < 0 && errno != EINTR) return false;
    if (ready > 0 && (fd.revents & (POLLERR | POLLHUP)) != 0) return false;
  }
  return true;
}

namespace {

// Appends what the descriptor holds now; false at end of file or on an error.
bool read_available(int fd, std::string& into) {
  if (fd < 0) return false;
  char chunk[8192];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n > 0) {
      into.append(chunk, static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0) return false;
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK;
  }
}

}  // namespace

// Does not wait. True with nothing appended means no data for now; false means end of file or an
// error.
bool ChildProcess::read_stdout(std::string& into) { return read_available(stdout_.get(), into); }
bool ChildProcess::read_stderr(std::string& into) { return read_available(stderr_.get(), into); }

// Reads nothing itself. Readable also covers a closed pipe, so the caller must read to tell data
// from end of file.
ChildProcess::Wait ChildProcess::wait_output(std::optional<Clock::time_point> deadline,
                                             const std::optional<CancellationToken>& token) {
  if (token && token->is_cancelled()) return Wait::canceled;
  auto wake_holder = std::make_shared<Fd>(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake_holder->valid()) return Wait::failed;
  std::uint64_t subscription = 0;
  if (token) {
    subscription = token->subscribe([wake_holder] {
      std::uint64_t one = 1;
      [[maybe_unused]] auto n = ::write(wake_holder->get(), &one, sizeof one);
    });
  }
  // Stays as the answer when poll fails for a reason other than a signal.
  Wait outcome = Wait::failed;
  for (;;) {
    // Tested before each poll: a cancel only writes to the wake descriptor, and this check turns
    // that into the outcome.
    if (token && token->is_cancelled()) {
      outcome = Wait::canceled;
      break;
    }
    int timeout_ms = -1;
    if (deadline) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
      if (left <= 0) {
        outcome = Wait::timed_out;
        break;
      }
      timeout_ms = static_cast<int>(std::min<long long>(left, 1 << 30));
    }
    pollfd fds[3] = {{stdout_.get(), POLLIN, 0}, {stderr_.get(), POLLIN, 0}, {wake_holder->get(), POLLIN, 0}};
    int ready = ::poll(fds, 3, timeout_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents != 0 || fds[1].revents != 0) {
      outcome = Wait::readable;
      break;
    }
  }
  if (token) token->unsubscribe(subscription);
  return outcome;
}

void ChildProcess::kill() {
  stdin_.reset();
  stdout_.reset();
  stderr_.reset();
  // Zero means no child. Without the test, a kill of -0 would signal this process's own group.
  if (pid_ > 0) {
    ::kill(-pid_, SIGKILL);
    // Waits for the killed child so that no zombie remains; clearing the pid then makes a second
    // call harmless.
    reap(pid_, nullptr);
    pid_ = 0;
  }
}

}  // namespace ambrisa::platform

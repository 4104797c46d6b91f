/*
 * Starts real /bin/sh children through spawn_child and checks what the handle and the kernel do
 * with them: environment, output file, exit text, open descriptors, and who dies when a handle is
 * dropped or the parent is killed. shell() builds the spec the tests start from, and the helpers
 * below it watch process ids from outside. The last test puts a WorkerSupervisor over a real
 * script and restarts it. The tests depend on real time, so they poll with a deadline and do not
 * expect a state at once.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "ambrisa/desktop/children/child_process.hpp"
#include "ambrisa/desktop/children/worker_supervisor.hpp"

namespace ambrisa::desktop::children {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// mkdtemp replaces the XXXXXX inside the string's own buffer, so the pattern has to be a mutable
// local. The tests declare the folder before the child handle, so it is removed after the handle
// is gone.
struct TempFolder {
  fs::path path;
  TempFolder() {
    std::string pattern = (fs::temp_directory_path() / "ambrisa-child-XXXXXX").string();
    path = ::mkdtemp(pattern.data());
  }
  ~TempFolder() { fs::remove_all(path); }
};

ChildSpec shell(std::string script) {
  ChildSpec spec;
  spec.program = "/bin/sh";
  spec.args = {"-c", std::move(script)};
  spec.guard = AMBRISA_CHILD_GUARD;
  return spec;
}

// A file that does not exist yet reads as empty text. The loop that waits for the grandchild's pid
// relies on this.
std::string read_file(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Signal 0 delivers nothing and only asks whether the pid can be signalled. A process that has
// ended but is not yet reaped still counts as alive.
bool alive(pid_t pid) { return ::kill(pid, 0) == 0; }

bool gone_within(pid_t pid, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (!alive(pid)) return true;
    std::this_thread::sleep_for(20ms);
  }
  // One more look after the deadline, so an end during the last sleep still counts.
  return !alive(pid);
}

TEST(ChildProcess, ExplicitEnvironmentOutputFileAndExitText) {
  TempFolder temp;
  ChildSpec spec = shell("echo \"$AMBRISA_SPACE_ID|$HOME\"; echo err >&2; exit 3");
  spec.env_set = {{"AMBRISA_SPACE_ID", "space-1"}, {"HOME", "/nowhere"}};
  spec.output_file = temp.path / "child.log";
  // The temporary stream closes at the end of this statement, so the line is on disk before the
  // child starts. Finding it first in the final text shows that the child appends and does not
  // truncate.
  std::ofstream(*spec.output_file) << "earlier run\n";
  auto child = spawn_child(spec);
  ASSERT_TRUE(child) << child.error();
  auto ended = child->wait_for(10s);
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->text(), "exit status: 3");
  EXPECT_EQ(read_file(*spec.output_file), "earlier run\nspace-1|/nowhere\nerr\n");
}

TEST(ChildProcess, MissingProgramIsASpawnFailure) {
  ChildSpec spec = shell("");
  spec.program = "/nonexistent/tessit";
  auto child = spawn_child(spec);
  ASSERT_FALSE(child);
  EXPECT_EQ(child.error(), "No such file or directory");
}

TEST(ChildProcess, StdinClosesWithTheHandleAndOnlyThree) {
  // The child reads its standard input to the end, then reports which
  // descriptors it holds: nothing of the desktop's leaks into it.
  TempFolder temp;
  int leaked = ::open("/dev/null", O_RDONLY);  // not close-on-exec on purpose
  ChildSpec spec = shell("cat >/dev/null; ls /proc/self/fd > " + (temp.path / "fds").string());
  spec.stdin_pipe = true;
  auto child = spawn_child(spec);
  ASSERT_TRUE(child) << child.error();
  // cat ends only at end of file, so no result after 300 ms means the pipe is still held open.
  // Without this check a child with no pipe at all would pass.
  EXPECT_FALSE(child->wait_for(300ms));
  child->close_stdin();
  auto ended = child->wait_for(10s);
  ::close(leaked);
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->text(), "exit status: 0");
  // 0, 1, 2 and the descriptor ls opens to read the folder.
  std::string fds = read_file(temp.path / "fds");
  EXPECT_EQ(fds, "0\n1\n2\n3\n");
}

TEST(ChildProcess, DroppingTheHandleKillsTheWholeGroup) {
  TempFolder temp;
  fs::path pid_file = temp.path / "grandchild";
  // The shell writes the pid of its background sleep and then waits, so both processes are alive
  // when the handle goes.
  ChildSpec spec = shell("sleep 300 & echo $! > " + pid_file.string() + "; wait");
  pid_t child_pid = 0;
  {
    auto child = spawn_child(spec);
    ASSERT_TRUE(child) << child.error();
    child_pid = child->pid();
    // Waits up to 200 times 10 ms, about 2 s. The pid must be in the file before the handle is
    // dropped, since std::stoi throws on empty text.
    for (int i = 0; i < 200 && read_file(pid_file).empty(); ++i) std::this_thread::sleep_for(10ms);
  }
  pid_t grandchild = std::stoi(read_file(pid_file));
  // The child gets no grace time: it must be killed and reaped by the time the handle is gone, or
  // signal 0 would still find it. The grandchild is not this process's to reap, so it gets 5 s.
  EXPECT_FALSE(alive(child_pid));
  EXPECT_TRUE(gone_within(grandchild, 5s));
}

TEST(ChildProcess, ChildrenDieWithAKilledDesktop) {
  // A stand-in desktop starts a long child and is then killed with SIGKILL:
  // the kernel must end the child too.
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  pid_t desktop = ::fork();
  if (desktop == 0) {
    ::close(pipe_fds[0]);
    auto child = spawn_child(shell("exec sleep 300"));
    // A failed start travels through the pipe as -1, which the ASSERT_GT in the test process
    // catches.
    pid_t pid = child ? child->pid() : -1;
    (void)!::write(pipe_fds[1], &pid, sizeof pid);
    ::pause();
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  pid_t child = -1;
  ASSERT_EQ(::read(pipe_fds[0], &child, sizeof child), static_cast<ssize_t>(sizeof child));
  ::close(pipe_fds[0]);
  ASSERT_GT(child, 0);
  EXPECT_TRUE(alive(child));
  ::kill(desktop, SIGKILL);
  ::waitpid(desktop, nullptr, 0);
  EXPECT_TRUE(gone_within(child, 5s));
}

TEST(ChildProcess, SignalledExitText) {
  // $$ is the shell's own pid, so the shell ends by the signal and has no exit code to report.
  auto child = spawn_child(shell("kill -TERM $$"));
  ASSERT_TRUE(child);
  auto ended = child->wait_for(10s);
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->text(), "signal: 15 (SIGTERM)");
}

TEST(WorkerSupervisor, RealWorkerIsRestartedAndKilledWithTheSupervisor) {
  TempFolder temp;
  // A worker that writes its pid and lives until killed.
  fs::path script = temp.path / "tessit";
  std::ofstream(script) << "#!/bin/sh\necho $$ >> " << (temp.path / "pids").string() << "\nexec sleep 300\n";
  fs::permissions(script, fs::perms::owner_all);
  WorkerConfiguration configuration;
  configuration.executable = script;
  // Run the guard of the build; the real world looks beside the program.
  struct GuardedWorld : SupervisorWorld {
    std::unique_ptr<SupervisorWorld> real = process_world();
    std::chrono::steady_clock::time_point now() override { return real->now(); }
    void sleep(std::chrono::seconds d, const std::stop_token& s) override { real->sleep(d, s); }
    // The command is const, so the guard is set on a copy. The other calls go to the real world
    // unchanged.
    std::expected<std::unique_ptr<WatchedWorker>, std::string> start(const ChildSpec& command) override {
      ChildSpec spec = command;
      spec.guard = AMBRISA_CHILD_GUARD;
      return real->start(spec);
    }
    std::optional<std::string> watch(WatchedWorker& w, RestartSignal& r, const std::stop_token& s) override {
      return real->watch(w, r, s);
    }
  };
  SupervisorShares shares{std::make_shared<Guarded<WorkerConfiguration>>(configuration),
                          std::make_shared<Guarded<WorkerStatus>>(), std::make_shared<RestartSignal>(),
                          std::make_shared<Guarded<ChildEnvironment>>()};
  auto supervisor = std::make_unique<WorkerSupervisor>(shares, std::make_unique<GuardedWorld>());
  // Polls for up to 500 times 10 ms, about 5 s. State and pid must both be there in one copy of
  // the status, so a pid is not taken from a worker that is not running.
  auto running_pid = [&]() -> std::optional<std::uint32_t> {
    for (int i = 0; i < 500; ++i) {
      auto status = shares.status->copy();
      if (status && status->state == "running" && status->pid) return status->pid;
      std::this_thread::sleep_for(10ms);
    }
    return std::nullopt;
  };
  auto first = running_pid();
  ASSERT_TRUE(first);
  shares.restart->notify();
  std::optional<std::uint32_t> second;
  // Just after the signal the status can still show the first worker, so the loop goes on until a
  // different pid appears.
  for (int i = 0; i < 600 && (!second || *second == *first); ++i) {
    second = running_pid();
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(second);
  EXPECT_NE(*second, *first);
  WorkerStatus status = *shares.status->copy();
  EXPECT_EQ(status.restarts, 1u);
  EXPECT_TRUE(gone_within(static_cast<pid_t>(*first), 5s));
  EXPECT_TRUE(supervisor->stop(2000ms));
  EXPECT_TRUE(gone_within(static_cast<pid_t>(*second), 5s));
}

}  // namespace
}  // namespace ambrisa::desktop::children

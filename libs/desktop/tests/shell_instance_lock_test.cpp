/*
 * Checks the lock that lets one desktop instance run for each folder. Acquiring gives one of three
 * outcomes: the lock, busy after the wait has run out, or a failure with a message. Contention is
 * tested against a forked child, which holds the lock until the parent closes a pipe. The other
 * tests cover creating the folder and file, refusing a symlink and leaving existing content
 * untouched.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "ambrisa/desktop/shell/instance_lock.hpp"

namespace ambrisa::desktop::shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct TempFolder {
  fs::path path;
  TempFolder() {
    // mkdtemp replaces the X characters in place, so it needs a writable string and not a literal.
    std::string pattern = (fs::temp_directory_path() / "ambrisa-lock-XXXXXX").string();
    path = ::mkdtemp(pattern.data());
  }
  ~TempFolder() { fs::remove_all(path); }
};

// Holds the lock in a child process (a separate open file) until the pipe closes.
pid_t hold_in_child(const fs::path& folder, int release_fd, int write_end) {
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(write_end);
    // A wait, not a single try: the parent's probes hold the lock for moments.
    auto outcome = acquire_instance_lock(folder, 3000ms);
    // The read ends when every write end of the pipe is closed. That is why the child closed its
    // own copy above; otherwise the parent's close would never wake it. _exit then skips
    // destructors, so the lock is released by the end of the process.
    char byte;
    (void)!::read(release_fd, &byte, 1);
    ::_exit(std::holds_alternative<InstanceLock>(outcome) ? 0 : 1);
  }
  return pid;
}

TEST(InstanceLock, FirstStartCreatesFolderAndFile) {
  TempFolder temp;
  fs::path folder = temp.path / "a" / "b";
  auto outcome = acquire_instance_lock(folder, 3000ms);
  ASSERT_TRUE(std::holds_alternative<InstanceLock>(outcome));
  EXPECT_TRUE(fs::is_regular_file(folder / "desktop-instance.lock"));
  // Taking the lock writes nothing into the file.
  EXPECT_EQ(fs::file_size(folder / "desktop-instance.lock"), 0u);
}

TEST(InstanceLock, SecondOwnerIsBusyUntilTheFirstEnds) {
  TempFolder temp;
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  // The child needs time to start, so the loop below probes until the lock is refused, for about
  // 200 pauses of 10 ms. A probe that succeeds holds a temporary lock, released before the pause,
  // so the child can get in.
  pid_t holder = hold_in_child(temp.path, pipe_fds[0], pipe_fds[1]);
  // Wait until the child holds it.
  for (int i = 0; i < 200 && std::holds_alternative<InstanceLock>(acquire_instance_lock(temp.path, 0ms)); ++i) {
    ::usleep(10000);
  }
  auto started = std::chrono::steady_clock::now();
  auto busy = acquire_instance_lock(temp.path, 300ms);
  EXPECT_TRUE(std::holds_alternative<InstanceLockBusy>(busy));
  // Busy may be reported only after the full wait, not at the first refusal.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);

  // The first owner goes away during the wait: the lock is taken then.
  std::thread release([&] {
    // The release falls inside the 3000 ms wait that starts meanwhile on the main thread, so that
    // call has to notice it while waiting.
    std::this_thread::sleep_for(200ms);
    ::close(pipe_fds[1]);
  });
  auto taken = acquire_instance_lock(temp.path, 3000ms);
  release.join();
  EXPECT_TRUE(std::holds_alternative<InstanceLock>(taken));
  int status = 0;
  ::waitpid(holder, &status, 0);
  // Status 0 means that the child really held the lock, so the busy result above was not caused by
  // something else.
  EXPECT_EQ(WEXITSTATUS(status), 0);
  ::close(pipe_fds[0]);
}

TEST(InstanceLock, RefusalsAndKeptContent) {
  TempFolder temp;
  // The link points to nothing. Opening through it with creation would make the target, so its
  // absence below shows that the link was not followed.
  fs::create_symlink(temp.path / "missing-target", temp.path / "desktop-instance.lock");
  auto link = acquire_instance_lock(temp.path, 0ms);
  ASSERT_TRUE(std::holds_alternative<InstanceLockFailed>(link));
  EXPECT_EQ(std::get<InstanceLockFailed>(link).message, "desktop instance lock must not be a symlink");
  EXPECT_FALSE(fs::exists(temp.path / "missing-target"));

  fs::remove(temp.path / "desktop-instance.lock");
  // Existing content must survive, so the file may not be truncated when it is opened for locking.
  std::ofstream(temp.path / "desktop-instance.lock") << "kept";
  ASSERT_TRUE(std::holds_alternative<InstanceLock>(acquire_instance_lock(temp.path, 0ms)));
  std::ifstream in(temp.path / "desktop-instance.lock");
  std::string content;
  in >> content;
  EXPECT_EQ(content, "kept");

  if (::geteuid() != 0) {  // root opens read-only files all the same
    // Read permission alone is not enough to take the lock, and the system's own error text
    // becomes the message.
    fs::permissions(temp.path / "desktop-instance.lock", fs::perms::owner_read);
    auto unopenable = acquire_instance_lock(temp.path, 0ms);
    ASSERT_TRUE(std::holds_alternative<InstanceLockFailed>(unopenable));
    EXPECT_EQ(std::get<InstanceLockFailed>(unopenable).message, "Permission denied");
  }
}

}  // namespace
}  // namespace ambrisa::desktop::shell

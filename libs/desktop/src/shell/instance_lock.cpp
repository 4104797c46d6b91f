/*
 * Lets one desktop process at a time hold a folder, by means of an exclusive flock on a file in
 * it. The caller gets the lock, a busy answer after the waiting time, or a failure with its
 * message. The lock lasts as long as the descriptor moved into InstanceLock stays open; a file
 * left behind by an ended process does not hold it.
 */
#include "ambrisa/desktop/shell/instance_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <thread>

namespace ambrisa::desktop::shell {

InstanceLockOutcome acquire_instance_lock(const std::filesystem::path& folder, std::chrono::milliseconds wait) {
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error) return InstanceLockFailed{error.message()};
  const std::filesystem::path path = folder / "desktop-instance.lock";

  struct stat link_stat {};
  if (::lstat(path.c_str(), &link_stat) == 0 && S_ISLNK(link_stat.st_mode))
    return InstanceLockFailed{"desktop instance lock must not be a symlink"};

  // O_NOFOLLOW also refuses a link that appeared since the check above.
  platform::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644));
  if (!fd.valid()) {
    if (errno == ELOOP) return InstanceLockFailed{"desktop instance lock must not be a symlink"};
    return InstanceLockFailed{std::strerror(errno)};
  }

  // The deadline is tested after an attempt, so a wait of zero still tries once.
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) return InstanceLock{std::move(fd)};
    // A lock held elsewhere and an interrupting signal both lead to another try; other errors end
    // the wait at once.
    if (errno != EWOULDBLOCK && errno != EINTR) return InstanceLockFailed{std::strerror(errno)};
    if (std::chrono::steady_clock::now() >= deadline) return InstanceLockBusy{};
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace ambrisa::desktop::shell

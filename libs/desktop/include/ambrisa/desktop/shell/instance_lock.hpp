#pragma once

// One desktop per user: an exclusive lock on `desktop-instance.lock` in the
// application data folder, held until the process ends.

#include <chrono>
#include <filesystem>
#include <string>
#include <variant>

#include "ambrisa/platform/unique_fd.hpp"

namespace ambrisa::desktop::shell {

// The held lock; closing its descriptor (at process end) releases it.
struct InstanceLock {
  platform::UniqueFd fd;
};

struct InstanceLockBusy {};

struct InstanceLockFailed {
  std::string message;
};

using InstanceLockOutcome = std::variant<InstanceLock, InstanceLockBusy, InstanceLockFailed>;

// Creates `folder`, refuses a symbolic link in place of the lock file, opens
// it (O_CLOEXEC | O_NOFOLLOW, created when missing, never truncated) and tries
// an exclusive lock every 50 ms until `wait` has passed.
InstanceLockOutcome acquire_instance_lock(const std::filesystem::path& folder, std::chrono::milliseconds wait);

inline constexpr const char* kAlreadyRunningLine = "Ambrisa is already running; second catalog owner refused\n";

}  // namespace ambrisa::desktop::shell

#pragma once

// A value behind its own lock that is marked broken when a holder fails while
// holding it: the value may then be half-updated, so every later user is
// refused (and releases the lock at once) instead of reading it.

#include <expected>
#include <mutex>
#include <type_traits>
#include <utility>

namespace ambrisa::desktop {

struct BrokenLock {};

template <class T>
class Guarded {
 public:
  Guarded() = default;
  explicit Guarded(T value) : value_(std::move(value)) {}

  // Runs fn(value) under the lock. A broken lock answers BrokenLock without
  // calling fn. When fn throws, the lock is marked broken and the exception
  // goes on to the caller.
  template <class F>
  auto with(F&& fn) -> std::expected<std::invoke_result_t<F, T&>, BrokenLock> {
    std::lock_guard lock(mutex_);
    if (broken_) return std::unexpected(BrokenLock{});
    try {
      if constexpr (std::is_void_v<std::invoke_result_t<F, T&>>) {
        fn(value_);
        return {};
      } else {
        return fn(value_);
      }
    } catch (...) {
      broken_ = true;
      throw;
    }
  }

  // A copy of the value, or BrokenLock.
  std::expected<T, BrokenLock> copy() {
    return with([](T& value) { return value; });
  }

  void mark_broken() {
    std::lock_guard lock(mutex_);
    broken_ = true;
  }

 private:
  std::mutex mutex_;
  T value_{};
  bool broken_ = false;
};

}  // namespace ambrisa::desktop

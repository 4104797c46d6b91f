#pragma once

// A mutex that remembers when a holder left abnormally (by an exception while
// holding it); every later caller then gets an error naming the lock.
#include <chrono>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

namespace ambrisa::ml {

class PoisonableMutex {
 public:
  class Guard {
   public:
    explicit Guard(PoisonableMutex& owner)
        : owner_(&owner), lock_(owner.mutex_), exceptions_(std::uncaught_exceptions()) {}
    Guard(PoisonableMutex& owner, std::try_to_lock_t)
        : owner_(&owner), lock_(owner.mutex_, std::try_to_lock), exceptions_(std::uncaught_exceptions()) {}
    bool owns_lock() const { return lock_.owns_lock(); }
    Guard(Guard&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)), lock_(std::move(other.lock_)), exceptions_(other.exceptions_) {}
    Guard& operator=(Guard&&) = delete;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() {
      if (owner_ != nullptr && std::uncaught_exceptions() > exceptions_) owner_->poisoned_ = true;
    }

   private:
    PoisonableMutex* owner_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_;
  };

  // The held lock, or nothing when the lock is poisoned (released again).
  [[nodiscard]] std::optional<Guard> lock() {
    std::optional<Guard> guard;
    guard.emplace(*this);
    if (poisoned_) guard.reset();
    return guard;
  }

  // Without waiting: the held lock when it was free (empty again when it is
  // poisoned, with `poisoned` set), nothing when another thread holds it.
  [[nodiscard]] std::optional<Guard> try_lock(bool& poisoned) {
    poisoned = false;
    std::optional<Guard> guard;
    guard.emplace(*this, std::try_to_lock);
    if (!guard->owns_lock()) {
      guard.reset();
      return guard;
    }
    if (poisoned_) {
      poisoned = true;
      guard.reset();
    }
    return guard;
  }

  // Tries every 3 ms until the lock is free: nothing when `stop()` turns true
  // first, or when the lock is poisoned (with `poisoned` set).
  template <class Stop>
  [[nodiscard]] std::optional<Guard> poll_lock(Stop&& stop, bool& poisoned) {
    for (;;) {
      poisoned = false;
      if (stop()) return std::nullopt;
      std::optional<Guard> guard = try_lock(poisoned);
      if (poisoned || guard) return guard;
      std::this_thread::sleep_for(std::chrono::milliseconds(3));
    }
  }

  [[nodiscard]] bool poisoned() const { return poisoned_; }

 private:
  std::mutex mutex_;
  bool poisoned_ = false;
};

}  // namespace ambrisa::ml

#pragma once

#include <atomic>
#include <memory>

namespace ambrisa::render {

// A shared cancellation flag: copies share the flag; cancel() is idempotent.
class CancelToken {
 public:
  CancelToken() : flag_(std::make_shared<std::atomic<bool>>(false)) {}
  void cancel() const { flag_->store(true, std::memory_order_relaxed); }
  bool is_cancelled() const { return flag_->load(std::memory_order_relaxed); }
  // The shared flag, for engines that watch a flag of their own kind.
  std::shared_ptr<const std::atomic<bool>> flag() const { return flag_; }

 private:
  std::shared_ptr<std::atomic<bool>> flag_;
};

// An optional token: null means the caller cannot cancel.
inline bool cancelled(const CancelToken* token) { return token != nullptr && token->is_cancelled(); }

}  // namespace ambrisa::render

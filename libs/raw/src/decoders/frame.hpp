#pragma once
// The row-parallel frame: pieces of one output run on the data-parallel pool;
// the first error recorded fails the whole decode and stops new pieces.
#include <atomic>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>

#include <tbb/parallel_for.h>

#include "ambrisa/raw/error.hpp"

namespace ambrisa::raw {

class FirstError {
 public:
  bool failed() const { return failed_.load(std::memory_order_acquire); }
  void record(RawDecodeError error) {
    std::lock_guard lock(mutex_);
    if (!error_) {
      error_ = std::move(error);
      failed_.store(true, std::memory_order_release);
    }
  }
  RawResult<void> result() {
    if (error_) return std::unexpected(std::move(*error_));
    return {};
  }

 private:
  std::atomic<bool> failed_{false};
  std::mutex mutex_;
  std::optional<RawDecodeError> error_;
};

// Runs piece(i) for i in [0, count) in parallel; stops taking pieces after the
// first failure.
inline RawResult<void> run_pieces(std::size_t count, const std::function<RawResult<void>(std::size_t)>& piece) {
  FirstError first;
  tbb::parallel_for(std::size_t{0}, count, [&](std::size_t i) {
    if (first.failed()) return;
    if (auto r = piece(i); !r) first.record(std::move(r.error()));
  });
  return first.result();
}

}  // namespace ambrisa::raw

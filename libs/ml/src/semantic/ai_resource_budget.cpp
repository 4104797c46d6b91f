/*
 * Keeps count of CPU and GPU bytes against two fixed limits and hands out permits that give their
 * share back when released or destroyed. The budget and its permits share one mutex-guarded state
 * block through a shared pointer, so a permit may outlive the budget. A caller that cannot be
 * served sleeps until the generation counter moves, then tries again. The counts are bookkeeping
 * only; no memory is allocated for the request.
 */
#include "ambrisa/ml/ai_resource_budget.hpp"

#include <condition_variable>
#include <mutex>

namespace ambrisa::ml {

struct AiResourceBudget::Shared {
  std::mutex mutex;
  std::condition_variable changed;
  std::uint64_t cpu_in_use = 0;
  std::uint64_t gpu_in_use = 0;
  // Bumped by every release and every cancellation, so a waiter never misses one.
  std::uint64_t generation = 0;
};

AiResourceBudget::AiResourceBudget(std::uint64_t cpu_limit, std::uint64_t gpu_limit)
    : shared_(std::make_shared<Shared>()), cpu_limit_(cpu_limit), gpu_limit_(gpu_limit) {}

// Reserves both amounts or neither, and never waits. Unsigned sums wrap on overflow, so a total
// smaller than its starting value marks a request too large to count.
std::optional<AiResourcePermit> AiResourceBudget::try_acquire_shared_quota(std::uint64_t cpu_bytes,
                                                                           std::uint64_t gpu_bytes) const {
  std::lock_guard lock(shared_->mutex);
  const std::uint64_t cpu_total = shared_->cpu_in_use + cpu_bytes;
  const std::uint64_t gpu_total = shared_->gpu_in_use + gpu_bytes;
  const bool overflow = cpu_total < shared_->cpu_in_use || gpu_total < shared_->gpu_in_use;
  if (overflow || cpu_total > cpu_limit_ || gpu_total > gpu_limit_) return std::nullopt;
  shared_->cpu_in_use = cpu_total;
  shared_->gpu_in_use = gpu_total;
  return AiResourcePermit(shared_, {cpu_bytes, gpu_bytes});
}

std::expected<AiResourcePermit, MlError> AiResourceBudget::acquire(const AiResourceRequest& request,
                                                                   const platform::CancellationToken& cancel) const {
  if (request.cpu_bytes == 0 && request.gpu_bytes == 0) {
    return std::unexpected(MlError::fixed(MlErrorKind::ResourceRequestEmpty));
  }
  // Such a request could not fit even with nothing in use, so waiting would never end. Asking for
  // exactly the limit is allowed.
  if (request.cpu_bytes > cpu_limit_ || request.gpu_bytes > gpu_limit_) {
    return std::unexpected(MlError::fixed(MlErrorKind::ResourceBudgetExceeded));
  }
  // A cancellation wakes this waiter like a release does.
  std::weak_ptr<Shared> weak = shared_;
  // The weak pointer keeps the subscription from prolonging the life of the state. The bump
  // happens under the mutex, so it cannot slip in between a waiter's check and its sleep.
  const auto subscription = cancel.subscribe([weak] {
    if (auto shared = weak.lock()) {
      {
        std::lock_guard lock(shared->mutex);
        ++shared->generation;
      }
      shared->changed.notify_all();
    }
  });
  // Drops the subscription on every way out of the loop.
  struct Unsubscribe {
    const platform::CancellationToken& token;
    std::uint64_t id;
    ~Unsubscribe() { token.unsubscribe(id); }
  } unsubscribe{cancel, subscription};

  while (true) {
    // Tested before each attempt, so a cancelled caller gets the error even when quota has come
    // free.
    if (cancel.is_cancelled()) return std::unexpected(MlError::fixed(MlErrorKind::ResourceCancelled));
    std::uint64_t seen = 0;
    {
      std::lock_guard lock(shared_->mutex);
      // Must be read before the attempt. If a release lands after the attempt fails but before the
      // wait, the generation already differs from this value and the wait returns at once. The
      // lock ends here because the attempt takes the same mutex.
      seen = shared_->generation;
    }
    if (auto permit = try_acquire_shared_quota(request.cpu_bytes, request.gpu_bytes)) return std::move(*permit);
    std::unique_lock lock(shared_->mutex);
    shared_->changed.wait(lock, [&] { return shared_->generation != seen; });
  }
}

AiResourceRequest AiResourceBudget::in_use() const {
  std::lock_guard lock(shared_->mutex);
  return {shared_->cpu_in_use, shared_->gpu_in_use};
}

AiResourcePermit::AiResourcePermit(std::shared_ptr<AiResourceBudget::Shared> shared, AiResourceRequest reserved)
    : shared_(std::move(shared)), reserved_(reserved) {}

AiResourcePermit::AiResourcePermit(AiResourcePermit&& other) noexcept
    : shared_(std::move(other.shared_)), reserved_(other.reserved_) {
  other.shared_.reset();
}

AiResourcePermit& AiResourcePermit::operator=(AiResourcePermit&& other) noexcept {
  if (this != &other) {
    // Gives back the current reservation before taking over the other one; otherwise its bytes
    // would stay counted.
    release();
    shared_ = std::move(other.shared_);
    reserved_ = other.reserved_;
    other.shared_.reset();
  }
  return *this;
}

AiResourcePermit::~AiResourcePermit() { release(); }

void AiResourcePermit::release() {
  // An empty pointer marks a permit that was moved from or already released, so releasing twice
  // subtracts once.
  if (!shared_) return;
  {
    std::lock_guard lock(shared_->mutex);
    shared_->cpu_in_use = shared_->cpu_in_use >= reserved_.cpu_bytes ? shared_->cpu_in_use - reserved_.cpu_bytes : 0;
    shared_->gpu_in_use = shared_->gpu_in_use >= reserved_.gpu_bytes ? shared_->gpu_in_use - reserved_.gpu_bytes : 0;
    ++shared_->generation;
  }
  // Wakes every waiter, since they may want different amounts and the freed bytes may suit only
  // some of them.
  shared_->changed.notify_all();
  shared_.reset();
}

}  // namespace ambrisa::ml

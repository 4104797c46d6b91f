#pragma once

// The admission gate of model runs: a run reserves CPU and GPU memory from
// one shared budget and starts only while all live reservations fit its
// limits. Those that do not fit wait, without polling, until a permit is
// dropped or their cancellation signal fires.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>

#include "ambrisa/ml/error.hpp"
#include "ambrisa/platform/process.hpp"

namespace ambrisa::ml {

struct AiResourceRequest {
  std::uint64_t cpu_bytes = 0;
  std::uint64_t gpu_bytes = 0;
};

// The desktop's shared limits and the reservation of one run.
inline constexpr std::uint64_t kDefaultAiCpuBudget = std::uint64_t{1} << 30;
inline constexpr AiResourceRequest kDefaultAiRunRequest{std::uint64_t{256} << 20, 0};

class AiResourcePermit;

// Cheap to copy; copies share their usage.
class AiResourceBudget {
 public:
  AiResourceBudget(std::uint64_t cpu_limit, std::uint64_t gpu_limit);

  // A permit when the request fits now; never waits (beyond the usage lock).
  [[nodiscard]] std::optional<AiResourcePermit> try_acquire_shared_quota(std::uint64_t cpu_bytes,
                                                                         std::uint64_t gpu_bytes) const;
  // Waits until the request fits. Fails at once for an empty request ("AI
  // resource request must reserve CPU or GPU memory") or one larger than a
  // limit on its own ("... exceeds the configured CPU/GPU budget"), and when
  // the signal is (or becomes) cancelled ("AI resource acquisition was cancelled").
  [[nodiscard]] std::expected<AiResourcePermit, MlError> acquire(const AiResourceRequest& request,
                                                                 const platform::CancellationToken& cancel) const;

  // Bytes reserved right now.
  [[nodiscard]] AiResourceRequest in_use() const;
  [[nodiscard]] std::uint64_t cpu_limit() const { return cpu_limit_; }
  [[nodiscard]] std::uint64_t gpu_limit() const { return gpu_limit_; }

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
  std::uint64_t cpu_limit_;
  std::uint64_t gpu_limit_;
};

// One admitted run's reservation; dropping it gives the bytes back and wakes
// every waiter. Move-only.
class AiResourcePermit {
 public:
  AiResourcePermit(AiResourcePermit&& other) noexcept;
  AiResourcePermit& operator=(AiResourcePermit&& other) noexcept;
  AiResourcePermit(const AiResourcePermit&) = delete;
  AiResourcePermit& operator=(const AiResourcePermit&) = delete;
  ~AiResourcePermit();

  [[nodiscard]] AiResourceRequest reserved() const { return reserved_; }

 private:
  friend class AiResourceBudget;
  AiResourcePermit(std::shared_ptr<AiResourceBudget::Shared> shared, AiResourceRequest reserved);
  void release();

  std::shared_ptr<AiResourceBudget::Shared> shared_;
  AiResourceRequest reserved_;
};

}  // namespace ambrisa::ml

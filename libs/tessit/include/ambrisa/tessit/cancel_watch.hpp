#pragma once

#include "ambrisa/db/pool.hpp"
#include "ambrisa/platform/process.hpp"
#include "ambrisa/platform/uuid.hpp"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace ambrisa::tessit {

// Watches one running job for cancellation: reads its state every 50 ms and
// raises the signal once the row reads `canceled`. Query failures and a
// missing row are not errors; the watch just asks again. Destroying the
// watch stops it at once (no further query).
class CancelWatch {
 public:
  CancelWatch(db::Pool pool, platform::Uuid job_id,
              std::chrono::milliseconds period = std::chrono::milliseconds(50));
  ~CancelWatch();
  CancelWatch(const CancelWatch&) = delete;
  CancelWatch& operator=(const CancelWatch&) = delete;

  // The job's cancellation signal; it can also be handed to outside processes.
  const platform::CancellationToken& signal() const { return signal_; }

 private:
  platform::CancellationToken signal_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool aborted_ = false;
  std::thread task_;
};

}  // namespace ambrisa::tessit

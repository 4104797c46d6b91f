/*
 * A background thread polls the job's state once per period and cancels signal_ when it finds the
 * job canceled; the destructor sets aborted_, wakes the thread and joins it.
 */
#include "ambrisa/tessit/cancel_watch.hpp"

#include "ambrisa/db/jobs.hpp"

namespace ambrisa::tessit {

CancelWatch::CancelWatch(db::Pool pool, platform::Uuid job_id, std::chrono::milliseconds period) {
  task_ = std::thread([this, pool = std::move(pool), job_id, period] {
    std::unique_lock lock(mutex_);
    while (!aborted_) {
      // The lock is dropped during the query so the destructor can set aborted_ meanwhile.
      lock.unlock();
      bool canceled = false;
      if (auto conn = pool.acquire()) {
        auto state = db::fetch_job_state(**conn, job_id);
        canceled = state && *state == db::JobState::Canceled;
      }
      lock.lock();
      if (canceled) {
        if (!aborted_) signal_.cancel();
        return;
      }
      wake_.wait_for(lock, period, [this] { return aborted_; });
    }
  });
}

CancelWatch::~CancelWatch() {
  {
    std::lock_guard lock(mutex_);
    aborted_ = true;
  }
  wake_.notify_all();
  task_.join();
}

}  // namespace ambrisa::tessit

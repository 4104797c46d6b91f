#include "ambrisa/tessit/cancel_watch.hpp"

namespace ambrisa::tessit {

CancelWatch::CancelWatch(db::Pool pool, platform::Uuid job_id, std::chrono::milliseconds period) {
  task_ = std::thread([this, pool = std::move(pool), job_id, period] {
    std::unique_lock lock(mutex_);
    while (!aborted_) {
      lock.unlock();
      bool canceled = false;
      if (auto conn = pool.acquire()) {
        if (auto row = (*conn)->query_optional("SELECT state FROM jobs WHERE job_id = $1", {job_id}); row && *row) {
          auto state = (*row)->get<std::string>("state");
          canceled = state && *state == "canceled";
        }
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

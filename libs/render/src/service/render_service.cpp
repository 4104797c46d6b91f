/*
 * Runs renders one at a time on a dedicated thread fed by a bounded queue. Submitting checks the
 * options, cancels the caller's previous request of the same kind, waits for room in the queue and
 * then blocks until the render thread fulfils the job's promise. The render thread takes jobs in
 * order and answers superseded or cancelled ones without rendering them. Submitters and render
 * thread share the job queue under its mutex, while the table of newest tokens has a separate
 * mutex used by submitters. Destroying the shared state closes the queue and joins the thread.
 */
#include "ambrisa/render/render_service.hpp"

#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <utility>

#include "ambrisa/platform/thread.hpp"

namespace ambrisa::render {

namespace {

constexpr std::size_t render_thread_stack_bytes = 16u << 20;

// Requests of one caller and one kind replace each other; exports never do.
struct SupersessionKey {
  platform::Uuid caller;
  RapidRenderKind kind;
  // The defaulted ordering lets the key index the std::map in Shared and also supplies the
  // equality used by has_newer_job.
  friend auto operator<=>(const SupersessionKey&, const SupersessionKey&) = default;
};

bool supersedable(RapidRenderKind kind) { return kind != RapidRenderKind::Export; }

struct RenderJob {
  editing::ZevirEditDocument document;
  RapidPreviewOptions options;
  CancelToken cancel;
  RapidRenderKind kind;
  // Fulfilled once by run_worker. If the job is destroyed before that, the waiting submitter gets
  // a future_error instead of hanging.
  std::promise<RapidRenderResult> reply;

  SupersessionKey key() const { return {options.caller_id, kind}; }
};

// The bounded queue the submitters and the render thread share.
struct JobQueue {
  explicit JobQueue(std::size_t capacity) : capacity(capacity) {}
  const std::size_t capacity;
  // Guards jobs and closed; both condition variables wait on it.
  std::mutex mutex;
  std::condition_variable job_ready;
  std::condition_variable room_ready;
  std::deque<RenderJob> jobs;
  bool closed = false;
};

// True when a queued job makes `job` pointless: the same caller asked again
// for the same kind of render.
bool has_newer_job(const JobQueue& queue, const RenderJob& job) {
  if (!supersedable(job.kind)) return false;
  // The job under test has already been popped, so it cannot match itself, and whatever is still
  // queued was pushed after it.
  for (const auto& queued : queue.jobs) {
    if (queued.key() == job.key()) return true;
  }
  return false;
}

// A render that throws (out of memory on a huge image, say) fails alone; the
// render thread lives on for the next request.
RapidRenderResult render_guarded(RapidRenderer& renderer, RenderJob& job) {
  try {
    return renderer.render_document(std::move(job.document), job.options, job.cancel);
  } catch (const std::bad_alloc&) {
    return std::unexpected(RapidError::preview("the render ran out of memory"));
  } catch (const std::exception& error) {
    return std::unexpected(RapidError::preview(error.what()));
  }
}

void run_worker(const std::shared_ptr<JobQueue>& queue, std::unique_ptr<RapidRenderer> renderer) {
  for (;;) {
    std::unique_lock lock(queue->mutex);
    // Closing the queue also wakes the thread, but it leaves only once jobs is empty, so work
    // accepted before the close is still answered.
    queue->job_ready.wait(lock, [&] { return queue->closed || !queue->jobs.empty(); });
    if (queue->jobs.empty()) return;  // closed and drained
    RenderJob job = std::move(queue->jobs.front());
    queue->jobs.pop_front();
    queue->room_ready.notify_one();
    bool superseded = has_newer_job(*queue, job);
    // Released before rendering so that submitters can add jobs while a long render runs.
    lock.unlock();

    // Tested before plain cancellation because a newer submit has normally cancelled this token
    // too; the other order would report cancelled instead of superseded.
    if (superseded) {
      job.cancel.cancel();
      job.reply.set_value(std::unexpected(RapidError{RapidErrorKind::PreviewSuperseded, {}}));
      continue;
    }
    if (job.cancel.is_cancelled()) {
      job.reply.set_value(std::unexpected(RapidError::cancelled()));
      continue;
    }
    job.reply.set_value(render_guarded(*renderer, job));
  }
}

}  // namespace

struct RapidWorker::Shared {
  std::shared_ptr<JobQueue> queue;
  std::mutex slot_mutex;
  std::map<SupersessionKey, CancelToken> latest;  // the newest token per caller and kind
  platform::NativeThread thread;

  // Sets closed under the mutex so that no waiter misses it between testing its condition and
  // going to sleep. Both sides are then woken, and the join waits for the queued jobs to finish.
  ~Shared() {
    {
      std::lock_guard lock(queue->mutex);
      queue->closed = true;
    }
    queue->job_ready.notify_all();
    queue->room_ready.notify_all();
    if (thread.joinable()) thread.join();
  }
};

const char* quality_name(ZevirPreviewQuality quality) {
  switch (quality) {
    case ZevirPreviewQuality::Interactive: return "Interactive";
    case ZevirPreviewQuality::Refined: return "Refined";
    case ZevirPreviewQuality::Full: return "Full";
  }
  return "Interactive";
}

bool preview_options_are_valid(const RapidPreviewOptions& options) {
  constexpr std::uint32_t max_side = 16384;
  if (options.width < 1 || options.width > max_side || options.height < 1 || options.height > max_side) return false;
  // Both sides may pass the limit above and still fail here: 10000x10000 is just allowed,
  // 16384x16384 is not. The product is formed in 64 bits so it cannot wrap.
  if (std::uint64_t{options.width} * options.height > 100'000'000) return false;
  if (options.quality == ZevirPreviewQuality::Interactive && (options.width > 2048 || options.height > 2048)) {
    return false;
  }
  if (options.roi) {
    constexpr std::uint64_t u32_max = 0xFFFF'FFFFu;
    const auto& roi = *options.roi;
    if (roi.width == 0 || roi.height == 0) return false;
    // Adding in 64 bits keeps a region near the 32-bit limit from wrapping and passing. The region
    // is not compared with the output size here.
    if (std::uint64_t{roi.x} + roi.width > u32_max || std::uint64_t{roi.y} + roi.height > u32_max) return false;
  }
  return true;
}

std::expected<RapidWorker, RapidError> start_rapid_worker(std::size_t capacity,
                                                          std::unique_ptr<RapidRenderer> renderer) {
  if (capacity == 0) return std::unexpected(RapidError{RapidErrorKind::InvalidWorkerCapacity, {}});
  auto shared = std::make_shared<RapidWorker::Shared>();
  shared->queue = std::make_shared<JobQueue>(capacity);
  auto thread = platform::NativeThread::spawn(
      "ambrisa-render", render_thread_stack_bytes,
      [queue = shared->queue, owned = std::make_shared<std::unique_ptr<RapidRenderer>>(std::move(renderer))] {
        run_worker(queue, std::move(*owned));
      });
  if (!thread) return std::unexpected(RapidError{RapidErrorKind::WorkerRuntimeUnavailable, {}});
  shared->thread = std::move(*thread);
  return RapidWorker(std::move(shared));
}

RapidRenderResult submit_rapid_render(const RapidWorker& worker, editing::ZevirEditDocument document,
                                      RapidPreviewOptions options, CancelToken cancel, RapidRenderKind kind) {
  if (!preview_options_are_valid(options)) {
    return std::unexpected(RapidError{RapidErrorKind::InvalidPreviewRequest, {}});
  }
  auto& shared = *worker.shared();
  if (supersedable(kind)) {
    std::lock_guard lock(shared.slot_mutex);
    SupersessionKey key{options.caller_id, kind};
    // Cancelling here reaches a render that is already running, which the queue check in
    // run_worker cannot do.
    if (auto found = shared.latest.find(key); found != shared.latest.end()) found->second.cancel();
    shared.latest.insert_or_assign(key, cancel);
  }

  std::promise<RapidRenderResult> reply;
  std::future<RapidRenderResult> answer = reply.get_future();
  {
    auto& queue = *shared.queue;
    std::unique_lock lock(queue.mutex);
    // A full queue makes the submitter wait rather than fail; closing the queue ends the wait with
    // an error.
    queue.room_ready.wait(lock, [&] { return queue.closed || queue.jobs.size() < queue.capacity; });
    if (queue.closed) return std::unexpected(RapidError{RapidErrorKind::WorkerQueueClosed, {}});
    queue.jobs.push_back(RenderJob{std::move(document), std::move(options), std::move(cancel), kind, std::move(reply)});
    queue.job_ready.notify_one();
  }
  try {
    return answer.get();
  } catch (const std::future_error&) {
    return std::unexpected(RapidError{RapidErrorKind::WorkerResponseDropped, {}});
  }
}

}  // namespace ambrisa::render

/*
 * Keeps one worker child process running. A detached thread starts it, watches it until it exits,
 * a restart is asked for or a stop is requested, and after an exit or restart pauses and starts it
 * again. The loop in run_worker_supervisor reaches processes, the clock and sleeping through
 * SupervisorWorld, which ProcessWorld implements with real processes. Control comes in from other
 * threads by two ways: a RestartSignal ends the current worker, and the stop source in the shared
 * state ends the loop.
 */
#include "ambrisa/desktop/children/worker_supervisor.hpp"

#include <algorithm>

namespace ambrisa::desktop::children {

using namespace std::chrono_literals;

namespace {

constexpr std::chrono::seconds kLongestBackoff = 30s;

bool has(const std::vector<std::string>& capabilities, std::string_view name) {
  return std::find(capabilities.begin(), capabilities.end(), name) != capabilities.end();
}

}  // namespace

std::vector<std::pair<std::string, std::string>> child_environment_variables(const ChildEnvironment& environment) {
  std::vector<std::pair<std::string, std::string>> out;
  if (environment.onnx_execution_provider)
    out.emplace_back("AMBRISA_ONNX_EXECUTION_PROVIDER", *environment.onnx_execution_provider);
  return out;
}

ChildSpec worker_command(const WorkerConfiguration& c, const ChildEnvironment& environment) {
  ChildSpec spec;
  spec.program = c.executable;
  spec.args = {"--watch"};
  spec.env_set = {
      {"AMBRISA_DATABASE_URL", c.database_url},
      {"AMBRISA_CACHE_ROOT", c.cache_root.string()},
      {"AMBRISA_RUNTIME_ROOT", c.runtime_root.string()},
      {"AMBRISA_CREDENTIALS_FILE", c.credentials_file.string()},
      {"AMBRISA_SPACE_ID", c.space_id.to_string()},
      {"AMBRISA_ANALYSIS_ENABLE", has(c.capabilities, "ai") ? "1" : "0"},
      {"AMBRISA_VIDEO_MOMENTS_ENABLE", has(c.capabilities, "video") ? "1" : "0"},
      {"AMBRISA_PET_ANALYSIS_ENABLE", has(c.capabilities, "pets") ? "1" : "0"},
      {"AMBRISA_THUMBNAIL_GRID_SIZE", std::to_string(c.grid_thumbnail_size)},
      {"AMBRISA_THUMBNAIL_PREVIEW_SIZE", std::to_string(c.preview_thumbnail_size)},
  };
  if (c.thumbnail_cache_limit)
    spec.env_set.emplace_back("AMBRISA_THUMBNAIL_CACHE_LIMIT_BYTES", std::to_string(*c.thumbnail_cache_limit));
  for (auto& variable : child_environment_variables(environment)) spec.env_set.push_back(std::move(variable));
  return spec;
}

void RestartSignal::notify() {
  {
    std::lock_guard lock(mutex_);
    // The permit is a flag, not a count: several notifications before the next take cause one
    // restart, and one sent while nobody waits is kept for the next take.
    permit_ = true;
  }
  changed_.notify_all();
}

bool RestartSignal::take(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // The predicate is tested before waiting, so a permit set earlier is taken at once, and a
  // spurious wake-up does not count as one.
  if (!changed_.wait_for(lock, timeout, [&] { return permit_; })) return false;
  permit_ = false;
  return true;
}

std::chrono::seconds backoff_after_failed_start(std::chrono::seconds current) {
  // Starting from 1 s the pauses grow 2, 4, 8, 16 and then 30 s, since 32 is cut to the longest.
  return std::min(current * 2, kLongestBackoff);
}

std::chrono::seconds backoff_after_end(std::chrono::seconds current, std::chrono::seconds ran) {
  // A run of at least 30 s counts as healthy and resets the pause. With a current pause of 4 s, a
  // run of 29 s gives 8 s and a run of 30 s gives 1 s.
  if (ran >= kLongestBackoff) return 1s;
  return std::min(current * 2, kLongestBackoff);
}

void run_worker_supervisor(SupervisorShares shares, SupervisorWorld& world, const std::stop_token& stop) {
  std::chrono::seconds backoff = 1s;
  auto record = [&](std::string reason) {
    (void)shares.status->with([&](WorkerStatus& status) { record_stopped(status, std::move(reason)); });
  };
  while (!stop.stop_requested()) {
    // Both are read again on every round, so a restart picks up whatever was changed since the
    // last start.
    auto configuration = shares.configuration->copy();
    auto environment = shares.environment->copy();
    if (!configuration || !environment) {
      // Never start a worker from a half-written configuration.
      record("worker configuration is unavailable");
      backoff = backoff_after_failed_start(backoff);
      world.sleep(backoff, stop);
      continue;
    }
    auto started = world.start(worker_command(*configuration, *environment));
    if (!started) {
      record("worker spawn failed: " + started.error());
      // The pause is doubled before it is slept, so the first failure waits 2 s and not 1 s.
      backoff = backoff_after_failed_start(backoff);
      world.sleep(backoff, stop);
      continue;
    }
    std::unique_ptr<WatchedWorker> worker = std::move(*started);
    (void)shares.status->with([&](WorkerStatus& status) { record_started(status, worker->pid()); });
    const auto started_at = world.now();
    std::optional<std::string> end = world.watch(*worker, *shares.restart, stop);
    if (!end) return;  // stopping: dropping the worker kills it
    record(std::move(*end));
    const auto ran = std::chrono::duration_cast<std::chrono::seconds>(world.now() - started_at);
    backoff = backoff_after_end(backoff, ran);
    // The ended worker is released before the pause rather than held through it.
    worker.reset();
    world.sleep(backoff, stop);
  }
}

namespace {

class ProcessWorker final : public WatchedWorker {
 public:
  explicit ProcessWorker(ChildProcess child) : child_(std::move(child)) {}
  std::uint32_t pid() const override { return static_cast<std::uint32_t>(child_.pid()); }
  ChildProcess& child() { return child_; }

 private:
  ChildProcess child_;
};

class ProcessWorld final : public SupervisorWorld {
 public:
  std::chrono::steady_clock::time_point now() override { return std::chrono::steady_clock::now(); }

  void sleep(std::chrono::seconds delay, const std::stop_token& stop) override {
    std::mutex mutex;
    std::condition_variable_any wake;
    std::unique_lock lock(mutex);
    // Nobody notifies this local condition. The wait ends early only through the stop token, and
    // the constant false predicate keeps spurious wake-ups from shortening the pause.
    wake.wait_for(lock, stop, delay, [] { return false; });
  }

  std::expected<std::unique_ptr<WatchedWorker>, std::string> start(const ChildSpec& command) override {
    auto child = spawn_child(command);
    if (!child) return std::unexpected(child.error());
    return std::make_unique<ProcessWorker>(std::move(*child));
  }

  std::optional<std::string> watch(WatchedWorker& watched, RestartSignal& restart,
                                   const std::stop_token& stop) override {
    // The cast holds only for workers made by start of this class, so a world must be handed its
    // own workers.
    ChildProcess& child = static_cast<ProcessWorker&>(watched).child();
    for (;;) {
      if (stop.stop_requested()) return std::nullopt;
      if (auto ended = child.try_wait()) return "worker exited with " + ended->text();
      // The 50 ms wait for a permit also paces the loop, so an exit or a stop request is noticed
      // about that soon.
      if (restart.take(50ms)) return "worker exited with " + child.kill_and_wait().text();
    }
  }
};

}  // namespace

std::unique_ptr<SupervisorWorld> process_world() { return std::make_unique<ProcessWorld>(); }

// Held by both the supervisor and its thread, so the thread can still use it when the supervisor
// is destroyed after a stop that timed out.
struct WorkerSupervisor::Shared {
  std::mutex mutex;
  std::condition_variable ended_changed;
  bool ended = false;
  std::stop_source stop;
};

WorkerSupervisor::WorkerSupervisor(SupervisorShares shares, std::unique_ptr<SupervisorWorld> world)
    : shared_(std::make_shared<Shared>()) {
  // The thread that starts the worker must live as long as the worker: the
  // kernel kills the worker when that thread ends.
  std::thread([shared = shared_, shares = std::move(shares), world = std::move(world)]() mutable {
    run_worker_supervisor(std::move(shares), *world, shared->stop.get_token());
    // The world is destroyed before the end is announced, so a caller that sees stop succeed knows
    // the thread no longer uses it.
    world.reset();
    std::lock_guard lock(shared->mutex);
    shared->ended = true;
    shared->ended_changed.notify_all();
  }).detach();
}

WorkerSupervisor::~WorkerSupervisor() { stop(std::chrono::milliseconds(2000)); }

bool WorkerSupervisor::stop(std::chrono::milliseconds timeout) {
  shared_->stop.request_stop();
  std::unique_lock lock(shared_->mutex);
  // False means only that the time ran out: the request stays in force and the thread still ends
  // later. The flag is never cleared, so calling again after success returns true at once.
  return shared_->ended_changed.wait_for(lock, timeout, [&] { return shared_->ended; });
}

}  // namespace ambrisa::desktop::children

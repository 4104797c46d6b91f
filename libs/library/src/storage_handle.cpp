/*
 * Wraps a storage service so that its operations obey a concurrency limit and a retry policy. The
 * stat, list_page and read calls go through with_layers, which takes a slot, runs the call and
 * repeats it after temporary errors; list is built on list_page. The slot count, its mutex and the
 * condition variable live in a heap-allocated State, so they keep their address when a Handle is
 * moved. A moved-from Handle has no State and must not be used for calls.
 */
#include <condition_variable>
#include <mutex>
#include <random>
#include <thread>

#include "ambrisa/library/storage.hpp"

namespace ambrisa::library::storage {

struct Handle::State {
  std::unique_ptr<Service> service;
  Layers layers;
  std::mutex mutex;
  std::condition_variable slot_freed;
  std::size_t in_flight = 0;
};

namespace {

// Holds one of the operator's concurrency slots for the life of one operation,
// across its retries.
class Slot {
 public:
  explicit Slot(Handle::State& state) : state_(state) {
    if (state_.layers.max_in_flight == 0) return;
    std::unique_lock lock(state_.mutex);
    // The predicate is tested under the lock, so a waiter goes on only when a slot is really free.
    // A limit of 0 means unlimited and skips the counting here and in the destructor.
    state_.slot_freed.wait(lock, [&] { return state_.in_flight < state_.layers.max_in_flight; });
    ++state_.in_flight;
  }
  ~Slot() {
    if (state_.layers.max_in_flight == 0) return;
    {
      std::lock_guard lock(state_.mutex);
      --state_.in_flight;
    }
    state_.slot_freed.notify_one();
  }
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;

 private:
  Handle::State& state_;
};

std::chrono::milliseconds backoff_delay(const RetryPolicy& policy, int retry) {
  // With a first delay of 100, a factor of 2 and a maximum of 1000, retry 0 waits 100, retry 1
  // waits 200, and retry 4 reaches 1600 and is cut to 1000. Jitter is added after the cap, so that
  // last wait can grow to almost 2000.
  double delay = static_cast<double>(policy.first_delay.count());
  for (int i = 0; i < retry; ++i) delay *= policy.factor;
  delay = std::min(delay, static_cast<double>(policy.max_delay.count()));
  if (policy.jitter && delay > 0) {
    thread_local std::mt19937_64 rng{std::random_device{}()};
    // Lengthen each delay by up to its own length again.
    delay += std::uniform_real_distribution<double>(0.0, delay)(rng);
  }
  return std::chrono::milliseconds(static_cast<long long>(delay));
}

template <typename Call>
auto with_layers(Handle::State& state, Call&& call) -> decltype(call()) {
  Slot slot(state);
  auto result = call();
  if (!state.layers.retry) return result;
  const RetryPolicy& policy = *state.layers.retry;
  // The first call is not counted, so max_retries of 3 allows four calls in all. Success or an
  // error not marked temporary ends the loop at once.
  for (int retry = 0; retry < policy.max_retries && !result && result.error().temporary; ++retry) {
    std::this_thread::sleep_for(backoff_delay(policy, retry));
    result = call();
  }
  return result;
}

}  // namespace

Handle::Handle(std::unique_ptr<Service> service, Layers layers) : state_(std::make_unique<State>()) {
  state_->service = std::move(service);
  state_->layers = std::move(layers);
}
// The destructor and moves are defaulted here because unique_ptr needs the complete State type to
// destroy it.
Handle::~Handle() = default;
Handle::Handle(Handle&&) noexcept = default;
Handle& Handle::operator=(Handle&&) noexcept = default;

const Layers& Handle::layers() const { return state_->layers; }

std::expected<ObjectMetadata, StorageError> Handle::stat(std::string_view path) {
  return with_layers(*state_, [&] { return state_->service->stat(path); });
}

std::expected<ListPage, StorageError> Handle::list_page(std::string_view folder,
                                                        const std::optional<std::string>& continuation) {
  return with_layers(*state_, [&] { return state_->service->list_page(folder, continuation); });
}

std::expected<std::vector<ListEntry>, StorageError> Handle::list(std::string_view folder) {
  std::vector<ListEntry> all;
  std::optional<std::string> continuation;
  do {
    // Each page takes and frees its own slot. Holding one across the loop would block forever with
    // a limit of 1. An error on a later page discards the entries gathered so far.
    auto page = list_page(folder, continuation);
    if (!page) return std::unexpected(std::move(page.error()));
    for (auto& entry : page->entries) all.push_back(std::move(entry));
    continuation = std::move(page->continuation);
  } while (continuation);
  return all;
}

std::expected<std::string, StorageError> Handle::read(std::string_view path, std::uint64_t offset,
                                                      std::uint64_t length) {
  return with_layers(*state_, [&] { return state_->service->read(path, offset, length); });
}

}  // namespace ambrisa::library::storage

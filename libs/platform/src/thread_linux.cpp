/*
 * Runs a callable on a POSIX thread with a chosen stack size and name. spawn fills a shared State,
 * gives the new thread its own reference to it and returns a handle holding another. Destroying
 * that handle or assigning over it waits for the thread to finish, so a caller that must not wait
 * has to call detach first.
 */
#include "ambrisa/platform/thread.hpp"

#include <pthread.h>

#include <cstring>
#include <memory>
#include <utility>

namespace ambrisa::platform {

struct NativeThread::State {
  pthread_t handle{};
  std::function<void()> body;
  std::string name;
};

namespace {

void* thread_entry(void* arg) {
  // The thread owns one reference to its state, so a detached thread keeps it alive.
  std::unique_ptr<std::shared_ptr<NativeThread::State>> owned(static_cast<std::shared_ptr<NativeThread::State>*>(arg));
  const auto& state = *owned;
  // Linux limits thread names to 15 characters plus the terminator.
  pthread_setname_np(pthread_self(), state->name.substr(0, 15).c_str());
  state->body();
  return nullptr;
}

}  // namespace

NativeThread::NativeThread(NativeThread&&) noexcept = default;

NativeThread& NativeThread::operator=(NativeThread&& other) noexcept {
  if (this != &other) {
    // Waits for the thread this handle still owns; replacing state_ without that would leave it
    // neither joined nor detached.
    join();
    state_ = std::move(other.state_);
  }
  return *this;
}

NativeThread::~NativeThread() { join(); }

void NativeThread::join() {
  if (!state_) return;
  pthread_join(state_->handle, nullptr);
  // An empty state_ marks the handle as finished, so a later join, detach or destructor returns at
  // once.
  state_.reset();
}

void NativeThread::detach() {
  if (!state_) return;
  pthread_detach(state_->handle);
  state_.reset();
}

std::expected<NativeThread, std::string> NativeThread::spawn(std::string name, std::size_t stack_bytes,
                                                             std::function<void()> body) {
  auto state = std::make_shared<State>();
  state->body = std::move(body);
  state->name = std::move(name);
  pthread_attr_t attr;
  if (int rc = pthread_attr_init(&attr); rc != 0) return std::unexpected(std::string(std::strerror(rc)));
  int rc = pthread_attr_setstacksize(&attr, stack_bytes);
  // pthread_create passes one void*, so the shared_ptr itself goes on the heap. thread_entry frees
  // it, or the failure branch below does when no thread started.
  auto* reference = new std::shared_ptr<State>(state);
  if (rc == 0) rc = pthread_create(&state->handle, &attr, &thread_entry, reference);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete reference;
    return std::unexpected(std::string(std::strerror(rc)));
  }
  NativeThread thread;
  thread.state_ = std::move(state);
  return thread;
}

}  // namespace ambrisa::platform

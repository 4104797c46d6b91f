#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <string>

namespace ambrisa::platform {

// An operating-system thread with a chosen stack size and name. Joined by
// join(); destroying a joinable thread joins it.
class NativeThread {
 public:
  NativeThread() = default;
  NativeThread(NativeThread&&) noexcept;
  NativeThread& operator=(NativeThread&&) noexcept;
  NativeThread(const NativeThread&) = delete;
  NativeThread& operator=(const NativeThread&) = delete;
  ~NativeThread();

  bool joinable() const { return state_ != nullptr; }
  void join();
  // Lets the thread run on alone; its resources are freed when it ends.
  void detach();

  // Starts `body` on a new thread with `stack_bytes` of stack. The name is
  // shown by debuggers and process listings (cut to the platform's limit).
  // Fails with the operating system's error text.
  static std::expected<NativeThread, std::string> spawn(std::string name, std::size_t stack_bytes,
                                                        std::function<void()> body);

 struct State;  // opaque; shared by the handle and the running thread

 private:
  std::shared_ptr<State> state_;
};

}  // namespace ambrisa::platform

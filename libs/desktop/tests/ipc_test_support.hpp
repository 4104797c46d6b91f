#pragma once

// Runs calls through a dispatcher the way the window shell does and keeps
// every reply, so a test can count them.

#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "ambrisa/desktop/ipc/commands.hpp"
#include "ambrisa/desktop/ipc/dispatcher.hpp"

namespace ambrisa::desktop::testing {

struct CallLog {
  std::mutex mutex;
  std::vector<ipc::Reply> replies;

  std::size_t count() {
    std::lock_guard lock(mutex);
    return replies.size();
  }
};

// Task commands wait in a queue until run_tasks(): the test decides when the
// "runtime" runs them.
struct QueuedTasks {
  std::deque<std::function<void()>> queue;
  ipc::TaskRunner runner() {
    return [this](std::function<void()> task) { queue.push_back(std::move(task)); };
  }
  void run_all() {
    while (!queue.empty()) {
      auto task = std::move(queue.front());
      queue.pop_front();
      task();
    }
  }
};

inline ipc::Invoke make_invoke(std::string name, std::string args, std::shared_ptr<CallLog> log) {
  ipc::Responder responder(name, [log](ipc::Reply reply) {
    std::lock_guard lock(log->mutex);
    log->replies.push_back(std::move(reply));
  });
  return ipc::Invoke{std::move(name), std::move(args), std::move(responder)};
}

// One synchronous-or-task call, run to its end; the single reply.
inline ipc::Reply call(ipc::Dispatcher& dispatcher, QueuedTasks& tasks, std::string name, std::string args = "{}") {
  auto log = std::make_shared<CallLog>();
  bool handled = dispatcher.dispatch(make_invoke(std::move(name), std::move(args), log));
  tasks.run_all();
  if (!handled || log->count() != 1) return ipc::Reply{false, "<" + std::to_string(log->count()) + " replies>"};
  return log->replies.front();
}

}  // namespace ambrisa::desktop::testing

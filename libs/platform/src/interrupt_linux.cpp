/*
 * Turns SIGINT into a flag that listeners can wait for. The handler is installed once per process,
 * and later install() calls get the same result, even a failure. An interrupt sets the flag and
 * writes to a pipe, which ends a poll in wait_for() early. The flag is not cleared, so later waits
 * return true at once.
 */
#include "ambrisa/platform/interrupt.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

namespace ambrisa::platform {
namespace {

// The self-pipe: the handler writes one byte, listeners poll the read end.
int g_pipe[2] = {-1, -1};
std::atomic<bool> g_interrupted{false};

void on_interrupt(int) {
  // Set before the write, so a listener woken by the byte finds the flag already true.
  g_interrupted.store(true);
  const char byte = 1;
  [[maybe_unused]] auto n = ::write(g_pipe[1], &byte, 1);
}

std::expected<void, std::string> install_once() {
  // The pipe must exist before the handler can run. Being non-blocking, a full pipe can't hang the
  // handler.
  if (::pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return std::unexpected(std::string(std::strerror(errno)));
  struct sigaction action {};
  action.sa_handler = &on_interrupt;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  if (::sigaction(SIGINT, &action, nullptr) != 0) return std::unexpected(std::string(std::strerror(errno)));
  return {};
}

}  // namespace

std::expected<InterruptListener, std::string> InterruptListener::install() {
  static std::once_flag once;
  static std::expected<void, std::string> result;
  std::call_once(once, [] { result = install_once(); });
  if (!result) return std::unexpected(result.error());
  return InterruptListener();
}

bool InterruptListener::wait_for(std::chrono::milliseconds timeout) const {
  if (g_interrupted.load()) return true;
  pollfd fd{g_pipe[0], POLLIN, 0};
  ::poll(&fd, 1, static_cast<int>(timeout.count()));
  return g_interrupted.load();
}

}  // namespace ambrisa::platform

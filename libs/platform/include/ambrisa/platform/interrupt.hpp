#pragma once

#include <chrono>
#include <expected>
#include <string>

namespace ambrisa::platform {

// The console interrupt (Ctrl-C, SIGINT). Once installed, an interrupt no
// longer ends the process: it is recorded, and wait() returns when one has
// arrived. Installation is process-wide and happens once; later calls reuse it.
class InterruptListener {
 public:
  // Installs the listener. Fails with the operating system's error text.
  static std::expected<InterruptListener, std::string> install();

  // Waits up to `timeout` for an interrupt that arrived after install().
  // Returns true when one has arrived.
  bool wait_for(std::chrono::milliseconds timeout) const;

 private:
  InterruptListener() = default;
};

}  // namespace ambrisa::platform

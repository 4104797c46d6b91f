#pragma once

// The outcome of the last attempt to register this computer for direct
// connections: none after a success or before the first attempt, the failure's
// message otherwise. Read by `pelinor_direct_connection_error`.
//
// The coordination loop that fills it: while the local back end runs, it
// registers this computer with the account service at most once a minute and
// runs one pass of direct-connection coordination every two seconds, each
// call under a 15-second limit.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "ambrisa/desktop/guarded.hpp"

namespace ambrisa::desktop::shell {

Guarded<std::optional<std::string>>& last_direct_connection_error();

inline constexpr const char* kRegistrationTimedOut = "Computer registration timed out.";
inline constexpr const char* kCoordinationTimedOut = "Connection coordination timed out.";
inline constexpr const char* kAccountServiceMissing = "The account service is not available in this build.";

// One call to the account service: none on success, else its message.
using DirectConnectionCall = std::function<std::optional<std::string>()>;

struct DirectConnectionServices {
  DirectConnectionCall register_device;
  DirectConnectionCall coordinate;
};

// The calls of this build: no account service exists yet, so both fail with
// kAccountServiceMissing.
DirectConnectionServices absent_account_services();

// Runs `call` with a time limit: its outcome, or none when the limit passed
// first (the call is then abandoned on its own thread).
using LimitedRun = std::function<std::optional<std::optional<std::string>>(const DirectConnectionCall& call,
                                                                           std::chrono::milliseconds limit)>;
LimitedRun thread_limited_run();

// The loop's schedule without its sleep, so a test drives it on its own clock.
class DirectConnectionCoordinator {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  DirectConnectionCoordinator(DirectConnectionServices services, LimitedRun run, Clock clock,
                              Guarded<std::optional<std::string>>& slot);
  // One pass: the registration when it is due, then one coordination pass,
  // each outcome written into the slot.
  void pass();

 private:
  void record(const std::optional<std::optional<std::string>>& outcome, const char* timed_out);

  DirectConnectionServices services_;
  LimitedRun run_;
  Clock clock_;
  Guarded<std::optional<std::string>>& slot_;
  std::chrono::steady_clock::time_point next_registration_;
};

// The endless loop on its own thread: a pass, then 2 s of sleep; ends when
// stopped.
class DirectConnectionLoop {
 public:
  explicit DirectConnectionLoop(DirectConnectionCoordinator coordinator);
  ~DirectConnectionLoop();
  DirectConnectionLoop(const DirectConnectionLoop&) = delete;
  DirectConnectionLoop& operator=(const DirectConnectionLoop&) = delete;
  void stop();

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace ambrisa::desktop::shell

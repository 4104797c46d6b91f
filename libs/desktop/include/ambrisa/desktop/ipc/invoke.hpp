#pragma once

// One call of the web UI: a command name, its arguments as JSON text and the
// one-shot reply channel to the waiting page.

#include <functional>
#include <memory>
#include <string>

namespace ambrisa::desktop::ipc {

// The answer a call receives: a JSON value on success, a message on failure.
struct Reply {
  bool ok = false;
  std::string value;  // ok: the reply value as JSON text; otherwise the message
};

// Delivers a reply to the page. The window shell's sink hops to the thread
// that owns the web view; a test's sink records the reply.
using ReplySink = std::function<void(Reply)>;

// The reply channel of one call. Move-only and answered at most once: later
// answers are ignored. A responder dropped unanswered (a handler that returned
// without replying, threw, or whose task was destroyed) rejects the call, so
// every call the dispatcher took gets exactly one reply.
class Responder {
 public:
  Responder() = default;
  Responder(std::string command, ReplySink sink);
  Responder(Responder&&) noexcept = default;
  Responder& operator=(Responder&&) noexcept;
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;
  ~Responder();

  void resolve(std::string json_value);
  void reject(std::string message);
  bool answered() const { return sink_ == nullptr; }
  const std::string& command() const { return command_; }

  // Drops the channel without a reply: the caller answers itself (the window
  // shell's own rejection of an unknown command).
  void release() { sink_.reset(); }

 private:
  void send(Reply reply);

  std::string command_;
  std::unique_ptr<ReplySink> sink_;
};

struct Invoke {
  std::string name;
  std::string args_json;  // a JSON object; empty text counts as {}
  Responder responder;
};

}  // namespace ambrisa::desktop::ipc

/*
 * Sends at most one reply per command: resolve and reject both go through send, which uses up the
 * sink, and a responder that is destroyed or overwritten while still holding its sink rejects on
 * its own.
 */
#include "ambrisa/desktop/ipc/invoke.hpp"

namespace ambrisa::desktop::ipc {

Responder::Responder(std::string command, ReplySink sink)
    : command_(std::move(command)), sink_(std::make_unique<ReplySink>(std::move(sink))) {}

Responder& Responder::operator=(Responder&& other) noexcept {
  if (this != &other) {
    if (sink_) reject(command_ + " ended without replying.");
    command_ = std::move(other.command_);
    sink_ = std::move(other.sink_);
  }
  return *this;
}

Responder::~Responder() {
  if (sink_) reject(command_ + " ended without replying.");
}

void Responder::resolve(std::string json_value) { send(Reply{true, std::move(json_value)}); }

void Responder::reject(std::string message) { send(Reply{false, std::move(message)}); }

void Responder::send(Reply reply) {
  if (!sink_) return;
  // Emptied before the call, so a second reply, even one made from inside the sink, finds nothing.
  auto sink = std::move(sink_);
  try {
    (*sink)(std::move(reply));
  } catch (...) {
    // The page is gone or the sink failed: nobody is left to tell.
  }
}

}  // namespace ambrisa::desktop::ipc

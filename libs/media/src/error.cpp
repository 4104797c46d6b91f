/*
 * Builds the media engine's error values and their texts. MediaEngineError holds one of several
 * cases and message() words whichever is present, while the MediaIoError builders fix their text
 * at creation. utf8_prefix shortens text by characters rather than bytes.
 */
#include "ambrisa/media/error.hpp"

#include <cstdint>

namespace ambrisa::media {

namespace {
// Merges the lambdas into one callable, so that std::visit picks the one matching the held case. A
// case without a lambda does not compile.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
}  // namespace

std::string MediaEngineError::message() const {
  return std::visit(Overloaded{
                        [](const UnsupportedMedia& e) { return "unsupported media: " + e.path; },
                        [](const ToolFailed& e) { return "media engine " + e.engine + " failed for " + e.path + ": " + e.message; },
                        [](const Cancelled&) { return std::string("operation was cancelled"); },
                    },
                    kind);
}

MediaEngineError unsupported_media(std::string path) { return MediaEngineError{UnsupportedMedia{std::move(path)}}; }

MediaEngineError tool_failure(std::string path, std::string message, std::string_view engine) {
  return MediaEngineError{ToolFailed{std::string(engine), std::move(path), std::move(message)}};
}

MediaEngineError cancelled_error() { return MediaEngineError{Cancelled{}}; }

MediaIoError media_engine_interrupt_error(bool deadline) {
  if (deadline) return MediaIoError{MediaIoError::Kind::timed_out, 0, "media engine command deadline exceeded"};
  return MediaIoError{MediaIoError::Kind::interrupted, 0, "media engine command was cancelled"};
}

MediaIoError output_reader_failure(std::string_view failure) {
  return MediaIoError{MediaIoError::Kind::other, 0, "command output reader failed: " + std::string(failure)};
}

// Takes each character's length from its lead byte: "aéb" with count 2 advances 1 + 2 and keeps
// three bytes. Continuation bytes are not checked, so the text should be valid UTF-8.
std::string utf8_prefix(std::string_view text, std::size_t count) {
  std::size_t i = 0, chars = 0;
  while (i < text.size() && chars < count) {
    auto b = static_cast<std::uint8_t>(text[i]);
    std::size_t len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    i += len;
    ++chars;
  }
  // A sequence cut off at the end can carry i past the text, hence the clamp.
  return std::string(text.substr(0, std::min(i, text.size())));
}

}  // namespace ambrisa::media

#pragma once

#include <string>
#include <string_view>
#include <variant>

#include "ambrisa/platform/utf8.hpp"

namespace ambrisa::media {

// The file could not be treated as a photo or video at all.
struct UnsupportedMedia {
  std::string path;
};

// An outside tool (or the frame around it) failed for one file.
struct ToolFailed {
  std::string engine;
  std::string path;
  std::string message;
};

// The operation was stopped by its cancellation token.
struct Cancelled {};

// The failure of every media engine operation. message() is its display text.
struct MediaEngineError {
  std::variant<UnsupportedMedia, ToolFailed, Cancelled> kind;
  std::string message() const;
};

inline constexpr std::string_view kEngineName = "exiftool-vips";

MediaEngineError unsupported_media(std::string path);
MediaEngineError tool_failure(std::string path, std::string message, std::string_view engine = kEngineName);
MediaEngineError cancelled_error();

// The failure of one tool run (not of the tool): the runner's own stops, a
// start failure or a system call failure. Its text is the message.
struct MediaIoError {
  enum class Kind { timed_out, interrupted, other, system };
  Kind kind = Kind::other;
  int sys_errno = 0;
  std::string message;
};

MediaIoError media_engine_interrupt_error(bool deadline);
MediaIoError output_reader_failure(std::string_view failure);

// Decodes bytes as UTF-8, replacing every invalid sequence with U+FFFD.
using platform::utf8_lossy;
// The first `count` characters (code points) of valid UTF-8 text.
std::string utf8_prefix(std::string_view text, std::size_t count);

}  // namespace ambrisa::media

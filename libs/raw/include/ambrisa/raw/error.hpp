#pragma once
// The library's one error value: a file understood but not supported, or a
// file whose data is unreadable or inconsistent.
#include <expected>
#include <string>
#include <variant>

namespace ambrisa::raw {

struct Unsupported {
  std::string what;
  std::string model;
  std::string make;
  std::string mode;
};

struct DecoderFailed {
  std::string message;
};

struct RawDecodeError {
  std::variant<Unsupported, DecoderFailed> kind;

  static RawDecodeError failed(std::string message) { return {DecoderFailed{std::move(message)}}; }
  static RawDecodeError unsupported(std::string what, std::string make = {}, std::string model = {},
                                    std::string mode = {}) {
    return {Unsupported{std::move(what), std::move(model), std::move(make), std::move(mode)}};
  }
  bool is_unsupported() const { return std::holds_alternative<Unsupported>(kind); }
  // The origin message without the display prefix.
  const std::string& message() const;
  // "Error: ..., model '...', make: '...', mode: '...'" or
  // "Failed to decode image, possibly corrupt image. Origin error was: ...".
  std::string text() const;
};

template <class T>
using RawResult = std::expected<T, RawDecodeError>;

// Image data that ends before the image does. Decoders report it instead of
// answering an image with black bands, so callers never cache it as good.
RawDecodeError truncated_error(std::string what);

}  // namespace ambrisa::raw

/*
 * Renders a decode error, held as one of two variants, either as its bare message or as a full
 * sentence for the user, and builds the error for truncated data.
 */
#include "ambrisa/raw/error.hpp"

namespace ambrisa::raw {

// Gives only the reason; the camera's make, model and mode appear in text() alone.
const std::string& RawDecodeError::message() const {
  if (const auto* u = std::get_if<Unsupported>(&kind)) return u->what;
  return std::get<DecoderFailed>(kind).message;
}

std::string RawDecodeError::text() const {
  if (const auto* u = std::get_if<Unsupported>(&kind)) {
    return "Error: " + u->what + ", model '" + u->model + "', make: '" + u->make + "', mode: '" + u->mode + "'";
  }
  return "Failed to decode image, possibly corrupt image. Origin error was: " + std::get<DecoderFailed>(kind).message;
}

RawDecodeError truncated_error(std::string what) {
  return RawDecodeError::failed("The image data is truncated: " + what);
}

}  // namespace ambrisa::raw

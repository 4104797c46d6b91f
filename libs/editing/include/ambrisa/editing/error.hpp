#pragma once

#include <expected>
#include <string>
#include <utility>

#include "ambrisa/json/error.hpp"

namespace ambrisa::editing {

// A failure of the editing library. Reading failures carry the JSON reader's
// error (its words, and the position on the text road).
struct EditingError {
  std::string message;
  json::JsonError json;

  // The message with the position when there is one.
  std::string text() const { return json.message.empty() ? message : json.text(); }

  // A failure in the library's own words, or one of the JSON reader.
  static EditingError because(std::string message) {
    EditingError error;
    error.message = std::move(message);
    return error;
  }
  static EditingError reading(json::JsonError read) {
    EditingError error;
    error.message = read.message;
    error.json = std::move(read);
    return error;
  }
};

// The failure value of a std::expected, in the library's own words.
inline std::unexpected<EditingError> editing_failure(std::string message) {
  return std::unexpected(EditingError::because(std::move(message)));
}

}  // namespace ambrisa::editing

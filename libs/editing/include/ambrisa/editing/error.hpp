#pragma once

#include <string>

#include "ambrisa/json/error.hpp"

namespace ambrisa::editing {

// A failure of the editing library. Reading failures carry the JSON reader's
// error (its words, and the position on the text road).
struct EditingError {
  std::string message;
  json::JsonError json;

  // The message with the position when there is one.
  std::string text() const { return json.message.empty() ? message : json.text(); }
};

}  // namespace ambrisa::editing

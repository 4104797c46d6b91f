#pragma once

#include <cstddef>
#include <string>

namespace ambrisa::json {

// What kind of fault stopped a read.
// `syntax`: the text is not well-formed JSON (or ends early, nests too deep,
// or is followed by anything but white space); an HTTP body answers 400.
// `data`: well-formed JSON that does not fit the record; an HTTP body answers 422.
enum class ErrorKind { syntax, data };

struct JsonError {
  ErrorKind kind = ErrorKind::data;
  // The reader's own words, without position or path, e.g. "missing field `workerId`".
  std::string message;
  // The member whose value failed, e.g. "result.faceInstances[2].left"; empty
  // when the failure is not inside a member's value or the input was a stored
  // value. Syntax errors carry it too, for logs; a 400 answer shows text() only.
  std::string path;
  // 1-based line and column (in bytes) where reading stopped; 0 for stored values.
  std::size_t line = 0;
  std::size_t column = 0;

  // The message with " at line {} column {}" when a position is known.
  std::string text() const;
  // The path, ": " and text() when there is a path; text() otherwise.
  std::string with_path() const;
};

}  // namespace ambrisa::json

/*
 * Builds the whole line, newline included, in one buffer before writing to standard error.
 */
#include "startup/log.hpp"

#include <string>
#include <unistd.h>

namespace corbrin {

void log_line(std::string_view text) {
  std::string line(text);
  for (char& c : line) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  line.push_back('\n');
  std::string_view rest(line);
  while (!rest.empty()) {
    // A short write continues with the remainder; an error drops the rest.
    const ssize_t written = ::write(STDERR_FILENO, rest.data(), rest.size());
    if (written <= 0) return;
    rest.remove_prefix(static_cast<std::size_t>(written));
  }
}

}  // namespace corbrin

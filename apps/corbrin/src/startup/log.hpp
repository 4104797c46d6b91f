#pragma once

#include <string_view>

namespace corbrin {

// Writes one line to standard error in a single write, so that lines of
// concurrent requests never interleave. Callers start the text with "corbrin".
void log_line(std::string_view text);

}  // namespace corbrin

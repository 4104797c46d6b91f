#pragma once

// The optional start-up trace: lines appended to the file that
// AMBRISA_BACKEND_TRACE_FILE names. Nothing is written, and nothing fails,
// when the variable is unset or the file cannot be written.

#include <chrono>
#include <string_view>

namespace ambrisa::desktop::shell {

void append_backend_trace(std::string_view line);

// "startup:<ms>ms:<stage>", the whole milliseconds since `started`.
void trace_startup_stage(std::chrono::steady_clock::time_point started, std::string_view stage);

}  // namespace ambrisa::desktop::shell

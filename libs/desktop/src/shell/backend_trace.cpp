/*
 * Appends trace lines to the file named by an environment variable. Failures are silent, so
 * tracing cannot stop a startup.
 */
#include "ambrisa/desktop/shell/backend_trace.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "ambrisa/platform/environment.hpp"

namespace ambrisa::desktop::shell {

void append_backend_trace(std::string_view line) {
  auto file = platform::env("AMBRISA_BACKEND_TRACE_FILE");
  if (!file || file->empty()) return;
  int fd = ::open(file->c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  // Line and newline go out in one write on an append-mode descriptor, so each call adds its text
  // at the current end of the file.
  std::string text(line);
  text.push_back('\n');
  (void)!::write(fd, text.data(), text.size());
  ::close(fd);
}

void trace_startup_stage(std::chrono::steady_clock::time_point started, std::string_view stage) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  // For example "startup:1250ms:catalog ready".
  append_backend_trace("startup:" + std::to_string(ms.count()) + "ms:" + std::string(stage));
}

}  // namespace ambrisa::desktop::shell

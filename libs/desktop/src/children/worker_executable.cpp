/*
 * Finds the worker executable by trying an explicit override, then the desktop executable's
 * folder, then the runtime folder, and returns the first regular file or a message for the caller.
 */
#include "ambrisa/desktop/children/worker_executable.hpp"

namespace ambrisa::desktop::children {

namespace fs = std::filesystem;

std::expected<fs::path, std::string> locate_worker_executable(const std::optional<std::string>& variable,
                                                              const fs::path& desktop_executable,
                                                              const fs::path& runtime_root) {
  std::error_code error;
  // A set variable is final: a bad value is reported and the other places are not tried, so a
  // mistyped override cannot silently start a different worker.
  if (variable) {
    fs::path path(*variable);
    if (!path.is_absolute()) return std::unexpected("TESSIT_EXECUTABLE must be an absolute path");
    if (!fs::is_regular_file(path, error)) return std::unexpected("TESSIT_EXECUTABLE does not exist: " + *variable);
    return path;
  }
  // A bare file name has no folder to search, whereas /opt/app/desktop leads to /opt/app/tessit.
  if (!desktop_executable.has_parent_path()) return std::unexpected("desktop executable has no parent directory");
  const fs::path beside = desktop_executable.parent_path() / "tessit";
  if (fs::is_regular_file(beside, error)) return beside;
  if (fs::is_regular_file(runtime_root / "tessit", error)) return runtime_root / "tessit";
  return std::unexpected(
      "independent ML worker is missing beside the desktop executable or inside the bundled runtime: " +
      beside.string());
}

}  // namespace ambrisa::desktop::children

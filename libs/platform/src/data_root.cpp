/*
 * Picks the data folder from environment variables in a fixed order, the first usable one winning,
 * without looking at the disk.
 */
#include "ambrisa/platform/data_root.hpp"

#include "ambrisa/platform/environment.hpp"

namespace ambrisa::platform {

std::expected<std::filesystem::path, std::string> default_data_root() {
  if (auto root = env_non_empty("AMBRISA_DATA_ROOT")) {
    std::filesystem::path path(*root);
    // A relative path here ends the search with an error, whereas a relative XDG_DATA_HOME or HOME
    // is passed over for the next choice.
    if (!path.is_absolute()) return std::unexpected("AMBRISA_DATA_ROOT must be absolute");
    return path;
  }
  if (auto xdg = env_non_empty("XDG_DATA_HOME")) {
    std::filesystem::path path(*xdg);
    // The XDG rules say a relative XDG_DATA_HOME is invalid and must be ignored.
    if (path.is_absolute()) return path / "ambrisa";
  }
  if (auto home = env_non_empty("HOME")) {
    std::filesystem::path path(*home);
    if (path.is_absolute()) return path / ".local" / "share" / "ambrisa";
  }
  return std::unexpected("AMBRISA_DATA_ROOT is not set and neither XDG_DATA_HOME nor HOME names an absolute folder");
}

}  // namespace ambrisa::platform

#pragma once

// Whether one path lies in a folder, by whole components exactly as spelled:
// "/photos2" is not in "/photos", and every path lies in itself. Neither path
// is touched on disk; callers canonicalise first when links matter.
#include <filesystem>

namespace ambrisa::platform {

bool path_is_within(const std::filesystem::path& path, const std::filesystem::path& folder);

// Either path lies in the other.
inline bool paths_overlap(const std::filesystem::path& a, const std::filesystem::path& b) {
  return path_is_within(a, b) || path_is_within(b, a);
}

}  // namespace ambrisa::platform

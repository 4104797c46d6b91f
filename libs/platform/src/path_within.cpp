/*
 * Tells whether a path equals a folder or lies below it, comparing whole components as spelled, so
 * /a/bc is not within /a/b and links or ".." stay unresolved.
 */
#include "ambrisa/platform/path_within.hpp"

#include <algorithm>
#include <vector>

namespace ambrisa::platform {

bool path_is_within(const std::filesystem::path& path, const std::filesystem::path& folder) {
  // Empty components stand for trailing separators; they name nothing.
  auto components = [](const std::filesystem::path& p) {
    std::vector<std::filesystem::path> parts;
    for (const auto& part : p) {
      if (!part.empty()) parts.push_back(part);
    }
    return parts;
  };
  const auto inner = components(path);
  const auto outer = components(folder);
  // Keeps std::equal from reading past inner's end.
  if (outer.size() > inner.size()) return false;
  return std::equal(outer.begin(), outer.end(), inner.begin());
}

}  // namespace ambrisa::platform

/*
 * Tells whether a path is an existing regular file strictly inside the thumbnail root once
 * symlinks are resolved; a filesystem error counts as no.
 */
#include "ambrisa/tessit/branches/preview_files.hpp"

#include <algorithm>

namespace ambrisa::tessit {

bool is_thumbnail_cache_file(const std::filesystem::path& preview, const std::filesystem::path& thumbnail_root) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(preview, ec) || ec) return false;
  const std::filesystem::path file = std::filesystem::canonical(preview, ec);
  if (ec) return false;
  const std::filesystem::path root = std::filesystem::canonical(thumbnail_root, ec);
  if (ec) return false;
  // Whole components are compared, so /a/thumbs2/x is not inside /a/thumbs.
  auto [root_end, file_at] = std::mismatch(root.begin(), root.end(), file.begin(), file.end());
  return root_end == root.end() && file_at != file.end();
}

}  // namespace ambrisa::tessit

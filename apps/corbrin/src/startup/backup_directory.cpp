/*
 * Checks a backup directory against its root by resolving both to canonical paths first, so links
 * and ".." can't disguise where the directory really lies.
 */
#include "startup/backup_directory.hpp"

#include <algorithm>

namespace corbrin {

namespace fs = std::filesystem;

std::expected<fs::path, std::string> validate_backup_directory(const fs::path& root, const fs::path& directory) {
  if (!directory.is_absolute()) return std::unexpected("backup directory must be absolute");
  std::error_code error;
  const fs::path canonical_root = fs::canonical(root, error);
  if (error) return std::unexpected(error.message());
  const fs::path canonical = fs::canonical(directory, error);
  if (error) return std::unexpected(error.message());
  // Inside means that the root's components are used up: with root /srv/backup, /srv/backup/a
  // passes and /srv/backup2 does not. The root itself passes too.
  const auto [root_end, ignored] = std::mismatch(canonical_root.begin(), canonical_root.end(), canonical.begin(), canonical.end());
  if (root_end != canonical_root.end()) return std::unexpected("backup path is outside AMBRISA_BACKUP_ROOT");
  const auto status = fs::status(canonical, error);
  if (error) return std::unexpected(error.message());
  // Canonical also succeeds for an existing file, so the type needs its own check.
  if (!fs::is_directory(status)) return std::unexpected("backup path must be an existing directory");
  return canonical;
}

}  // namespace corbrin

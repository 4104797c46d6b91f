/*
 * Sorts a folder into network or local by the file system type number that statfs reports for it.
 */
#include "startup/root_kind.hpp"

#include <linux/magic.h>
#include <sys/vfs.h>

namespace corbrin {

std::string classify_root_kind(const std::filesystem::path& root) {
  struct statfs info{};
  // A path that cannot be queried, such as a missing one, counts as local.
  if (::statfs(root.c_str(), &info) != 0) return "local";
  constexpr long kCifs = 0xFF534D42;
  constexpr long kSmb2 = 0xFE534D42;
  const long type = static_cast<long>(info.f_type);
  if (type == NFS_SUPER_MAGIC || type == SMB_SUPER_MAGIC || type == kCifs || type == kSmb2) return "network";
  return "local";
}

}  // namespace corbrin

/*
 * Sorts the drive behind a path into network, removable or local. It looks up the mount that
 * covers the path, tests its file system type first and then asks sysfs about the source device.
 * When the mount table can't be read or no mount covers the path, the answer is local.
 */
#include "ambrisa/platform/drive_kind.hpp"

#include <fstream>
#include <string>
#include <system_error>

#include "ambrisa/platform/mounts.hpp"

namespace ambrisa::platform {
namespace {

bool removable_flag(const std::filesystem::path& file) {
  std::ifstream in(file);
  char flag = '0';
  return in && (in >> flag) && flag == '1';
}

}  // namespace

bool block_device_is_removable(std::string_view device, const std::filesystem::path& sys_root) {
  constexpr std::string_view kDev = "/dev/";
  if (device.substr(0, kDev.size()) != kDev) return false;
  const std::string name(device.substr(kDev.size()));
  // A source such as /dev/mapper/root leaves "mapper/root", which is no single entry name under
  // class/block, so it counts as not removable.
  if (name.empty() || name.find('/') != std::string::npos) return false;
  std::error_code ec;
  // /sys/class/block/<partition> links into the device tree; a partition's
  // "removable" flag sits on its parent disk.
  const std::filesystem::path node = std::filesystem::canonical(sys_root / "class" / "block" / name, ec);
  if (ec) return false;
  if (removable_flag(node / "removable")) return true;
  return removable_flag(node.parent_path() / "removable");
}

DriveKind drive_kind_of(const std::filesystem::path& path) {
  auto mounts = current_mounts();
  if (!mounts) return DriveKind::local;
  auto mount = mount_for_path(*mounts, path);
  if (!mount) return DriveKind::local;
  if (is_network_filesystem(mount->fs_type)) return DriveKind::network;
  if (block_device_is_removable(mount->source, "/sys")) return DriveKind::removable;
  return DriveKind::local;
}

}  // namespace ambrisa::platform

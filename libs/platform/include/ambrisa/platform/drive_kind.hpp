#pragma once

#include <filesystem>
#include <string_view>

namespace ambrisa::platform {

enum class DriveKind { local, removable, network };

// What holds a folder: a network file system (NFS, SMB/CIFS, network FUSE
// mounts), a block device that sysfs marks removable, or anything else.
DriveKind drive_kind_of(const std::filesystem::path& path);

// Whether the block device of a mount source ("/dev/sdb1") is removable, read
// below `sys_root` ("/sys" on a live system).
bool block_device_is_removable(std::string_view device, const std::filesystem::path& sys_root);

}  // namespace ambrisa::platform

#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ambrisa::platform {

// One line of /proc/self/mountinfo: where a file system is mounted and what it is.
struct MountEntry {
  std::string mount_point;  // with octal escapes decoded
  std::string fs_type;
  std::string source;
};

// Parses mountinfo text; lines that do not have the expected fields are skipped.
std::vector<MountEntry> parse_mountinfo(std::string_view text);

// The mounts of this process, from /proc/self/mountinfo.
std::expected<std::vector<MountEntry>, std::string> current_mounts();

// The mount that holds an absolute path: the entry with the longest mount
// point that is the path itself or one of its parent folders (later entries
// win for the same mount point, as they stack on top).
std::optional<MountEntry> mount_for_path(const std::vector<MountEntry>& mounts, const std::filesystem::path& path);

// True for file systems that reach another machine over the network (NFS,
// SMB/CIFS, SSHFS and other network FUSE file systems, AFS, Ceph, GlusterFS, ...).
bool is_network_filesystem(std::string_view fs_type);

// A mounted share is a plain path here: true when the path lies on a network file system.
bool is_network_path(const std::filesystem::path& path);

}  // namespace ambrisa::platform

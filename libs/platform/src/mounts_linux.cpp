/*
 * Reads the process's own mount table and finds the mount that holds a path, mainly to tell
 * network file systems from others. The text is parsed into entries, the entry with the longest
 * covering mount point is chosen, and its type is compared with a fixed list.
 */
#include <fstream>
#include <sstream>

#include "ambrisa/platform/mounts.hpp"

namespace ambrisa::platform {

namespace {

// mountinfo escapes space, tab, newline and backslash as \ooo.
std::string decode_octal(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 3 < text.size() &&
        text[i + 1] >= '0' && text[i + 1] <= '3' && text[i + 2] >= '0' && text[i + 2] <= '7' && text[i + 3] >= '0' &&
        text[i + 3] <= '7') {
      // "\040" gives 0*64 + 4*8 + 0 = 32, a space. A first digit of at most 3 keeps the value
      // within one byte; anything that is no full escape is copied as it stands.
      out.push_back(static_cast<char>((text[i + 1] - '0') * 64 + (text[i + 2] - '0') * 8 + (text[i + 3] - '0')));
      i += 3;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

std::vector<std::string_view> split_spaces(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && line[i] == ' ') ++i;
    std::size_t start = i;
    while (i < line.size() && line[i] != ' ') ++i;
    // Runs of spaces produce no empty fields. The views point into the line and are valid only as
    // long as its text.
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

}  // namespace

std::vector<MountEntry> parse_mountinfo(std::string_view text) {
  std::vector<MountEntry> out;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    // id parent major:minor root mount-point options [optional fields...] - fstype source super-options
    auto fields = split_spaces(line);
    std::size_t dash = 0;
    // Six fields always come before the optional ones, so the search for the separator starts at
    // index 6. A dash of 0 can then mean "not found", and a found one guarantees that fields[4]
    // exists.
    for (std::size_t i = 6; i < fields.size(); ++i) {
      if (fields[i] == "-") {
        dash = i;
        break;
      }
    }
    if (dash == 0 || dash + 1 >= fields.size()) continue;
    MountEntry entry;
    entry.mount_point = decode_octal(fields[4]);
    entry.fs_type = std::string(fields[dash + 1]);
    entry.source = dash + 2 < fields.size() ? decode_octal(fields[dash + 2]) : std::string{};
    out.push_back(std::move(entry));
  }
  return out;
}

std::expected<std::vector<MountEntry>, std::string> current_mounts() {
  std::ifstream in("/proc/self/mountinfo");
  if (!in) return std::unexpected("cannot read /proc/self/mountinfo");
  std::stringstream text;
  text << in.rdbuf();
  return parse_mountinfo(text.str());
}

std::optional<MountEntry> mount_for_path(const std::vector<MountEntry>& mounts, const std::filesystem::path& path) {
  // Normalised as text only: links are not resolved here.
  const std::string target = path.lexically_normal().string();
  std::optional<MountEntry> best;
  std::size_t best_len = 0;
  for (const auto& m : mounts) {
    const std::string& mp = m.mount_point;
    // The slash test stops a mere name prefix from matching: /mnt/data covers /mnt/data/x but not
    // /mnt/database.
    bool covers = mp == "/" || target == mp ||
                  (target.size() > mp.size() && target.compare(0, mp.size(), mp) == 0 && target[mp.size()] == '/');
    // The longest mount point wins. On equal length the later entry replaces the earlier, as a
    // newer mount on the same point hides the older.
    if (covers && (!best || mp.size() >= best_len)) {
      best = m;
      best_len = mp.size();
    }
  }
  return best;
}

bool is_network_filesystem(std::string_view fs_type) {
  static constexpr std::string_view kNetwork[] = {
      "nfs", "nfs4", "cifs", "smb3", "smbfs", "ncpfs", "afs", "ceph", "glusterfs", "9p", "coda",
      "fuse.sshfs", "fuse.rclone", "fuse.glusterfs", "fuse.cephfs", "fuse.s3fs", "fuse.davfs", "davfs",
      "lustre", "gpfs", "beegfs", "orangefs", "ocfs2",
  };
  for (auto name : kNetwork) {
    if (fs_type == name) return true;
  }
  return false;
}

bool is_network_path(const std::filesystem::path& path) {
  auto mounts = current_mounts();
  if (!mounts) return false;
  std::error_code ec;
  // Links are resolved first, so a local link into a network share counts as network. The path's
  // last parts need not exist; if resolving fails, the path is used as given.
  std::filesystem::path resolved = std::filesystem::weakly_canonical(path, ec);
  auto mount = mount_for_path(*mounts, ec ? path : resolved);
  return mount && is_network_filesystem(mount->fs_type);
}

}  // namespace ambrisa::platform

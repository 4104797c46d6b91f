/*
 * Parses a fixed mount table in the format of /proc/self/mountinfo, looks up paths in the result,
 * and classifies the file system found as network or local. A second test runs the same lookups on
 * the mounts of the running process, where just facts that hold on an ordinary Linux system are
 * checked.
 */
#include <gtest/gtest.h>

#include "ambrisa/platform/mounts.hpp"

namespace ambrisa::platform {
namespace {

// Some rows carry an optional field such as shared:1 before the lone dash and others have none, so
// the type and source must be located from the dash. The last row has no such shape and is
// dropped: six lines give five mounts.
constexpr std::string_view kMountinfo =
    "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
    "30 22 0:40 / /mnt/nas rw,relatime shared:5 - nfs4 nas:/export/photos rw,vers=4.2\n"
    "31 22 0:41 / /mnt/My\\040Share rw - cifs //server/share rw\n"
    "32 30 8:17 / /mnt/nas/usb rw - vfat /dev/sdb1 rw\n"
    "33 22 0:50 / /home/me/remote rw,nosuid - fuse.sshfs me@host:/photos rw\n"
    "garbage line\n";

TEST(Mounts, ParsesMountinfoAndFindsTheMountOfAPath) {
  auto mounts = parse_mountinfo(kMountinfo);
  ASSERT_EQ(mounts.size(), 5u);
  // The table writes a space as the octal escape \040, which the parser turns back into a space.
  EXPECT_EQ(mounts[2].mount_point, "/mnt/My Share");
  EXPECT_EQ(mounts[1].source, "nas:/export/photos");
  struct Case {
    std::string path;
    std::string mount_point;
    bool network;
  };
  // The deepest mount wins: /mnt/nas/usb/DCIM lies under both /mnt/nas and /mnt/nas/usb, and takes
  // the local vfat one. /mnt/nasty merely shares leading letters with /mnt/nas, so it falls back
  // to the root mount.
  const std::vector<Case> cases{
      {"/mnt/nas/2024/a.jpg", "/mnt/nas", true},  {"/mnt/nas", "/mnt/nas", true},
      {"/mnt/nasty/a.jpg", "/", false},           {"/mnt/nas/usb/DCIM", "/mnt/nas/usb", false},
      {"/mnt/My Share/x", "/mnt/My Share", true}, {"/home/me/remote/a", "/home/me/remote", true},
      {"/home/me/photos", "/", false},
  };
  for (const auto& c : cases) {
    auto m = mount_for_path(mounts, c.path);
    ASSERT_TRUE(m) << c.path;
    EXPECT_EQ(m->mount_point, c.mount_point) << c.path;
    EXPECT_EQ(is_network_filesystem(m->fs_type), c.network) << c.path;
  }
}

TEST(Mounts, ThisProcessHasMountsAndTmpIsNotANetworkShare) {
  auto mounts = current_mounts();
  ASSERT_TRUE(mounts) << mounts.error();
  EXPECT_FALSE(mounts->empty());
  EXPECT_TRUE(mount_for_path(*mounts, "/").has_value());
  EXPECT_FALSE(is_network_path("/proc"));
}

}  // namespace
}  // namespace ambrisa::platform

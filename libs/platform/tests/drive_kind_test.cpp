// Removable drives are told from sysfs: a partition's flag sits on its disk.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "ambrisa/platform/drive_kind.hpp"
#include "ambrisa/platform/uuid.hpp"

namespace ambrisa::platform {
namespace {

namespace fs = std::filesystem;

TEST(DriveKind, RemovableFlagOfTheDiskOrThePartition) {
  // The random name keeps runs that share the temporary directory apart.
  const fs::path sys = fs::temp_directory_path() / ("ambrisa-sys-" + Uuid::random_v4().to_string());
  // devices/<disk>/<partition>, with class/block links as the kernel makes them.
  auto disk = [&](const std::string& name, const char* flag, const std::string& partition) {
    const fs::path node = sys / "devices" / name;
    fs::create_directories(node / partition);
    // Only the disk's directory gets a flag file. The partition has none, so the answer for sdb1
    // has to come from its parent, reached through the link in class/block.
    std::ofstream(node / "removable") << flag << "\n";
    fs::create_directories(sys / "class" / "block");
    fs::create_directory_symlink(node, sys / "class" / "block" / name);
    fs::create_directory_symlink(node / partition, sys / "class" / "block" / partition);
  };
  disk("sdb", "1", "sdb1");
  disk("sda", "0", "sda1");
  struct Case {
    const char* device;
    bool removable;
  };
  // The last three have no entry in this tree: an unknown disk, a name that is not a device path
  // and a path that climbs out of /dev. They must read as not removable.
  for (const Case& c : {Case{"/dev/sdb1", true}, Case{"/dev/sdb", true}, Case{"/dev/sda1", false},
                        Case{"/dev/nvme9n1", false}, Case{"tmpfs", false}, Case{"/dev/../etc", false}}) {
    EXPECT_EQ(block_device_is_removable(c.device, sys), c.removable) << c.device;
  }
  fs::remove_all(sys);
  // This asks about the real machine, so the temporary directory must be on a local drive.
  EXPECT_EQ(drive_kind_of(fs::temp_directory_path()), DriveKind::local);
}

}  // namespace
}  // namespace ambrisa::platform

#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace desktop_test {

namespace fs = std::filesystem;

// A temporary folder (searchable by others, so a cluster owner can reach
// what lies below it) removed with everything in it.
struct TempFolder {
  TempFolder() {
    std::string pattern = (fs::temp_directory_path() / "ambrisa-desktop-test.XXXXXX").string();
    path = fs::path(::mkdtemp(pattern.data()));
    ::chmod(path.c_str(), 0755);
  }
  ~TempFolder() {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  fs::path path;
};

inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline void write_file(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// AddressSanitizer's runtime refuses a library opened with RTLD_DEEPBIND, which
// is how the camera devices load libgphoto2, and opened without it the library
// crashes inside the sanitized process. Tests that load it skip there.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kLoadsCameraLibrary = false;
#else
inline constexpr bool kLoadsCameraLibrary = true;
#endif
#define DESKTOP_TEST_SKIP_WITHOUT_CAMERA_LIBRARY()                                              \
  if (!::desktop_test::kLoadsCameraLibrary)                                                      \
  GTEST_SKIP() << "libgphoto2 cannot be loaded under AddressSanitizer: its runtime refuses "   \
                  "RTLD_DEEPBIND, and without it the library crashes in the sanitized process"

inline unsigned mode_of(const fs::path& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st.st_mode & 07777;
}

}  // namespace desktop_test

#pragma once

#include <filesystem>
#include <random>
#include <string>
#include <string_view>

namespace ambrisa::editing::testing {

// A fresh folder under the system's temporary folder (its canonical path),
// removed with everything in it at the end of the test.
struct TempFolder {
  std::filesystem::path path;

  explicit TempFolder(std::string_view prefix = "ambrisa-editing-test-") {
    std::random_device random;
    path = std::filesystem::temp_directory_path() /
           (std::string(prefix) + std::to_string(random()) + "-" + std::to_string(random()));
    std::filesystem::create_directories(path);
    path = std::filesystem::canonical(path);
  }
  ~TempFolder() {
    std::error_code error;
    std::filesystem::remove_all(path, error);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  std::filesystem::path operator/(std::string_view name) const { return path / name; }
};

}  // namespace ambrisa::editing::testing

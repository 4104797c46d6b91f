#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "ambrisa/media/probe.hpp"

namespace ambrisa::media::testing {

// A fresh folder removed with everything in it at the end of the test.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Runs a program with arguments (no shell); the test fails when it does not exit with 0.
void run_tool(const std::vector<std::string>& argv);
// Runs a program and returns its standard output.
std::string tool_output(const std::vector<std::string>& argv);

// A JPEG (or any format ffmpeg picks from the extension) from ffmpeg's test pattern.
void make_image(const std::filesystem::path& path, int width, int height);
// A short clip from the test pattern; `extra` goes before the output path.
void make_clip(const std::filesystem::path& path, const std::vector<std::string>& extra, int width = 160, int height = 120);
// Sets tags with exiftool (each like "-Orientation#=6").
void set_tags(const std::filesystem::path& path, const std::vector<std::string>& tags);
// Width and height as vipsheader reads them.
std::pair<int, int> image_size(const std::filesystem::path& path);

MediaEngine test_engine();

}  // namespace ambrisa::media::testing

#pragma once
// Runs the independent readers of tests/fixtures/check_written.py on files
// our writers made, and makes the temporary files they read.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace ambrisa::raw::test {

struct TempDir {
  std::filesystem::path path;
  TempDir();
  ~TempDir();
  std::filesystem::path file(const std::string& name) const { return path / name; }
};

void write_bytes(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes);

// Output of a checker run; `ok` is false (and `output` holds stderr) on failure.
struct CheckRun {
  bool ok = false;
  std::string output;
};
CheckRun run_checker(const std::vector<std::string>& args);
CheckRun run_program(const std::string& program, const std::vector<std::string>& args);

// The samples dcmdjpeg decodes from a lossless-JPEG stream.
std::vector<std::uint16_t> dcmdjpeg_decode(const std::vector<std::uint8_t>& stream, std::size_t width,
                                           std::size_t height, std::size_t cpp, unsigned bits, std::string& error);

}  // namespace ambrisa::raw::test

/*
 * Supplies the media tests with a temporary folder, generated pictures and clips, and measurements
 * of the results. The helpers that make or inspect media build an argument list and pass it to
 * tool_output, directly or through run_tool, so deadline and failure reporting live in one place.
 * Failures are reported as non-fatal expectations, and the caller carries on.
 */
#include "fixtures.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "ambrisa/platform/process.hpp"
#include "ambrisa/platform/uuid.hpp"

namespace ambrisa::media::testing {

namespace fs = std::filesystem;

// The random name keeps test processes that run at the same time out of each other's folders.
TempDir::TempDir()
    : path_(fs::temp_directory_path() / ("ambrisa-media-" + platform::Uuid::random_v4().to_string())) {
  fs::create_directories(path_);
}

TempDir::~TempDir() {
  std::error_code ec;
  // The overload with an error code does not throw for file system errors, which would end the
  // program from a destructor.
  fs::remove_all(path_, ec);
}

std::string tool_output(const std::vector<std::string>& argv) {
  platform::ProcessRequest request;
  request.program = argv.at(0);
  request.args.assign(argv.begin() + 1, argv.end());
  request.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  auto result = platform::run_process(request);
  // ASSERT macros cannot stand in a function that returns a value, hence EXPECT and the explicit
  // return.
  EXPECT_TRUE(result.has_value()) << argv.at(0) << ": " << (result ? "" : result.error().message);
  if (!result) return {};
  EXPECT_EQ(result->end, platform::ProcessEnd::exited) << argv.at(0);
  EXPECT_EQ(result->exit_code, 0) << argv.at(0) << ": " << result->stderr_bytes;
  return result->stdout_bytes;
}

void run_tool(const std::vector<std::string>& argv) { tool_output(argv); }

void make_image(const fs::path& path, int width, int height) {
  run_tool({"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-y", "-f", "lavfi", "-i",
            "testsrc=size=" + std::to_string(width) + "x" + std::to_string(height), "-frames:v", "1", "-update", "1",
            "file:" + path.string()});
}

void make_clip(const fs::path& path, const std::vector<std::string>& extra, int width, int height) {
  // Half a second at 10 frames per second gives five frames.
  std::vector<std::string> argv = {"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-y", "-f", "lavfi", "-i",
                                   "testsrc=size=" + std::to_string(width) + "x" + std::to_string(height) + ":rate=10",
                                   "-t", "0.5"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  argv.push_back("file:" + path.string());
  run_tool(argv);
}

void set_tags(const fs::path& path, const std::vector<std::string>& tags) {
  std::vector<std::string> argv = {"exiftool", "-q", "-overwrite_original"};
  argv.insert(argv.end(), tags.begin(), tags.end());
  argv.push_back(path.string());
  run_tool(argv);
}

std::pair<int, int> image_size(const fs::path& path) {
  auto w = tool_output({"vipsheader", "-f", "width", path.string()});
  auto h = tool_output({"vipsheader", "-f", "height", path.string()});
  // Empty output would make stoi throw; {0, 0} lets the caller's size comparison fail instead.
  // stoi ignores the newline after the number.
  if (w.empty() || h.empty()) return {0, 0};
  return {std::stoi(w), std::stoi(h)};
}

MediaEngine test_engine() {
  MediaEngine engine;
  engine.exiftool = "exiftool";
  engine.vips = "vips";
  engine.ffmpeg = "/usr/bin/ffmpeg";
  return engine;
}

}  // namespace ambrisa::media::testing

#include "ambrisa/media/frame_extraction.hpp"

#include <gtest/gtest.h>

#include "fixtures.hpp"

namespace ambrisa::media {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

class FrameExtractionTest : public ::testing::Test {
 protected:
  void SetUp() override { testing::make_clip(dir / "clip.mp4", {"-t", "3"}, 160, 120); }
  FrameExtractionRequest request(std::vector<FrameWindow> windows, std::uint16_t samples = 2) {
    return FrameExtractionRequest{dir / "clip.mp4", dir / "frames" / "a", std::move(windows), 128, samples};
  }
  TempDir dir;
};

TEST_F(FrameExtractionTest, SamplesSitAtSliceCentresAndFitTheEdge) {
  auto frames = extract_video_moment_frames(testing::test_engine(), request({{0, 1.5}, {1.5, 3.0}}), std::nullopt);
  ASSERT_TRUE(frames) << frames.error().message();
  ASSERT_EQ(frames->size(), 4u);
  const double expected[] = {0.375, 1.125, 1.875, 2.625};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_DOUBLE_EQ((*frames)[i].seconds, expected[i]);
    EXPECT_EQ((*frames)[i].window_index, i / 2);
    EXPECT_EQ((*frames)[i].frame_index, i % 2);
  }
  EXPECT_EQ((*frames)[3].path, dir / "frames" / "a" / "window-000001-frame-001.jpg");
  EXPECT_EQ(names_in(dir / "frames" / "a"),
            (std::vector<std::string>{"window-000000-frame-000.jpg", "window-000000-frame-001.jpg",
                                      "window-000001-frame-000.jpg", "window-000001-frame-001.jpg"}));
  EXPECT_EQ(testing::image_size((*frames)[0].path), std::make_pair(128, 96));
}

TEST_F(FrameExtractionTest, TargetPastTheLastFrameTakesTheNearestProbedFrame) {
  // 10 frames a second for 3 seconds: the last one is at 2.9 s, and FFmpeg
  // writes nothing for a seek to 2.95 s.
  auto frames = extract_video_moment_frames(testing::test_engine(), request({{2.9, 3.0}}, 1), std::nullopt);
  ASSERT_TRUE(frames) << frames.error().message();
  ASSERT_EQ(frames->size(), 1u);
  EXPECT_NEAR((*frames)[0].seconds, 2.9, 1e-6);
  EXPECT_GT(fs::file_size((*frames)[0].path), 0u);
}

TEST_F(FrameExtractionTest, AFailedWindowRemovesTheFramesAlreadyTaken) {
  auto frames = extract_video_moment_frames(testing::test_engine(), request({{0, 1}, {10, 11}}), std::nullopt);
  ASSERT_FALSE(frames);
  auto* failed = std::get_if<ToolFailed>(&frames.error().kind);
  ASSERT_NE(failed, nullptr) << frames.error().message();
  EXPECT_EQ(failed->engine, "video-moment");
  EXPECT_EQ(failed->path, (dir / "clip.mp4").string());
  EXPECT_TRUE(names_in(dir / "frames" / "a").empty());
}

TEST_F(FrameExtractionTest, RefusedRequests) {
  auto no_ffmpeg = testing::test_engine();
  no_ffmpeg.ffmpeg.reset();
  struct Case {
    const char* name;
    MediaEngine engine;
    FrameExtractionRequest request;
    std::string message;
  } cases[] = {
      {"missing source", testing::test_engine(), {dir / "none.mp4", dir / "f", {{0, 1}}, 128, 1},
       "unsupported media: " + (dir / "none.mp4").string()},
      {"folder source", testing::test_engine(), {dir.path(), dir / "f", {{0, 1}}, 128, 1},
       "unsupported media: " + dir.path().string()},
      {"no ffmpeg", no_ffmpeg, request({{0, 1}}), "unsupported media: " + (dir / "clip.mp4").string()},
      {"no windows", testing::test_engine(), request({}), "invalid frame extraction request"},
      {"no samples", testing::test_engine(), request({{0, 1}}, 0), "invalid frame extraction request"},
      {"65 samples", testing::test_engine(), request({{0, 1}}, 65), "invalid frame extraction request"},
      {"edge 127", testing::test_engine(), {dir / "clip.mp4", dir / "f", {{0, 1}}, 127, 1},
       "invalid frame extraction request"},
      {"edge 4097", testing::test_engine(), {dir / "clip.mp4", dir / "f", {{0, 1}}, 4097, 1},
       "invalid frame extraction request"},
  };
  for (auto& c : cases) {
    auto result = extract_video_moment_frames(c.engine, c.request, std::nullopt);
    ASSERT_FALSE(result) << c.name;
    EXPECT_NE(result.error().message().find(c.message), std::string::npos) << c.name << ": " << result.error().message();
  }
  EXPECT_FALSE(fs::exists(dir / "f"));
}

TEST_F(FrameExtractionTest, CancelledTokenStopsBeforeTheFirstSample) {
  CancellationToken token;
  token.cancel();
  auto frames = extract_video_moment_frames(testing::test_engine(), request({{0, 1}}), token);
  ASSERT_FALSE(frames);
  EXPECT_TRUE(std::holds_alternative<Cancelled>(frames.error().kind));
  EXPECT_TRUE(names_in(dir / "frames" / "a").empty());
}

TEST(FrameExtractionText, ToolSecondsAndProbeChoice) {
  EXPECT_EQ(tool_seconds(0), "0.000000");
  EXPECT_EQ(tool_seconds(1.0 / 3), "0.333333");
  EXPECT_EQ(tool_seconds(2.0000005), "2.000001");
  EXPECT_EQ(tool_seconds(1e20), "100000000000000000000.000000");
  auto probe = nlohmann::json::parse(
      R"({"frames":[{"best_effort_timestamp_time":"0.9"},{"best_effort_timestamp_time":"1.4"},)"
      R"({"best_effort_timestamp_time":1.5},{"best_effort_timestamp_time":"x"},{"best_effort_timestamp_time":"1.6"},)"
      R"({"best_effort_timestamp_time":"2.0"},{}]})");
  EXPECT_EQ(nearest_probed_frame(probe, 1.5, 1.0, 2.0), 1.4);  // 1.4 and 1.6 tie: the first wins; 2.0 is outside
  EXPECT_EQ(nearest_probed_frame(probe, 1.9, 1.0, 2.0), 1.6);
  EXPECT_EQ(nearest_probed_frame(probe, 0.5, 0.0, 0.5), std::nullopt);
  EXPECT_EQ(nearest_probed_frame(nlohmann::json::parse(R"({"frames":{}})"), 1, 0, 2), std::nullopt);
}

}  // namespace
}  // namespace ambrisa::media

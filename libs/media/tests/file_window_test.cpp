#include "ambrisa/media/file_window.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "ambrisa/media/capture_candidates.hpp"
#include "fixtures.hpp"

namespace ambrisa::media {
namespace {

namespace fs = std::filesystem;

TEST(LocalFileWindow, ReadsExactlyTheWindowOrFails) {
  testing::TempDir dir;
  const fs::path file = dir / "ten.bin";
  std::ofstream(file, std::ios::binary) << "0123456789";
  struct Case {
    std::uint64_t offset, length;
    std::string bytes;  // empty with `fails`: "early eof"
    bool fails;
  };
  const Case cases[] = {
      {0, 0, "", false},   {4, 0, "", false},  {0, 10, "0123456789", false}, {6, 4, "6789", false},
      {9, 1, "9", false},  {6, 5, "", true},   {10, 1, "", true},             {400, 1, "", true},
      {400, 0, "", false},
  };
  for (const auto& c : cases) {
    auto window = read_local_file_window(file, c.offset, c.length);
    if (c.fails) {
      ASSERT_FALSE(window.has_value()) << c.offset << "+" << c.length;
      EXPECT_EQ(window.error().message, "early eof");
      EXPECT_EQ(window.error().kind, MediaIoError::Kind::other);
    } else {
      ASSERT_TRUE(window.has_value()) << c.offset << "+" << c.length << ": " << window.error().message;
      EXPECT_EQ(std::string(window->begin(), window->end()), c.bytes);
    }
  }
  // A missing file and a folder fail with the system's error.
  auto missing = read_local_file_window(dir / "absent.bin", 0, 0);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, MediaIoError::Kind::system);
  EXPECT_EQ(missing.error().sys_errno, ENOENT);
  auto folder = read_local_file_window(dir.path(), 0, 1);
  ASSERT_FALSE(folder.has_value());
  EXPECT_EQ(folder.error().sys_errno, EISDIR);
}

TEST(CaptureTimeCandidates, TheFirstThatParsesWins) {
  using Candidates = std::vector<std::optional<std::string_view>>;
  const auto at = [](std::string_view rfc3339) { return parse_rfc3339_instant(rfc3339); };
  struct Case {
    Candidates candidates;
    std::optional<std::string_view> offset;
    std::optional<UtcInstant> expected;
  };
  const Case cases[] = {
      {{std::nullopt, "not a date", "2024:05:06 07:08:09+02:00"}, std::nullopt, at("2024-05-06T05:08:09Z")},
      {{"2024:05:06 07:08:09+02:00", "2023:01:01 00:00:00+00:00"}, std::nullopt, at("2024-05-06T05:08:09Z")},
      // Without an offset of its own a date needs a valid zone offset.
      {{"2024:05:06 07:08:09"}, "-03:00", at("2024-05-06T10:08:09Z")},
      {{"2024:05:06 07:08:09"}, std::nullopt, std::nullopt},
      {{"2024:05:06 07:08:09"}, "later", std::nullopt},
      {{"2024:05:06 07:08:09", "2024-05-06T07:08:09Z"}, std::nullopt, at("2024-05-06T07:08:09Z")},
      {{std::nullopt, "garbage", std::nullopt}, "+01:00", std::nullopt},
      {{}, "+01:00", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(first_parseable_capture_time(c.candidates, c.offset), c.expected)
        << (c.candidates.empty() || !c.candidates.front() ? "-" : *c.candidates.front());
  }
}

}  // namespace
}  // namespace ambrisa::media

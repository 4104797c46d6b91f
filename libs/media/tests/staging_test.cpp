/*
 * Tests how a source file is staged before processing: a path that the options' predicate counts
 * as network is copied under the cache root, while a local one is used where it lies. The fixture
 * gives each test a fresh folder whose "net" part plays the network share. One test follows a copy
 * through acquire, reuse, release and replacement by listing the staging folder, the other checks
 * which names pruning may select.
 */
#include "ambrisa/media/staging.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "fixtures.hpp"

namespace {

namespace fs = std::filesystem;
using namespace ambrisa::media;
using ambrisa::media::testing::TempDir;

const std::string kHash(64, 'a');

struct StagingTest : ::testing::Test {
  TempDir dir;
  // The initialiser reads dir, so dir has to stay declared above this member.
  StagingOptions options{dir / "cache", [this](const fs::path& p) { return p.string().starts_with((dir / "net").string()); }};
  fs::path write(const std::string& relative, const std::string& bytes) {
    auto path = dir / relative;
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  std::vector<std::string> names(const fs::path& folder) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename().string());
    // Directory order is unspecified. Sorting also puts the dotted marker ahead of the copy, since
    // '.' comes before 'a'.
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_F(StagingTest, LocalSourcesAreReadInPlace) {
  auto local = write("local/a.jpg", "abc");
  auto staged = acquire_processing_source(local, kHash, options, StagingKind::image);
  ASSERT_TRUE(staged);
  EXPECT_EQ(*staged, local);
  EXPECT_FALSE(fs::exists(dir / "cache"));
}

TEST_F(StagingTest, NetworkSourcesAreCopiedOnceMarkedAndReleased) {
  auto source = write("net/share/Clip.MOV", "video bytes");
  auto first = acquire_processing_source(source, kHash, options, StagingKind::video);
  ASSERT_TRUE(first) << first.error().message;
  auto folder = dir / "cache/processing-staging/videos";
  EXPECT_EQ(*first, folder / (kHash + ".MOV"));
  EXPECT_EQ(names(folder), (std::vector<std::string>{"." + kHash + ".MOV.active", kHash + ".MOV"}));
  auto modified = fs::last_write_time(*first);
  auto again = acquire_processing_source(source, kHash, options, StagingKind::video);
  ASSERT_TRUE(again);
  EXPECT_EQ(fs::last_write_time(*again), modified);  // reused, not copied again
  // Two acquisitions are followed by a single release and the marker is gone, so it does not count
  // users.
  release_processing_source(*again, options.cache_root);
  EXPECT_EQ(names(folder), std::vector<std::string>{kHash + ".MOV"});
  // A copy whose size no longer matches is replaced.
  write("net/share/Clip.MOV", "longer video bytes");
  // The source grew from 11 to 18 bytes while the staged copy kept the old size.
  auto fresh = acquire_processing_source(source, kHash, options, StagingKind::video);
  ASSERT_TRUE(fresh);
  std::ifstream in(*fresh);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), "longer video bytes");

  auto bare = write("net/share/clip", "x");
  auto unnamed = stage_processing_source(bare, std::nullopt, options, StagingKind::image, false);
  ASSERT_TRUE(unnamed);
  EXPECT_TRUE(unnamed->filename().string().starts_with("stage-"));
  EXPECT_EQ(unnamed->extension(), "");
  auto missing = acquire_processing_source(dir / "net/none.jpg", kHash, options, StagingKind::image);
  EXPECT_FALSE(missing);
  // This changes the fixture's own options, so it has to follow the steps that need a cache root.
  options.cache_root.clear();
  auto no_root = acquire_processing_source(source, kHash, options, StagingKind::image);
  ASSERT_FALSE(no_root);
  EXPECT_EQ(no_root.error().message, "thumbnail cache root is unavailable");
}

TEST_F(StagingTest, PruneFilterSkipsMarkersMarkedCopiesAndPartialFiles) {
  auto base = std::string("cache/processing-staging/images/");
  struct Case {
    std::string name;
    bool candidate;
  } cases[] = {{"x.jpg.active", false}, {"x.jpg", false},    {"a.partial", false},
               {"b.stage-1234.jpg", false}, {"stage-5678.jpg", true}, {"y.jpg", true}};
  // The marker is the copy's name with a leading dot and ".active" behind it, which is what rules
  // out x.jpg while y.jpg stays a candidate.
  write(base + ".x.jpg.active", "");
  for (const auto& c : cases) write(base + c.name, "1234");
  for (const auto& c : cases) {
    auto candidate = select_staging_prune_candidate(dir / (base + c.name));
    EXPECT_EQ(candidate.has_value(), c.candidate) << c.name;
    if (candidate) {
      EXPECT_EQ(candidate->byte_length, 4u);
      EXPECT_FALSE(candidate->is_video);
    }
  }
  // The file lies under "images", yet a "videos" folder higher up in the path is enough to make it
  // count as video.
  auto video_root = write("videos/cache/processing-staging/images/z.jpg", "1");
  EXPECT_TRUE(select_staging_prune_candidate(video_root).value().is_video);
}

}  // namespace

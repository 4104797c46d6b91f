/*
 * Exercises the on-disk cache of subject masks against real temporary folders. One test counts how
 * often the supplied model runs, to tell a cached answer from a computed one. The other fills a
 * folder with files of chosen ages and checks which survive pruning, once just below the limit and
 * once at it.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "ambrisa/editing/saliency_cache.hpp"
#include "ambrisa/platform/sha256.hpp"
#include "temp_folder.hpp"

namespace ambrisa::editing {
namespace {

namespace fs = std::filesystem;

SaliencyRaster raster(std::uint32_t width, std::uint32_t height, std::uint8_t shade) {
  // Widening width first makes the product std::size_t, so large dimensions do not wrap at 32
  // bits.
  return {width, height, std::vector<std::uint8_t>(std::size_t{width} * height, shade)};
}

TEST(SaliencyCache, ComputedOnceThenReadBack) {
  const testing::TempFolder root;
  const auto source = root / "photo.jpg";
  // The temporary stream is flushed and closed at the end of this statement, so the bytes are on
  // disk before the source is hashed.
  std::ofstream(source, std::ios::binary) << "source bytes";
  int runs = 0;
  auto model = [&](SaliencyRaster answer) {
    // The answer is captured by value because the parameter ends with the outer call; runs is
    // captured by reference so that all the models share one counter.
    return [&runs, answer] {
      ++runs;
      return std::expected<SaliencyRaster, std::string>(answer);
    };
  };
  const auto first =
      load_or_compute_subject_saliency_mask(root.path, "k1", source, 3, 2, "u2netp", model(raster(3, 2, 200)));
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(runs, 1);
  // The file name joins the caller's key and the SHA-256 of the source's content, below a folder
  // named after the model.
  const fs::path cached =
      root / "derived" / "subject-saliency" / "u2netp" / ("k1-" + platform::sha256_hex("source bytes") + ".png");
  EXPECT_TRUE(fs::is_regular_file(cached));
  // This model would answer with shade 1, so equal pixels and an unchanged counter together show
  // that the stored 200s came back.
  const auto hit =
      load_or_compute_subject_saliency_mask(root.path, "k1", source, 3, 2, "u2netp", model(raster(3, 2, 1)));
  ASSERT_TRUE(hit) << hit.error();
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(hit->pixels, first->pixels);
  // A source of another size does not take the cached mask: it is recomputed.
  const auto resized =
      load_or_compute_subject_saliency_mask(root.path, "k1", source, 4, 2, "u2netp", model(raster(4, 2, 9)));
  ASSERT_TRUE(resized) << resized.error();
  EXPECT_EQ(runs, 2);
  EXPECT_EQ(resized->pixels, raster(4, 2, 9).pixels);
  // The model's failure is the answer; a missing source cannot be hashed.
  auto failing = [] { return std::expected<SaliencyRaster, std::string>(std::unexpected("model is unavailable")); };
  EXPECT_EQ(load_or_compute_subject_saliency_mask(root.path, "k2", source, 3, 2, "u2netp", failing).error(),
            "model is unavailable");
  EXPECT_EQ(
      load_or_compute_subject_saliency_mask(root.path, "k2", root / "missing.jpg", 3, 2, "u2netp", failing).error(),
      "No such file or directory");
}

TEST(SaliencyCache, PruningKeepsTheNewest) {
  // With 511 other files nothing is removed. With 512 the oldest 128 go, k-0 to k-127, which
  // leaves 384.
  for (const std::size_t others : {std::size_t{511}, std::size_t{512}}) {
    const testing::TempFolder folder;
    const auto now = fs::file_time_type::clock::now();
    for (std::size_t i = 0; i < others; ++i) {
      const auto path = folder / ("k-" + std::to_string(i) + ".png");
      std::ofstream(path) << "x";
      // A higher index means a newer file, one minute apart, so the age order is known and does
      // not depend on how fast the loop writes.
      fs::last_write_time(path, now - std::chrono::hours(1000) + std::chrono::minutes(i));
    }
    // Older than the numbered files, yet it survives: the upper-case extension keeps it out of
    // pruning.
    std::ofstream(folder / "OLD.PNG") << "x";
    fs::last_write_time(folder / "OLD.PNG", now - std::chrono::hours(5000));
    fs::create_directories(folder / "sub.png");
    const auto committed = folder / "new.png";
    std::ofstream(committed) << "x";
    // The committed file is the oldest of all here, so only its being passed as the second
    // argument can save it.
    fs::last_write_time(committed, now - std::chrono::hours(9000));
    prune_subject_saliency_cache(folder.path, committed);
    EXPECT_TRUE(fs::exists(committed));
    EXPECT_TRUE(fs::exists(folder / "OLD.PNG"));
    EXPECT_TRUE(fs::exists(folder / "sub.png"));
    EXPECT_EQ(fs::exists(folder / "k-0.png"), others == 511);
    EXPECT_EQ(fs::exists(folder / "k-127.png"), others == 511);
    EXPECT_TRUE(fs::exists(folder / "k-128.png"));
    std::size_t left = 0;
    // The comparison is case-sensitive, so OLD.PNG is not counted, while the directory sub.png is.
    for (const auto& item : fs::directory_iterator(folder.path)) left += item.path().extension() == ".png";
    EXPECT_EQ(left, others == 511 ? 511 + 2 : 384 + 2);  // besides the committed file and the subfolder
  }
}

}  // namespace
}  // namespace ambrisa::editing

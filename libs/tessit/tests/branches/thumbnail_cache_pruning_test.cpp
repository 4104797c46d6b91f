/*
 * Checks how paths below the thumbnails folder are classified, how the cache is trimmed to a byte
 * budget, and how that budget is read from the environment. The classification cases are checks on
 * path text and need no files. The pruning test builds a scratch library from a migrated database
 * and a temporary root, gives its files chosen sizes and ages, prunes, and then looks at both the
 * files left on disk and the thumbnail_artifacts rows. The last test sets a process-wide
 * environment variable and unsets it again at the end.
 */
#include "ambrisa/library/thumbnail_cache.hpp"
#include "ambrisa/tessit/branches/thumbnail_cache_pruning.hpp"
#include "ambrisa/testsupport/migrated_database.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

namespace {

namespace fs = std::filesystem;
using namespace ambrisa;
using library::ThumbnailCacheEntryKind;

// Two characters plus 62 more make the 64 hex digits of a hash. The first two must equal the
// folder above it, so kHashA belongs below ab and kHashB below cd.
const std::string kHashA = "ab" + std::string(62, '1');
const std::string kHashB = "cd" + std::string(62, '2');

TEST(ThumbnailCacheEntry, ClassifiesByLayout) {
  const fs::path folder = "/cache/thumbnails";
  struct Case {
    std::string relative;
    ThumbnailCacheEntryKind kind;
  };
  // The hash folder must begin with its parent's name, case included: AB above ab11... is refused,
  // AB above AB11... passes. substr(1) leaves 63 characters, and ab, 61 ones and g has the right
  // length but a digit that is not hex. The v3 level may be absent, yet v4 or an extra folder in
  // front is refused. A temporary name needs something after .tmp.
  const Case cases[] = {
      {"v3/ab/" + kHashA + "/grid.webp", ThumbnailCacheEntryKind::Thumbnail},
      {"ab/" + kHashA + "/tiny.jpg", ThumbnailCacheEntryKind::Thumbnail},
      {"v3/ab/" + kHashA + "/grid.webp.tmp.123", ThumbnailCacheEntryKind::Temporary},
      {".tmp.x", ThumbnailCacheEntryKind::NotCacheEntry},
      {"v3/ab/" + kHashA + "/grid.webp.tmp", ThumbnailCacheEntryKind::NotCacheEntry},
      {"v3/AB/" + kHashA + "/grid.webp", ThumbnailCacheEntryKind::NotCacheEntry},
      {"v3/AB/AB" + std::string(62, '1') + "/grid.webp", ThumbnailCacheEntryKind::Thumbnail},
      {"v3/ab/" + kHashA.substr(1) + "/grid.webp", ThumbnailCacheEntryKind::NotCacheEntry},
      {"v3/ab/ab" + std::string(61, '1') + "g/grid.webp", ThumbnailCacheEntryKind::NotCacheEntry},
      {"v4/ab/" + kHashA + "/grid.webp", ThumbnailCacheEntryKind::NotCacheEntry},
      {"x/v3/ab/" + kHashA + "/grid.webp", ThumbnailCacheEntryKind::NotCacheEntry},
      {"v3/ab/" + kHashA + "/Grid.webp", ThumbnailCacheEntryKind::NotCacheEntry},
  };
  for (const auto& c : cases) EXPECT_EQ(library::parse_thumbnail_cache_entry(folder / c.relative, folder), c.kind) << c.relative;
  // A correct layout is not enough: the path must also lie below the folder that was passed in.
  EXPECT_EQ(library::parse_thumbnail_cache_entry("/elsewhere/v3/ab/" + kHashA + "/grid.webp", folder),
            ThumbnailCacheEntryKind::NotCacheEntry);
}

// The library is built from the database pool and the root, so both must stay declared before it.
struct Cache {
  testsupport::MigratedDatabase database;
  fs::path root = fs::temp_directory_path() / ("prune-" + platform::Uuid::random_v4().to_string());
  library::LibraryContext library{database.pool(), root};

  ~Cache() { fs::remove_all(root); }
  fs::path write(const std::string& relative, std::size_t bytes, int age_seconds) {
    const fs::path path = root / "thumbnails" / relative;
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << std::string(bytes, 'x');
    // The stream above is a temporary that closes at its semicolon, so the write is finished
    // before the time is set and cannot move it forward again. A larger age means an older file.
    fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::seconds(age_seconds));
    return path;
  }
};

TEST(ThumbnailCachePruning, RemovesOldestUntilTheBudgetFitsAndTheirRows) {
  Cache cache;
  const auto oldest = cache.write("v3/ab/" + kHashA + "/grid.webp", 100, 300);
  const auto middle = cache.write("v3/ab/" + kHashA + "/tiny.webp", 100, 200);
  const auto newest = cache.write("v3/cd/" + kHashB + "/grid.webp", 100, 100);
  // This file and the next are older and ten times larger than the thumbnails. If their bytes
  // counted towards the budget, or if they could be removed, the survivors checked below would be
  // different.
  const auto temporary = cache.write("v3/cd/" + kHashB + "/grid.webp.tmp.1", 1000, 900);
  const auto stranger = cache.write("v3/cd/notes.txt", 1000, 900);
  {
    // The connection lives only in this block, so it is released before pruning starts.
    auto conn = cache.database.pool().acquire();
    const auto space = platform::Uuid::random_v4();
    const auto asset = platform::Uuid::random_v4();
    for (const char* statement : {"INSERT INTO spaces (space_id) VALUES ($1)"}) ASSERT_TRUE((*conn)->execute(statement, {space}));
    ASSERT_TRUE((*conn)->execute("INSERT INTO blobs (blob_hash) VALUES ($1)", {kHashA}));
    ASSERT_TRUE((*conn)->execute("INSERT INTO assets (asset_id, space_id, original_blob_hash, media_kind) VALUES ($1, $2, $3, 'image')",
                                 {asset, space, kHashA}));
    // cache_path holds the full path of the oldest file, which ties this row to the one file that
    // pruning removes.
    auto inserted = (*conn)->execute(
        "INSERT INTO thumbnail_artifacts (asset_id, tier, cache_path, byte_length, source_blob_hash) VALUES ($1, 'grid', $2, 100, $3)",
        {asset, oldest.string(), kHashA});
    ASSERT_TRUE(inserted.has_value()) << inserted.error().message();
  }
  // 300 bytes of thumbnails against a budget of 299: only the oldest goes.
  ASSERT_TRUE(tessit::prune_thumbnail_cache(cache.library, 299).has_value());
  // Removing 100 of the 300 bytes leaves 200, so pruning stops here and the middle file stays.
  EXPECT_FALSE(fs::exists(oldest));
  EXPECT_TRUE(fs::exists(middle));
  EXPECT_TRUE(fs::exists(newest));
  EXPECT_TRUE(fs::exists(temporary));
  EXPECT_TRUE(fs::exists(stranger));
  auto conn = cache.database.pool().acquire();
  auto rows = (*conn)->query_one("SELECT count(*)::text AS n FROM thumbnail_artifacts");
  EXPECT_EQ(*rows->get<std::string>("n"), "0");
  // Within the budget nothing goes; a missing thumbnails folder is fine too.
  ASSERT_TRUE(tessit::prune_thumbnail_cache(cache.library, 1000).has_value());
  EXPECT_TRUE(fs::exists(middle));
  fs::remove_all(cache.root / "thumbnails");
  EXPECT_TRUE(tessit::prune_thumbnail_cache(cache.library, 1).has_value());
}

TEST(ThumbnailCachePruning, TheBudgetVariableNeedsAtLeast128MiB) {
  struct Case {
    const char* value;
    std::optional<std::uint64_t> budget;
  };
  // 134217728 is 128 * 1024 * 1024 and is the smallest value accepted. One byte less gives no
  // budget at all instead of being raised to the minimum. A leading plus sign is read, a leading
  // space is not.
  const Case cases[] = {{"134217728", 134217728}, {"+134217729", 134217729}, {"134217727", std::nullopt},
                        {"-1", std::nullopt},      {"lots", std::nullopt},     {" 134217728", std::nullopt}};
  for (const auto& c : cases) {
    ::setenv("AMBRISA_THUMBNAIL_CACHE_LIMIT_BYTES", c.value, 1);
    EXPECT_EQ(tessit::thumbnail_cache_limit_bytes(), c.budget) << c.value;
  }
  ::unsetenv("AMBRISA_THUMBNAIL_CACHE_LIMIT_BYTES");
  // An unset variable and a refused value look the same to the caller.
  EXPECT_EQ(tessit::thumbnail_cache_limit_bytes(), std::nullopt);
}

}  // namespace

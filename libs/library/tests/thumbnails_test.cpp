#include <gtest/gtest.h>

#include "ambrisa/library/jobs.hpp"
#include "ambrisa/library/thumbnails.hpp"
#include "catalog_fixture.hpp"

namespace ambrisa::library {
namespace {

using platform::Uuid;
namespace fs = std::filesystem;

class ThumbnailTest : public testing::CatalogTest {
 public:
  fs::path root;
  Uuid library;

  void SetUp() override {
    CatalogTest::SetUp();
    root = dir.path() / "photos";
    fs::create_directories(root);
    library = add_library(root.string());
  }

  // An asset with one reachable local original.
  Uuid asset_with_file(const std::string& name, const std::string& media_kind = "image") {
    testing::write_file(root / name, name);
    Uuid asset = add_asset(testing::sha256_hex(name));
    sql("UPDATE assets SET media_kind = $1 WHERE asset_id = $2", {media_kind, asset});
    add_source(asset, library, name, static_cast<std::int64_t>(name.size()), testing::mtime_nanos(root / name));
    return asset;
  }

  struct JobRow {
    std::string key;
    nlohmann::json payload;
  };
  std::vector<JobRow> jobs() {
    auto conn = database.pool().acquire();
    auto rows = (*conn)->query(
        "SELECT deduplication_key, payload::text AS payload FROM jobs WHERE kind = 'generate_thumbnail' "
        "ORDER BY created_at, job_id");
    std::vector<JobRow> out;
    for (const auto& row : *rows) {
      out.push_back({*row.get<std::string>("deduplication_key"),
                     nlohmann::json::parse(*row.get<std::string>("payload"))});
    }
    return out;
  }
};

TEST(ThumbnailTier, ParsesExactNamesAndNamesCachePaths) {
  EXPECT_EQ(parse_thumbnail_tier("tiny").value(), ThumbnailTier::Tiny);
  EXPECT_EQ(parse_thumbnail_tier("preview").value(), ThumbnailTier::Preview);
  for (std::string bad : {"Grid", "", "large"}) {
    EXPECT_EQ(parse_thumbnail_tier(bad).error().message(), "unknown thumbnail tier: " + bad);
  }
  EXPECT_EQ(thumbnail_cache_path("/c", "abcdef", ThumbnailTier::Grid), fs::path("/c/thumbnails/v3/ab/abcdef/grid.webp"));
  jobs::PayloadRevisions old{"a", std::nullopt};
  EXPECT_FALSE(jobs::payload_revisions_differ({"a", std::nullopt}, old));
  EXPECT_FALSE(jobs::payload_revisions_differ({std::nullopt, std::nullopt}, old));
  EXPECT_TRUE(jobs::payload_revisions_differ({"b", std::nullopt}, old));
  EXPECT_TRUE(jobs::payload_revisions_differ({"a", "p"}, old));
}

TEST_F(ThumbnailTest, TierClassAndPayload) {
  auto ctx = context();
  Uuid image = asset_with_file("a.jpg");
  Uuid video = asset_with_file("v.mov", "video");
  ASSERT_TRUE(request_thumbnail(ctx, image, "tiny", false, false));
  ASSERT_TRUE(request_thumbnail(ctx, image, "grid", false, false));  // shares the job
  ASSERT_TRUE(request_thumbnail(ctx, image, "preview", false, false));
  ASSERT_TRUE(request_thumbnail(ctx, video, "preview", false, false));
  auto rows = jobs();
  ASSERT_EQ(rows.size(), 3u);
  const std::string hash = testing::sha256_hex("a.jpg");
  EXPECT_EQ(rows[0].key, "asset:" + image.to_string() + ":thumbnail:grid");
  const nlohmann::json expected{
      {"assetId", image.to_string()},
      {"source", fs::canonical(root / "a.jpg").string()},
      {"destination", (dir.path() / "cache" / "thumbnails" / "v3" / hash.substr(0, 2) / hash / "grid.webp").string()},
      {"tier", "grid"},
      {"sourceRevision", hash},
      {"analysisEscalation", false},
      {"priorityEpoch", 0},
      {"forceRegenerate", true},
      {"queueClass", "live"}};
  EXPECT_EQ(rows[0].payload, expected);
  EXPECT_EQ(rows[1].key, "asset:" + image.to_string() + ":thumbnail:preview");
  EXPECT_EQ(rows[1].payload["tier"], "preview");
  EXPECT_EQ(rows[2].key, "asset:" + video.to_string() + ":thumbnail:grid");
  EXPECT_EQ(rows[2].payload["tier"], "grid");
  EXPECT_EQ(rows[2].payload["queueClass"], "backfill");
}

TEST_F(ThumbnailTest, BumpsReuseAndNothingToDo) {
  auto ctx = context();
  Uuid image = asset_with_file("a.jpg");
  ASSERT_TRUE(request_thumbnail(ctx, image, "grid", true, true));
  auto rows = jobs();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].payload["interactive"], true);
  EXPECT_EQ(rows[0].payload["analysisEscalation"], true);

  // A failed job with the same original stands for the request.
  sql("UPDATE jobs SET state = 'failed'");
  ASSERT_TRUE(request_thumbnail(ctx, image, "grid", false, false));
  EXPECT_EQ(jobs().size(), 1u);
  // A succeeded job never does: the payload forces regeneration.
  sql("UPDATE jobs SET state = 'succeeded'");
  ASSERT_TRUE(request_thumbnail(ctx, image, "grid", false, false));
  EXPECT_EQ(jobs().size(), 2u);

  // Nothing to do: no asset, an offline source, an unknown tier of a missing asset.
  EXPECT_TRUE(request_thumbnail(ctx, Uuid::random_v4(), "no-such-tier", false, false));
  EXPECT_EQ(request_thumbnail(ctx, image, "huge", false, false).error().message(), "unknown thumbnail tier: huge");
  fs::remove_all(root);
  sql("DELETE FROM jobs");
  EXPECT_TRUE(request_thumbnail(ctx, image, "grid", false, false));
  EXPECT_TRUE(jobs().empty());
}

TEST_F(ThumbnailTest, RegenerateForgetsTheStoredTier) {
  auto ctx = context();
  Uuid image = asset_with_file("a.jpg");
  sql("INSERT INTO thumbnail_artifacts (asset_id, tier, cache_path, byte_length) VALUES ($1, 'tiny', '/x', 1), ($1, 'grid', '/y', 1)",
      {image});
  auto done = regenerate_thumbnail(ctx, image, "tiny", false);
  ASSERT_TRUE(done) << done.error().message();
  auto conn = database.pool().acquire();
  auto left = (*conn)->query("SELECT tier FROM thumbnail_artifacts WHERE asset_id = $1", {image});
  ASSERT_EQ(left->size(), 1u);
  EXPECT_EQ(*(*left)[0].get<std::string>("tier"), "grid");
  ASSERT_EQ(jobs().size(), 1u);
  EXPECT_EQ(jobs()[0].key, "asset:" + image.to_string() + ":thumbnail:grid");
}

}  // namespace
}  // namespace ambrisa::library

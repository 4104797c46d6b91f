// Nearest visual neighbours on a real catalog with pgvector: the seed and
// hidden assets left out, the threshold and limit, ties by identifier, the
// 1024-dimension index form and the seed without an embedding.
#include "ambrisa/db/catalog/similar_assets.hpp"

#include <cmath>
#include <numbers>

#include "catalog_fixture.hpp"

namespace ambrisa::db::catalog::testing {
namespace {

class SimilarAssetsTest : public CatalogTest {
 protected:
  void SetUp() override {
    space_ = make_space();
    source_ = make_source(space_, "/photos");
    profile_ = make_model_profile(space_, "visual_embedding");
  }

  // An asset whose embedding points at `angle` degrees in the first plane of `dimensions`.
  Uuid embedded(double angle, int dimensions = 3, const AssetSpec& spec = {}) {
    const Uuid asset = make_asset(space_, source_, spec);
    sql("INSERT INTO asset_visual_embeddings (asset_id, space_id, model_profile_id, source_blob_hash, embedding) "
        "SELECT asset_id, space_id, $2, original_blob_hash, (SELECT ('[' || cos(radians($3)) || ',' || "
        "sin(radians($3)) || repeat(',0', $4 - 2) || ']')::vector) FROM assets WHERE asset_id = $1",
        {asset, profile_, angle, static_cast<std::int32_t>(dimensions)});
    return asset;
  }

  std::vector<Uuid> ids(const SimilarAssets& found) {
    std::vector<Uuid> out;
    for (const auto& hit : found.hits) out.push_back(hit.asset_id);
    return out;
  }

  Uuid space_, source_, profile_;
};

TEST_F(SimilarAssetsTest, NearestVisibleAssetsAboveTheThreshold) {
  const Uuid seed = embedded(0);
  const Uuid near = embedded(10);
  const Uuid far = embedded(80);  // cosine 0.17: below 0.72
  embedded(5, 3, {.archived = true});
  embedded(5, 3, {.trashed = true});
  embedded(5, 3, {.file_state = "missing"});
  embedded(1, 4);  // another dimension count
  Uuid tie_a = embedded(20);
  Uuid tie_b = embedded(-20);
  if (tie_b < tie_a) std::swap(tie_a, tie_b);

  auto found = find_similar_assets(pool(), space_, seed, profile_, 0.72F, 48);
  ASSERT_TRUE(found) << found.error().message();
  ASSERT_TRUE(found->profile_version);
  EXPECT_EQ(ids(*found), (std::vector<Uuid>{near, tie_a, tie_b}));
  EXPECT_NEAR(found->hits[0].similarity, std::cos(10 * std::numbers::pi / 180), 1e-5);
  auto one = find_similar_assets(pool(), space_, seed, profile_, 0.0F, 1);
  ASSERT_TRUE(one);
  EXPECT_EQ(ids(*one), std::vector<Uuid>{near});
  auto everything = find_similar_assets(pool(), space_, seed, profile_, 0.0F, 100);
  ASSERT_TRUE(everything);
  EXPECT_EQ(everything->hits.back().asset_id, far);

  const Uuid bare = make_asset(space_, source_);
  auto unanalysed = find_similar_assets(pool(), space_, bare, profile_, 0.72F, 48);
  ASSERT_TRUE(unanalysed);
  EXPECT_FALSE(unanalysed->profile_version);
  EXPECT_TRUE(unanalysed->hits.empty());

  const struct {
    float minimum;
    std::uint16_t limit;
    std::string message;
  } refusals[] = {{0.5F, 0, "similar-zevir result size must be between 1 and 100"},
                  {2.0F, 101, "similar-zevir result size must be between 1 and 100"},
                  {-0.01F, 10, "similarity threshold must be a finite value from zero through one"},
                  {1.01F, 10, "similarity threshold must be a finite value from zero through one"}};
  for (const auto& r : refusals) {
    auto refused = find_similar_assets(pool(), space_, seed, profile_, r.minimum, r.limit);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), r.message);
  }
}

TEST_F(SimilarAssetsTest, TheIndexedDimensionGivesTheSameAnswer) {
  const Uuid seed = embedded(0, 1024);
  const Uuid near = embedded(10, 1024);
  embedded(10, 3);
  auto found = find_similar_assets(pool(), space_, seed, profile_, 0.5F, 10);
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_EQ(ids(*found), std::vector<Uuid>{near});
  EXPECT_NEAR(found->hits[0].similarity, std::cos(10 * std::numbers::pi / 180), 1e-5);
}

}  // namespace
}  // namespace ambrisa::db::catalog::testing

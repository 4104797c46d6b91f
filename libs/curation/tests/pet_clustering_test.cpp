// Pet identity clustering: complete linkage, pair order by key, inclusive
// bound, and the one error for any broken input.
#include <gtest/gtest.h>

#include <cmath>

#include "ambrisa/curation/pet_clustering.hpp"

namespace ambrisa::curation {
namespace {

// A unit vector at `degrees` in the plane of the first two axes.
std::vector<float> at_angle(double degrees) {
  std::vector<float> v(kPetEmbeddingLength, 0.0F);
  const double r = degrees * M_PI / 180.0;
  v[0] = static_cast<float>(std::cos(r));
  v[1] = static_cast<float>(std::sin(r));
  return v;
}

PetClusterDetection pet(std::string key, double degrees, PetSpecies species = PetSpecies::cat) {
  return {std::move(key), species, at_angle(degrees)};
}

using Keys = std::vector<std::vector<std::string>>;

Keys keys_of(const std::vector<PetCluster>& clusters) {
  Keys out;
  for (const auto& c : clusters) out.push_back(c.members);
  return out;
}

Keys run(std::vector<PetClusterDetection> detections, std::vector<PetCandidatePair> pairs, float max = 0.55F) {
  auto clusters = cluster_pet_identities(std::move(detections), std::move(pairs), max);
  EXPECT_TRUE(clusters.has_value());
  return clusters ? keys_of(*clusters) : Keys{};
}

TEST(PetClustering, CompleteLinkageFollowsThePairOrder) {
  // a~b and b~c, but a is far from c: the pair that sorts first wins.
  EXPECT_EQ(run({pet("c", 100), pet("a", 0), pet("b", 50)}, {{"b", "c"}, {"a", "b"}}),
            (Keys{{"a", "b"}, {"c"}}));
  EXPECT_EQ(run({pet("a", 100), pet("b", 50), pet("c", 0)}, {{"a", "b"}, {"b", "c"}}),
            (Keys{{"a", "b"}, {"c"}}));
  EXPECT_EQ(run({pet("x", 0), pet("y", 100), pet("z", 50)}, {{"x", "z"}, {"z", "y"}}),
            (Keys{{"x", "z"}, {"y"}}));
}

TEST(PetClustering, PairsThatChangeNothing) {
  const std::vector<PetClusterDetection> two = {pet("a", 0), pet("b", 10, PetSpecies::dog)};
  EXPECT_EQ(run(two, {{"a", "b"}}), (Keys{{"a"}, {"b"}}));                       // cat and dog
  EXPECT_EQ(run({pet("a", 0), pet("b", 10)}, {{"a", "zz"}, {"q", "b"}}), (Keys{{"a"}, {"b"}}));  // unknown keys
  EXPECT_EQ(run({pet("a", 0), pet("b", 10)}, {{"b", "a"}, {"a", "b"}, {"a", "b"}}), (Keys{{"a", "b"}}));
  EXPECT_EQ(run({}, {}), Keys{});
  EXPECT_EQ(run({pet("only", 0)}, {}), (Keys{{"only"}}));
  // The bound is inclusive: perpendicular vectors are exactly 1 apart.
  EXPECT_EQ(run({pet("a", 0), pet("b", 90)}, {{"a", "b"}}, 1.0F), (Keys{{"a", "b"}}));
}

TEST(PetClustering, BrokenInputsFailWholly) {
  auto scaled = [](float factor) {
    PetClusterDetection d = pet("a", 0);
    d.embedding[0] *= factor;
    return d;
  };
  PetClusterDetection short_one = pet("a", 0);
  short_one.embedding.pop_back();
  PetClusterDetection infinite = pet("a", 0);
  infinite.embedding[3] = INFINITY;
  PetClusterDetection not_a_number = pet("a", 0);
  not_a_number.embedding[3] = NAN;
  EXPECT_TRUE(cluster_pet_identities({scaled(1.0009F)}, {}, 0.55F).has_value());
  const std::vector<std::vector<PetClusterDetection>> broken = {
      {scaled(1.002F)}, {short_one}, {infinite}, {not_a_number}, {pet("   ", 0)}, {pet("a", 0), pet("a", 5)}};
  for (const auto& detections : broken) {
    auto result = cluster_pet_identities(detections, {}, 0.55F);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), "curation provider output violates its model profile contract");
  }
  for (float max : {-0.1F, 2.1F, INFINITY, NAN}) EXPECT_FALSE(cluster_pet_identities({}, {}, max).has_value()) << max;
}

}  // namespace
}  // namespace ambrisa::curation

/*
 * Pins how one asset of a group is recommended from the quality scores. The best score is compared
 * with a minimum quality, and its lead over the runner-up with a minimum margin, and the decision
 * is keep_best when both hold and review otherwise. An asset may be recommended and still need
 * review, so the tests check the two results separately.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "fixtures.hpp"

namespace ambrisa::curation {
namespace {

using testing::id;
using testing::shot;

// All these signals share one capture time, so the quality score is what tells them apart.
CurationSignal scored(std::uint16_t n, std::optional<float> quality) {
  CurationSignal s = shot(n, 0);
  s.quality_score = quality;
  return s;
}

TEST(CurationRecommendation, DecisionTable) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* name;
    std::vector<std::optional<float>> scores;  // of assets 1, 2, ... in that order
    std::optional<std::uint16_t> recommended;
    RecommendationDecision decision;
  };
  using enum RecommendationDecision;
  // With a minimum of 0.8 and a margin of 0.03, a lead of 0.91 over 0.89 is 0.02 and goes to
  // review, while 0.91 over 0.85 is 0.06 and keeps the best. Equal best scores recommend the
  // earlier member. One member without a score leaves the whole group without a recommendation,
  // even beside a 0.99.
  const std::vector<Case> cases = {
      {"margin 0.02 is too small", {0.91f, 0.89f}, 1, review},
      {"clear winner", {0.91f, 0.85f}, 1, keep_best},
      {"winner second in the list", {0.85f, 0.91f}, 2, keep_best},
      {"best below the minimum quality", {0.79f, 0.10f}, 1, review},
      {"best exactly at the minimum", {0.10f, 0.8f}, 2, keep_best},
      {"equal best scores", {0.95f, 0.95f, 0.2f}, 1, review},
      {"equal best after a lower one", {0.2f, 0.95f, 0.95f}, 2, review},
      {"runner-up is the third", {0.5f, 0.99f, 0.9f}, 2, keep_best},
      {"a member without a score", {0.99f, std::nullopt, 0.1f}, std::nullopt, review},
      {"a NaN score ranks first", {0.99f, nan}, 2, review},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<CurationSignal> signals;
    std::vector<Uuid> members;
    for (std::size_t i = 0; i < c.scores.size(); ++i) {
      signals.push_back(scored(static_cast<std::uint16_t>(i + 1), c.scores[i]));
      members.push_back(id(static_cast<std::uint16_t>(i + 1)));
    }
    // Signals of assets outside the group do not take part.
    signals.push_back(scored(100, 1.0f));
    // Asset 100 has the highest possible valid score, so it would win if signals outside `members`
    // were counted.
    const auto r = select_recommended_asset(signals, members, 0.8f, 0.03f);
    ASSERT_TRUE(r.has_value());
    const std::optional<Uuid> expected = c.recommended ? std::optional(id(*c.recommended)) : std::nullopt;
    EXPECT_EQ(r->recommended_asset_id, expected);
    EXPECT_EQ(r->decision, c.decision);
  }
}

// Asset 3 is a member but has no signal, which is treated like a missing score.
TEST(CurationRecommendation, MemberWithoutSignalNeedsReview) {
  const std::vector<CurationSignal> signals = {scored(1, 0.99f), scored(2, 0.1f)};
  const std::vector<Uuid> members = {id(1), id(2), id(3)};
  EXPECT_EQ(select_recommended_asset(signals, members, 0.8f, 0.03f),
            (RecommendedAsset{std::nullopt, RecommendationDecision::review}));
}

TEST(CurationRecommendation, RepeatedSignalDoesNotStandInForAMember) {
  // Asset 1 twice, asset 2 without a score: still no ranking.
  const std::vector<CurationSignal> signals = {scored(1, 0.95f), scored(1, 0.9f), scored(2, std::nullopt)};
  const std::vector<Uuid> members = {id(1), id(2)};
  EXPECT_EQ(select_recommended_asset(signals, members, 0.8f, 0.03f),
            (RecommendedAsset{std::nullopt, RecommendationDecision::review}));
  // A member named twice cannot be ranked against itself either.
  const std::vector<Uuid> twice = {id(1), id(1)};
  EXPECT_EQ(select_recommended_asset(signals, twice, 0.8f, 0.03f),
            (RecommendedAsset{std::nullopt, RecommendationDecision::review}));
}

// These arguments are errors, unlike a missing score, which is a normal result with the decision
// review. A group of fewer than two members is reported as InvalidPolicy too.
TEST(CurationRecommendation, RefusesBadArguments) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::vector<CurationSignal> signals = {scored(1, 0.9f), scored(2, 0.1f)};
  const std::vector<Uuid> pair = {id(1), id(2)};
  const std::vector<Uuid> single = {id(1)};
  struct Case {
    const char* name;
    std::vector<Uuid> members;
    float min_quality;
    float min_margin;
  };
  const std::vector<Case> cases = {
      {"one member", single, 0.8f, 0.03f},       {"no members", {}, 0.8f, 0.03f},
      {"quality NaN", pair, nan, 0.03f},         {"quality above one", pair, 1.5f, 0.03f},
      {"margin negative", pair, 0.8f, -0.01f},   {"margin infinite", pair, 0.8f, INFINITY},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = select_recommended_asset(signals, c.members, c.min_quality, c.min_margin);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, CurationErrorKind::InvalidPolicy);
  }
  // A minimum quality of 0 and a margin of 1 are still accepted.
  EXPECT_TRUE(select_recommended_asset(signals, pair, 0.0f, 1.0f).has_value());
}

}  // namespace
}  // namespace ambrisa::curation

/*
 * Pins the rules of grouping with small hand-made cases: which policies, signals and pairs are
 * refused and in what order, what links two assets, and how linked assets are gathered around
 * seeds. Most tests go through `group`, which runs the shipped form and the plain form on the same
 * input, so an expected value here binds both. Expected results are written as lists of asset
 * numbers and turned into identifiers by `groups`. The last tests cover the error texts and the
 * conversion from the system clock.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "ambrisa/curation/reference_grouping.hpp"
#include "fixtures.hpp"

namespace ambrisa::curation {
namespace {

using testing::fingerprint;
using testing::id;
using testing::shot;
using testing::similar;

using Result = std::expected<std::vector<AssetGroup>, CurationError>;

// The default policy for `group`: a gap of 15 seconds, a similarity of 0.64 and a fingerprint
// distance of 31.
const CurationGroupingPolicy kBalanced = grouping_policy_for(GroupingStrictness::balanced);

// Runs the shipped grouping and checks the plain step-by-step form agrees.
Result group(const std::vector<CurationSignal>& signals, const std::vector<PairEvidence>& evidence,
             const CurationGroupingPolicy& policy = kBalanced) {
  Result fast = group_related_assets(signals, evidence, policy);
  Result plain = reference::group_related_assets_quadratic(signals, evidence, policy);
  // An EXPECT and not an ASSERT, because a fatal assertion can't be used in a function that
  // returns a value. After a mismatch the caller still checks the shipped result.
  EXPECT_EQ(fast, plain);
  return fast;
}

// Neither the groups nor their members are sorted here. The comparison is by position, so a test
// must list both in the order the grouping returns them.
std::vector<AssetGroup> groups(std::initializer_list<std::initializer_list<std::uint16_t>> lists) {
  std::vector<AssetGroup> out;
  for (const auto& list : lists) {
    AssetGroup g;
    for (auto n : list) g.push_back(id(n));
    out.push_back(g);
  }
  return out;
}

// An asset without a partner is left out and does not form a group of one: three shots a second
// apart give an empty result when no evidence connects them.
TEST(CurationGrouping, NothingToGroupGivesNoGroups) {
  EXPECT_EQ(group({}, {}), Result(std::vector<AssetGroup>{}));
  EXPECT_EQ(group({shot(1, 0), shot(2, 1), shot(3, 2)}, {}), Result(std::vector<AssetGroup>{}));
}

// The accepted ranges, seen from both sides: a gap of at least 1 second, similarities from 0 to 1
// with the floor not above the minimum, a finite auxiliary threshold, and a fingerprint distance
// of at most 256.
TEST(CurationGrouping, PolicyRules) {
  constexpr float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* name;
    CurationGroupingPolicy policy;
    bool valid;
  };
  // Changes a copy of the balanced policy, so a row fails for the fields it names and not for the
  // others. A floor of 0.7 is refused because the minimum stays at 0.64.
  auto with = [](auto change) {
    CurationGroupingPolicy p = kBalanced;
    change(p);
    return p;
  };
  const std::vector<Case> cases = {
      {"balanced", kBalanced, true},
      {"broad", grouping_policy_for(GroupingStrictness::broad), true},
      {"strict", grouping_policy_for(GroupingStrictness::strict), true},
      {"gap 0", with([](auto& p) { p.max_capture_gap_seconds = 0; }), false},
      {"gap -1", with([](auto& p) { p.max_capture_gap_seconds = -1; }), false},
      {"gap 1", with([](auto& p) { p.max_capture_gap_seconds = 1; }), true},
      {"floor above min", with([](auto& p) { p.floor_visual_similarity = 0.7f; }), false},
      {"floor below min", with([](auto& p) { p.floor_visual_similarity = 0.1f; }), true},
      {"min above one", with([](auto& p) { p.min_visual_similarity = 1.01f; }), false},
      {"min NaN", with([](auto& p) { p.min_visual_similarity = nan; }), false},
      {"floor negative", with([](auto& p) { p.floor_visual_similarity = -0.1f; }), false},
      {"zero and one", with([](auto& p) { p.floor_visual_similarity = 0.0f; p.min_visual_similarity = 1.0f; }), true},
      {"auxiliary NaN", with([](auto& p) { p.auxiliary_score_threshold = nan; }), false},
      {"auxiliary infinite", with([](auto& p) { p.auxiliary_score_threshold = INFINITY; }), false},
      {"fingerprint 256", with([](auto& p) { p.max_fingerprint_distance = 256; }), true},
      {"fingerprint 257", with([](auto& p) { p.max_fingerprint_distance = 257; }), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Invalid signals too: the policy is checked first.
    const Result r = group({shot(1, 0), shot(1, 0)}, {}, c.policy);
    ASSERT_FALSE(r.has_value());
    // Both outcomes are errors, and the kind tells them apart. Asset 1 appears twice in the
    // signals, so a policy that passes its check is followed by InvalidSignals.
    EXPECT_EQ(r.error().kind, c.valid ? CurationErrorKind::InvalidSignals : CurationErrorKind::InvalidPolicy);
  }
}

// Pins the numbers behind each strictness. Other tests depend on them, such as the 15-second gap
// cases, so a change here means going through their tables too.
TEST(CurationGrouping, StrictnessPolicies) {
  struct Case {
    GroupingStrictness strictness;
    std::int64_t gap;
    float similarity;
  };
  for (const Case& c : {Case{GroupingStrictness::broad, 30, 0.52f}, Case{GroupingStrictness::balanced, 15, 0.64f},
                        Case{GroupingStrictness::strict, 10, 0.78f}}) {
    const CurationGroupingPolicy p = grouping_policy_for(c.strictness);
    EXPECT_EQ(p.max_capture_gap_seconds, c.gap);
    EXPECT_EQ(p.min_visual_similarity, c.similarity);
    // The floor starts out equal to the minimum, which is why the policy test can raise it above
    // the minimum by setting that one field.
    EXPECT_EQ(p.floor_visual_similarity, c.similarity);
    EXPECT_EQ(p.auxiliary_score_threshold, 0.55f);
    EXPECT_EQ(p.max_fingerprint_distance, 31);
  }
  // Without an argument the balanced policy is chosen.
  EXPECT_EQ(grouping_policy_for().max_capture_gap_seconds, 15);
}

// Scores may be absent, but a score that is present must be finite and lie from 0 to 1, both ends
// included. One bad score fails the whole call.
TEST(CurationGrouping, SignalRules) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* name;
    std::optional<float> sharpness;
    std::optional<float> quality;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"absent scores", std::nullopt, std::nullopt, true},
      {"quality 1.0", 0.5f, 1.0f, true},
      {"quality 0.0", 0.5f, 0.0f, true},
      {"quality 1.0000001", 0.5f, 1.0000001f, false},
      {"quality negative", 0.5f, -0.01f, false},
      {"sharpness NaN", nan, 0.5f, false},
      {"sharpness infinite", INFINITY, 0.5f, false},
      {"sharpness 1.5", 1.5f, std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CurationSignal odd = shot(2, 1);
    odd.sharpness_score = c.sharpness;
    odd.quality_score = c.quality;
    const Result r = group({shot(1, 0), odd}, {similar(1, 2)});
    if (c.valid) {
      // Absent and extreme scores give the same group, so a valid score has no say in whether this
      // pair is linked.
      EXPECT_EQ(r, Result(groups({{1, 2}})));
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().kind, CurationErrorKind::InvalidSignals);
    }
  }
  // The repeated identifier is refused although its two signals differ in time and are not next to
  // each other.
  const Result duplicate = group({shot(1, 0), shot(2, 0), shot(1, 5)}, {});
  ASSERT_FALSE(duplicate.has_value());
  EXPECT_EQ(duplicate.error().kind, CurationErrorKind::InvalidSignals);
}

TEST(CurationGrouping, EvidenceRules) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* name;
    PairEvidence pair;
  };
  // Each row breaks one rule. The fingerprint rows carry distance 0, the closest possible, to show
  // that a perfect match does not excuse an unknown or repeated asset.
  const std::vector<Case> bad = {
      {"unknown left asset", similar(9, 1)},
      {"unknown right asset", fingerprint(1, 9, 0)},
      {"same asset on both sides", fingerprint(2, 2, 0)},
      {"similarity NaN", similar(1, 2, nan)},
      {"similarity above one", similar(1, 2, 1.0000001f)},
      {"similarity negative", similar(1, 2, -0.5f)},
  };
  // Asset 3 is needed for the sound pair that follows the bad one, and asset 9 is left out to
  // serve as the unknown.
  const std::vector<CurationSignal> signals = {shot(1, 0), shot(2, 1), shot(3, 2)};
  for (const Case& c : bad) {
    SCOPED_TRACE(c.name);
    // Sound pairs before and after do not save it.
    for (const auto& evidence : {std::vector<PairEvidence>{c.pair},
                                 std::vector<PairEvidence>{similar(1, 2), c.pair, similar(2, 3)}}) {
      const Result r = group(signals, evidence);
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().kind, CurationErrorKind::InvalidPairEvidence);
    }
  }
  // Bad signals are reported before bad evidence.
  const Result r = group({shot(1, 0), shot(1, 1)}, {similar(1, 9)});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, CurationErrorKind::InvalidSignals);
}

// The gap is the full difference, cut down to whole seconds and then compared with 15. It has no
// sign, so swapping the two times changes nothing.
TEST(CurationGrouping, CaptureGapInWholeSecondsTruncated) {
  struct Case {
    const char* name;
    std::int64_t left_seconds;
    std::uint32_t left_nanos;
    std::int64_t right_seconds;
    std::uint32_t right_nanos;
    bool linked;
  };
  // From 10.9 s to 26 s is 15.1 s, which counts as 15 and links. Subtracting the seconds fields
  // alone would give 16 and lose the pair. From 0.000000001 s to 16 s is 15.999999999 s, again 15.
  const std::vector<Case> cases = {
      {"15.9 s apart", 0, 0, 15, 900'000'000, true},
      {"15.9 s apart, later first", 15, 900'000'000, 0, 0, true},
      {"16.0 s apart", 0, 0, 16, 0, false},
      {"16.0 s apart, later first", 16, 0, 0, 0, false},
      {"15.1 s across a second boundary", 10, 900'000'000, 26, 0, true},
      {"16.000000001 s", 0, 0, 16, 1, false},
      {"15.999999999 s", 0, 1, 16, 0, true},
      {"same instant", 5, 5, 5, 5, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Result r = group({shot(1, c.left_seconds, c.left_nanos), shot(2, c.right_seconds, c.right_nanos)},
                           {similar(1, 2)});
    EXPECT_EQ(r, Result(c.linked ? groups({{1, 2}}) : std::vector<AssetGroup>{}));
  }
  // Times far apart do not overflow into a match.
  CurationSignal early = shot(1, 0);
  CurationSignal late = shot(2, 0);
  // The seconds differ by 2^64 - 1, which does not fit in 64 signed bits. Wrapped around it would
  // read as -1 and pass as a tiny gap.
  early.captured_at = CaptureTime{std::numeric_limits<std::int64_t>::min(), 0};
  late.captured_at = CaptureTime{std::numeric_limits<std::int64_t>::max(), 999'999'999};
  EXPECT_EQ(group({early, late}, {similar(1, 2)}), Result(std::vector<AssetGroup>{}));
}

// A pair can be linked in two ways. A fingerprint distance within the limit is enough alone, even
// with another camera, no time or a similarity of 0. Otherwise both assets need the same camera,
// compared with case, a capture time, a gap within the limit and a similarity of at least the
// minimum.
TEST(CurationGrouping, WhatLinksAPair) {
  struct Case {
    const char* name;
    std::optional<std::string> right_camera;
    bool right_has_time;
    std::optional<float> similarity;
    std::optional<std::uint16_t> distance;
    bool linked;
  };
  const std::string same = "canon/r5";
  const std::vector<Case> cases = {
      {"similar enough", same, true, 0.64f, std::nullopt, true},
      {"not similar enough", same, true, 0.6399999f, std::nullopt, false},
      {"similarity absent", same, true, std::nullopt, std::nullopt, false},
      {"similarity absent, fingerprint close", same, true, std::nullopt, 31, true},
      {"fingerprint one bit too far", same, true, std::nullopt, 32, false},
      {"other camera", std::string("canon/r6"), true, 1.0f, std::nullopt, false},
      {"camera differs only in case", std::string("Canon/r5"), true, 1.0f, std::nullopt, false},
      {"other camera, fingerprint close", std::string("nikon/z8"), true, 1.0f, 0, true},
      {"camera absent", std::nullopt, true, 1.0f, std::nullopt, false},
      {"camera absent, fingerprint close", std::nullopt, true, 1.0f, 3, true},
      {"time absent", same, false, 1.0f, std::nullopt, false},
      {"time absent, fingerprint close", same, false, 0.0f, 31, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Three seconds after the left shot, well within the gap, so a row is decided by its own
    // fields and not by time.
    CurationSignal right = shot(2, 3);
    right.camera_key = c.right_camera;
    if (!c.right_has_time) right.captured_at.reset();
    // Filled by position: similarity first, then distance, then the left and right assets.
    const PairEvidence pair{c.similarity, c.distance, id(1), id(2)};
    const Result r = group({shot(1, 0), right}, {pair});
    EXPECT_EQ(r, Result(c.linked ? groups({{1, 2}}) : std::vector<AssetGroup>{}));
  }
  // Both sides without a camera do not count as the same camera.
  CurationSignal a = shot(1, 0);
  CurationSignal b = shot(2, 0);
  a.camera_key.reset();
  b.camera_key.reset();
  // Equal times and a similarity of 1.0 leave the absent cameras as the one reason not to link.
  EXPECT_EQ(group({a, b}, {similar(1, 2, 1.0f)}), Result(std::vector<AssetGroup>{}));
}

TEST(CurationGrouping, ChainSplitsAroundSeedsInInputOrder) {
  // Links A-B and B-C, but not A-C.
  const CurationSignal a = shot(1, 0);
  const CurationSignal b = shot(2, 0);
  const CurationSignal c = shot(3, 0);
  const std::vector<PairEvidence> links = {similar(1, 2), similar(2, 3)};
  // A becomes a seed and B joins it. C is linked to B, but B is not a seed, so C starts a group of
  // its own and is dropped for having one member.
  EXPECT_EQ(group({a, b, c}, links), Result(groups({{1, 2}})));
  // With B first, A and C are both linked to the seed and join it, though they are not linked to
  // each other. Members must match the seed, not one another.
  EXPECT_EQ(group({b, a, c}, links), Result(groups({{1, 2, 3}})));
  // The evidence order does not matter, nor which side a pair names first.
  EXPECT_EQ(group({a, b, c}, {similar(3, 2), similar(2, 1)}), Result(groups({{1, 2}})));
}

TEST(CurationGrouping, MemberJoinsTheEarliestLinkedSeed) {
  // Seeds 1 and 2 (not linked); 3 links to both and joins 1, the earlier.
  // 4 links only to 3, not a seed, so it becomes a seed; 5 links to the
  // seeds 4 and 2 and joins 2, the earlier one, leaving 4 alone.
  const std::vector<CurationSignal> signals = {shot(1, 0), shot(2, 0), shot(3, 0), shot(4, 0), shot(5, 0)};
  // The pair of 2 and 3 comes first here, yet 3 joins 1. The order of the signals decides, not the
  // order of the evidence.
  const std::vector<PairEvidence> evidence = {similar(2, 3), similar(3, 1), similar(4, 3), similar(5, 4),
                                              similar(5, 2)};
  EXPECT_EQ(group(signals, evidence), Result(groups({{1, 3}, {2, 5}})));
}

TEST(CurationGrouping, GroupsAreSortedByIdentifier) {
  // Input order is the reverse of identifier order; two separate bursts.
  const std::vector<CurationSignal> signals = {shot(9, 100), shot(8, 100), shot(7, 100), shot(3, 0), shot(2, 0)};
  // The last pair connects the two bursts on paper, but at 100 seconds apart and a similarity of
  // 0.1 it links nothing.
  const std::vector<PairEvidence> evidence = {similar(9, 8), similar(9, 7), similar(3, 2), similar(9, 3, 0.1f)};
  // Members are sorted within a group and the groups by their first member, so {2, 3} comes first
  // although its burst is last in the input.
  EXPECT_EQ(group(signals, evidence), Result(groups({{2, 3}, {7, 8, 9}})));
}

// The texts are compared word for word, so rewording a message means changing it here as well.
TEST(CurationGrouping, ErrorMessages) {
  EXPECT_EQ(CurationError{CurationErrorKind::InvalidPolicy}.message(), "the curation policy is invalid");
  EXPECT_EQ(CurationError{CurationErrorKind::InvalidSignals}.message(),
            "asset curation signals are missing, duplicated, or out of range");
  EXPECT_EQ(CurationError{CurationErrorKind::InvalidPairEvidence}.message(),
            "pair evidence references missing or invalid assets or scores");
}

TEST(CurationGrouping, CaptureTimeFromSystemClock) {
  using namespace std::chrono;
  const auto t = sys_days{2024y / 3 / 1} + 12h + 30min + 5s + 250ms;
  EXPECT_EQ(CaptureTime::from(t), (CaptureTime{1709296205, 250'000'000}));
  const auto before_epoch = sys_time<nanoseconds>{nanoseconds{-1}};
  // Rounds down to the earlier second, so the nanosecond part stays non-negative: -1 ns is second
  // -1 plus 999,999,999 ns. Cutting towards zero would give second 0 with a part of -1.
  EXPECT_EQ(CaptureTime::from(before_epoch), (CaptureTime{-1, 999'999'999}));
}

}  // namespace
}  // namespace ambrisa::curation

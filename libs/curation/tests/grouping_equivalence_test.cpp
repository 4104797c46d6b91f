/*
 * Checks that the shipped grouping gives the same result as the plain quadratic form on 5000
 * generated cases, errors included. A case starts with a policy, then signals, then evidence that
 * refers to those signals by index, all drawn from one seeded generator. Values sit on or just
 * beside the limits, because that is where two implementations are most likely to part. The test
 * also counts what the cases produced, so a change to the generator that makes them dull is
 * noticed.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <numeric>
#include <random>
#include <vector>

#include "ambrisa/curation/reference_grouping.hpp"
#include "fixtures.hpp"

namespace ambrisa::curation {
namespace {

using testing::id;

// Small random inputs of varied shapes, with many ties: equal timestamps,
// similarities on the threshold, fingerprint distances on the limit, repeated
// and reversed pairs, and now and then an invalid value.
class CaseMaker {
 public:
  // Every draw comes from this one generator, so adding, removing or moving a draw changes all
  // later cases. The standard fixes the output of `mt19937` but not that of the distributions or
  // of `shuffle`, so another standard library may see other cases.
  explicit CaseMaker(std::uint32_t seed) : rng_(seed) {}

  struct Case {
    std::vector<CurationSignal> signals;
    std::vector<PairEvidence> evidence;
    CurationGroupingPolicy policy;
  };

  Case make() {
    Case c;
    c.policy = make_policy();
    const std::size_t n = pick(0, 14);
    // Signals take their numbers from the front of this shuffled list. As n is at most 14,
    // numbers[59] is not used by a signal, and add_pairs relies on that for its unknown asset.
    std::vector<std::uint16_t> numbers(60);
    std::iota(numbers.begin(), numbers.end(), std::uint16_t{0});
    std::shuffle(numbers.begin(), numbers.end(), rng_);
    for (std::size_t i = 0; i < n; ++i) {
      std::uint16_t number = numbers[i];
      if (i > 0 && chance(1, 100)) number = numbers[pick(0, i - 1)];  // a duplicate identifier
      c.signals.push_back(make_signal(number));
    }
    // add_pairs draws from 0 to n - 1, which would wrap around to a huge index for n = 0.
    if (n < 2) return c;
    add_pairs(c, n, numbers);
    return c;
  }

 private:
  // Both ends are included, and lo must not exceed hi.
  std::size_t pick(std::size_t lo, std::size_t hi) { return std::uniform_int_distribution<std::size_t>(lo, hi)(rng_); }
  bool chance(int in, int out_of) { return static_cast<int>(pick(1, out_of)) <= in; }
  template <class T>
  T one_of(std::initializer_list<T> values) {
    // Repeating a value in the list makes it more likely: "canon/r5" listed three times among five
    // is drawn three times in five.
    return *(values.begin() + pick(0, values.size() - 1));
  }

  CurationGroupingPolicy make_policy() {
    CurationGroupingPolicy p = grouping_policy_for(
        one_of({GroupingStrictness::broad, GroupingStrictness::balanced, GroupingStrictness::strict}));
    if (chance(1, 3)) p.max_capture_gap_seconds = static_cast<std::int64_t>(pick(1, 20));
    if (chance(1, 3)) p.max_fingerprint_distance = static_cast<std::uint16_t>(pick(0, 40));
    // A gap of 0 and a distance of 257 lie just outside the accepted ranges, so these two lines
    // make the whole policy invalid.
    if (chance(1, 100)) p.max_capture_gap_seconds = 0;
    if (chance(1, 100)) p.max_fingerprint_distance = 257;
    return p;
  }

  CurationSignal make_signal(std::uint16_t number) {
    CurationSignal s;
    s.asset_id = id(number);
    if (!chance(1, 8)) s.camera_key = one_of<std::string>({"canon/r5", "canon/r5", "canon/r5", "nikon/z8", "/"});
    if (!chance(1, 8)) {
      // Pairs of these seconds fall on and one past the gaps of 10, 15 and 30 seconds. The
      // nanoseconds then decide whether the truncated gap drops by one: from 0 s plus 1 ns to 16 s
      // counts as 15.
      s.captured_at = testing::at(static_cast<std::int64_t>(one_of<int>({0, 0, 1, 5, 10, 15, 16, 20, 30, 31})),
                                  one_of<std::uint32_t>({0, 0, 0, 1, 500'000'000, 900'000'000, 999'999'999}));
    }
    s.quality_score = one_of<std::optional<float>>({std::nullopt, 0.0f, 0.5f, 1.0f});
    s.sharpness_score = one_of<std::optional<float>>({std::nullopt, 0.3f, 1.0f});
    if (chance(1, 200)) s.quality_score = 1.0000001f;
    return s;
  }

  PairEvidence make_pair(std::uint16_t a, std::uint16_t b) {
    PairEvidence e;
    e.left_asset_id = id(a);
    e.right_asset_id = id(b);
    // Contains the minimum similarity of each strictness (0.52, 0.64, 0.78) and a value just under
    // the balanced one.
    e.visual_similarity =
        one_of<std::optional<float>>({std::nullopt, 0.3f, 0.52f, 0.6399999f, 0.64f, 0.78f, 0.9f, 1.0f, 1.0f});
    // 31 and 32 lie on either side of the default limit.
    if (chance(1, 5)) e.fingerprint_distance = one_of<std::uint16_t>({0, 10, 30, 31, 32, 256});
    if (chance(1, 300)) e.visual_similarity = std::numeric_limits<float>::quiet_NaN();
    return e;
  }

  void add_pairs(Case& c, std::size_t n, const std::vector<std::uint16_t>& numbers) {
    // Byte 15 alone gives the number back, because all numbers are below 60 and byte 14 is then
    // zero.
    auto number = [&](std::size_t i) { return c.signals[i].asset_id.bytes()[15]; };
    std::vector<std::pair<std::size_t, std::size_t>> pairs;
    switch (pick(0, 4)) {
      case 0:  // random graph
        for (std::size_t k = pick(0, n * 2); k > 0; --k) pairs.emplace_back(pick(0, n - 1), pick(0, n - 1));
        break;
      case 1:  // chain in a shuffled order
      {
        std::vector<std::size_t> order(n);
        std::iota(order.begin(), order.end(), 0);
        std::shuffle(order.begin(), order.end(), rng_);
        for (std::size_t i = 0; i + 1 < n; ++i) pairs.emplace_back(order[i], order[i + 1]);
        break;
      }
      case 2:  // clique, with some pairs missing
        for (std::size_t i = 0; i < n; ++i) {
          for (std::size_t j = i + 1; j < n; ++j) {
            if (!chance(1, 6)) pairs.emplace_back(i, j);
          }
        }
        break;
      case 3:  // star around one asset
      {
        const std::size_t hub = pick(0, n - 1);
        // Pairs the hub with itself once; the loop at the end drops that pair.
        for (std::size_t i = 0; i < n; ++i) pairs.emplace_back(hub, i);
        break;
      }
      default:  // bursts: runs of neighbours
        for (std::size_t i = 0; i + 1 < n; ++i) {
          // Pairs an asset with up to three that follow it: for n = 10, asset 0 gets 1, 2 and 3,
          // and asset 8 gets just 9.
          for (std::size_t j = i + 1; j < std::min(n, i + 4); ++j) pairs.emplace_back(i, j);
        }
        break;
    }
    for (auto [a, b] : pairs) {
      // A pair with the same asset on both sides fails the whole input, so it must not slip in
      // from the random graph or the star.
      if (a == b) continue;
      if (chance(1, 2)) std::swap(a, b);
      c.evidence.push_back(make_pair(number(a), number(b)));
      // The repeat draws its own scores, so it may disagree with the first pair about whether the
      // two assets are linked.
      if (chance(1, 10)) c.evidence.push_back(make_pair(number(b), number(a)));  // the pair again
    }
    std::shuffle(c.evidence.begin(), c.evidence.end(), rng_);
    // These two invalid pairs, one asset with itself and one unknown asset, are added after the
    // shuffle, so they come behind the sound evidence.
    if (chance(1, 100)) c.evidence.push_back(make_pair(number(0), number(0)));
    if (chance(1, 100)) c.evidence.push_back(make_pair(number(0), numbers[59]));
  }

  std::mt19937 rng_;
};

TEST(CurationGroupingEquivalence, MatchesTheStepByStepFormOnRandomInputs) {
  CaseMaker maker(20261219);
  int errors = 0;
  int groups_of_three_or_more = 0;
  int split_components = 0;
  for (int i = 0; i < 5000; ++i) {
    const CaseMaker::Case c = maker.make();
    const auto fast = group_related_assets(c.signals, c.evidence, c.policy);
    const auto plain = reference::group_related_assets_quadratic(c.signals, c.evidence, c.policy);
    // Compares the error as well as the groups, and stops at the first difference, since the case
    // number is enough to find it.
    ASSERT_EQ(fast, plain) << "case " << i;
    if (!fast) {
      ++errors;
      continue;
    }
    for (const auto& g : *fast) {
      if (g.size() >= 3) ++groups_of_three_or_more;
      ASSERT_TRUE(std::is_sorted(g.begin(), g.end()));
    }
    // Counts results with two or more groups, whatever the links between their assets.
    if (fast->size() > 1) ++split_components;
  }
  // The cases reach every path, not only the easy ones.
  EXPECT_GT(errors, 50);
  EXPECT_GT(groups_of_three_or_more, 500);
  EXPECT_GT(split_components, 500);
}

}  // namespace
}  // namespace ambrisa::curation

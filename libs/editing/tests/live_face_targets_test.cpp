/*
 * Checks a cache of detected face boxes that gives each added batch one token and later turns that
 * token plus a face index back into a target. Adding and looking up both take the current time as
 * an argument, so expiry is tested by arithmetic on a start time instead of sleeping. The other
 * tests pin the JSON form of targets, the prompt points derived from a face box, and the fields
 * rewritten when a mask is refined by hand.
 */
#include <gtest/gtest.h>

#include <string>

#include "ambrisa/editing/live_face_targets.hpp"

namespace ambrisa::editing {
namespace {

using Clock = LiveFaceTargets::Clock;
using std::chrono::seconds;

FaceTarget face(std::int16_t index) {
  FaceTarget t;
  t.face_index = index;
  t.left = 0.1f, t.top = 0.2f, t.right = 0.3f, t.bottom = 0.4f;
  t.landmark_count = 5;
  return t;
}

const auto asset = *platform::Uuid::parse("11111111-1111-4111-8111-111111111111");
const auto profile = *platform::Uuid::parse("22222222-2222-4222-8222-222222222222");
const std::string revision(64, 'a');

TEST(LiveFaceTargets, ResolvingWithinTheLifetime) {
  LiveFaceTargets cache;
  const auto start = Clock::now();
  const auto added = cache.add(asset, revision, profile, {face(0), face(3)}, start);
  ASSERT_EQ(added.size(), 2u);
  const std::string token = *added[0].target_token;
  EXPECT_EQ(added[1].target_token, token);
  EXPECT_EQ(cache.resolve("not a token", asset, revision, profile, 0, start).error(),
            "Live face target token is invalid; reload face targets");
  // The profile id sits in the asset position while the token and face 3 are both valid, so the
  // mismatch alone causes the refusal.
  EXPECT_EQ(cache.resolve(token, profile, revision, profile, 3, start).error(),
            "Live face targets no longer match this zevir revision");
  EXPECT_EQ(cache.resolve(token, asset, revision, profile, 7, start).error(),
            "Selected face is not present in the live target batch");
  const auto at_599 = cache.resolve(token, asset, revision, profile, 3, start + seconds(599));
  ASSERT_TRUE(at_599) << at_599.error();
  EXPECT_EQ(at_599->face_index, 3);
  // The lifetime excludes its end: an age of 599 s still resolves, 600 s does not.
  EXPECT_EQ(cache.resolve(token, asset, revision, profile, 3, start + seconds(600)).error(),
            "Live face targets expired; reload face targets");
  // The start time lies within the lifetime, so this fails only because the call before it dropped
  // the entry; the two calls cannot be swapped.
  EXPECT_EQ(cache.resolve(token, asset, revision, profile, 3, start).error(),
            "Live face targets expired; reload face targets");  // the expired entry is gone
}

TEST(LiveFaceTargets, FindingTheNewestAndEvictingTheOldest) {
  LiveFaceTargets cache;
  const auto start = Clock::now();
  cache.add(asset, revision, profile, {face(1)}, start);
  const auto newer = cache.add(asset, revision, profile, {face(2)}, start + seconds(5));
  const auto found = cache.find(asset, revision, profile, start + seconds(10));
  ASSERT_TRUE(found);
  EXPECT_EQ((*found)[0].face_index, 2);
  EXPECT_EQ((*found)[0].target_token, newer[0].target_token);
  EXPECT_FALSE(cache.find(asset, std::string(64, 'b'), profile, start + seconds(10)));
  // The newer batch was added at 5 s and lapses at 605 s, so at 606 s neither batch is left.
  EXPECT_FALSE(cache.find(asset, revision, profile, start + seconds(606)));

  const auto first = cache.add(asset, revision, profile, {face(0)}, start + seconds(1000));
  for (int i = 1; i < 32; ++i) cache.add(asset, revision, profile, {face(0)}, start + seconds(1000 + i));
  EXPECT_TRUE(cache.resolve(*first[0].target_token, asset, revision, profile, 0, start + seconds(1100)));
  // The first batch is only 200 s old here, so it goes for lack of room, not age. Resolving it at
  // 1100 s, after the others were added, did not spare it: eviction follows the time of adding,
  // not of last use.
  cache.add(asset, revision, profile, {face(0)}, start + seconds(1200));  // the 33rd: the oldest goes
  EXPECT_EQ(cache.resolve(*first[0].target_token, asset, revision, profile, 0, start + seconds(1200)).error(),
            "Live face targets expired; reload face targets");
}

TEST(LiveFaceTargets, ReplyKeys) {
  auto t = face(3);
  EXPECT_EQ(write_face_targets({t}),
            R"([{"faceIndex":3,"left":0.1,"top":0.2,"right":0.3,"bottom":0.4,"landmarkCount":5,"targetToken":null}])");
}

TEST(FacePartPrompts, PointsInTheBoxClamped) {
  // The box is x, y, width, height: 0.9 + 0.3 * 0.2 = 0.96, 0.9 + 0.7 * 0.2 = 1.04 and 0.1 + 0.38
  // * 0.2 = 0.176.
  const auto eyes = face_part_prompt_points({0.9f, 0.1f, 0.2f, 0.2f}, "eyes");
  ASSERT_TRUE(eyes);
  ASSERT_EQ(eyes->points.size(), 4u);
  EXPECT_FLOAT_EQ(eyes->points[0][0], 0.96f);
  EXPECT_EQ(eyes->points[1][0], 1.0f);  // 1.04 clamped
  EXPECT_FLOAT_EQ(eyes->points[1][1], 0.176f);
  EXPECT_EQ(eyes->labels, (std::vector<float>{1, 1, -1, -1}));
  const auto mouth = face_part_prompt_points({0, 0, 1, 1}, "mouth");
  ASSERT_TRUE(mouth);
  EXPECT_EQ(mouth->labels, (std::vector<float>{1, 1, 1, -1, -1}));
  EXPECT_FLOAT_EQ(mouth->points[1][1], 0.72f);
  EXPECT_EQ(face_part_prompt_points({0, 0, 1, 1}, "Eyes").error(), "face part must be eyes or mouth");
  EXPECT_EQ(face_part_prompt_points({0, 0, 1, 1}, "nose").error(), "face part must be eyes or mouth");
}

TEST(ManualRefinement, LabelsAndProvenance) {
  ZevirMaskRef person;
  person.semantic_kind = ZevirSemanticMaskKind::person;
  person.model_profile = "sam";
  person.prompt = Float2{0.5f, 0.5f};
  // With no label set, the new one is built from the semantic kind, which is then cleared;
  // "manual-person" is what still marks the mask as a person.
  mark_mask_manually_refined(person);
  EXPECT_EQ(person.label, "Person mask \xC2\xB7 manually refined");
  EXPECT_EQ(person.semantic_part, "manual-person");
  EXPECT_FALSE(person.semantic_kind || person.model_profile || person.prompt);
  // Refining again keeps the label and the person marker.
  mark_mask_manually_refined(person);
  EXPECT_EQ(person.label, "Person mask \xC2\xB7 manually refined");
  EXPECT_EQ(person.semantic_part, "manual-person");

  ZevirMaskRef sky;
  sky.semantic_kind = ZevirSemanticMaskKind::natural_ground;
  sky.semantic_part = "left";
  mark_mask_manually_refined(sky);
  EXPECT_EQ(sky.label, "NaturalGround mask \xC2\xB7 manually refined");
  EXPECT_FALSE(sky.semantic_part);

  ZevirMaskRef labelled;
  // The existing suffix is recognised whatever its case, so it is neither added twice nor
  // respelled.
  labelled.label = "Edge MANUALLY Refined";
  mark_mask_manually_refined(labelled);
  EXPECT_EQ(labelled.label, "Edge MANUALLY Refined");
  ZevirMaskRef plain;
  mark_mask_manually_refined(plain);
  EXPECT_EQ(plain.label, "Mask \xC2\xB7 manually refined");
}

}  // namespace
}  // namespace ambrisa::editing

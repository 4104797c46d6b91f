/*
 * Checks how face meshes become numbered face targets. A table first tries landmark_face_box on
 * single meshes that differ from an accepted one in point count, coordinate range or span. A
 * second test then sends faces through keep_face_landmarks, collect_landmark_face_boxes and
 * landmark_boxes_to_face_targets, to see that a rejected face leaves no gap in the numbering.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "ambrisa/editing/landmark_face_boxes.hpp"

namespace ambrisa::editing {
namespace {

// A full mesh spread over [left, left + width] x [top, top + height]: the
// first point at the top-left corner, the second at the bottom-right, the
// rest at the centre.
std::vector<Float2> mesh(float left, float top, float width, float height, std::size_t count = kFaceMeshPoints) {
  std::vector<Float2> points(count, Float2{left + width / 2, top + height / 2});
  // Two corner points fix the extent, so the box of a full mesh equals the arguments; a shorter
  // list keeps just the centre.
  if (count >= 2) {
    points[0] = {left, top};
    points[1] = {left + width, top + height};
  }
  return points;
}

// Takes the list by value, so the shared mesh stays unchanged between cases; the index must lie
// inside it, as operator[] checks nothing.
std::vector<Float2> with_point(std::vector<Float2> points, std::size_t at, Float2 p) {
  points[at] = p;
  return points;
}

TEST(LandmarkFaceBox, WhichFacesQualify) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Spans 0.2 to 0.45 across and 0.3 to 0.8 down, well inside the image, so one replaced point is
  // the sole reason for a refusal. The minimum-span cases start at 0 instead: 0.008 - 0 is exact,
  // where another origin could round to the wrong side of the limit.
  const auto good = mesh(0.2F, 0.3F, 0.25F, 0.5F);
  struct Case {
    const char* name;
    std::vector<Float2> points;
    bool accepted;
  } cases[] = {
      {"a full mesh", good, true},
      {"468 points", mesh(0.2F, 0.3F, 0.25F, 0.5F, 468), false},
      {"479 points", mesh(0.2F, 0.3F, 0.25F, 0.5F, 479), false},
      {"no points", {}, false},
      {"edges of the image", mesh(0.0F, 0.0F, 1.0F, 1.0F), true},
      {"negative zero", with_point(good, 5, {-0.0F, 0.5F}), true},
      {"x below zero", with_point(good, 5, {-0.0001F, 0.5F}), false},
      {"y above one", with_point(good, 477, {0.3F, 1.0001F}), false},
      {"infinite", with_point(good, 7, {inf, 0.5F}), false},
      {"not a number", with_point(good, 7, {0.3F, nan}), false},
      {"span exactly 0.008", mesh(0.0F, 0.0F, 0.008F, 0.008F), true},
      {"too narrow", mesh(0.0F, 0.0F, 0.0079F, 0.5F), false},
      {"too short", mesh(0.0F, 0.0F, 0.5F, 0.0079F), false},
      {"one point repeated", mesh(0.4F, 0.4F, 0.0F, 0.0F), false},
  };
  for (auto& c : cases) {
    const auto box = landmark_face_box(c.points);
    EXPECT_EQ(box.has_value(), c.accepted) << c.name;
  }

  const auto box = landmark_face_box(good);
  ASSERT_TRUE(box);
  EXPECT_FLOAT_EQ(box->x, 0.2F);
  EXPECT_FLOAT_EQ(box->y, 0.3F);
  EXPECT_FLOAT_EQ(box->width, 0.25F);
  EXPECT_FLOAT_EQ(box->height, 0.5F);
  EXPECT_EQ(box->landmarks, good);
}

TEST(LandmarkFaceBox, TargetsNumberTheAcceptedFacesInOrder) {
  std::vector<FaceLandmarkerFace> faces{
      {mesh(0.1F, 0.1F, 0.2F, 0.3F), std::vector<float>(478, 0.9F)},
      {mesh(0.5F, 0.5F, 0.2F, 0.2F, 468), std::nullopt},  // dropped
      {mesh(0.6F, 0.2F, 0.3F, 0.4F), std::nullopt},
  };
  // The middle face has 468 points and drops out, so the third input must come back with
  // face_index 1, not 2. A missing score list does not disqualify it.
  const auto targets =
      landmark_boxes_to_face_targets(collect_landmark_face_boxes(keep_face_landmarks(std::move(faces))));
  ASSERT_EQ(targets.size(), 2U);
  // The far edges are written as sums to follow mesh(), such as 0.6 + 0.3 for the right edge.
  const float want[2][4] = {{0.1F, 0.1F, 0.1F + 0.2F, 0.1F + 0.3F}, {0.6F, 0.2F, 0.6F + 0.3F, 0.2F + 0.4F}};
  for (std::size_t i = 0; i < targets.size(); ++i) {
    const auto& t = targets[i];
    EXPECT_EQ(t.face_index, static_cast<std::int16_t>(i));
    EXPECT_FALSE(t.target_token);
    EXPECT_EQ(t.landmark_count, 478);
    EXPECT_EQ(t.landmarks.size(), 478U);
    EXPECT_FLOAT_EQ(t.left, want[i][0]);
    EXPECT_FLOAT_EQ(t.top, want[i][1]);
    EXPECT_FLOAT_EQ(t.right, want[i][2]);
    EXPECT_FLOAT_EQ(t.bottom, want[i][3]);
    EXPECT_LE(t.left, t.right);
    EXPECT_LE(t.right, 1.0F);
    EXPECT_LE(t.top, t.bottom);
    EXPECT_LE(t.bottom, 1.0F);
  }
  EXPECT_FLOAT_EQ(targets[1].landmarks[0][0], 0.6F);  // the third face's mesh

  // Nothing found, or nothing that qualifies: no targets.
  EXPECT_TRUE(landmark_boxes_to_face_targets(collect_landmark_face_boxes(keep_face_landmarks({}))).empty());
  EXPECT_TRUE(landmark_boxes_to_face_targets(
                  collect_landmark_face_boxes(keep_face_landmarks({{mesh(0.1F, 0.1F, 0.2F, 0.2F, 5), {}}})))
                  .empty());
}

}  // namespace
}  // namespace ambrisa::editing

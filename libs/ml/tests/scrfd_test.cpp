/*
 * Checks the face detection steps around the model on hand-computed values, from the letterboxed
 * input tensor to the final list, without running a model. Outputs holds arrays of the model's
 * size, plant writes one face into them, and view hands them to the decoder, which returns boxes
 * and keypoints as fractions of the original picture. The suppression tests skip the decoder and
 * build detections directly with det. Sorting has to come before suppression, because a candidate
 * is compared with the faces already kept.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "ambrisa/ml/scrfd.hpp"

namespace ambrisa::ml {
namespace {

// Zeroed outputs of the three strides, sized exactly as the model gives them.
struct Outputs {
  std::array<std::vector<float>, 3> scores, boxes, keypoints;

  // A level has 640 / stride cells a side and two anchors per cell: stride 8 gives 2 * 80 * 80 =
  // 12800, stride 32 gives 800. Unplanted anchors have score 0 and an empty box, so even a
  // threshold of 0 yields no face from them.
  Outputs() {
    for (std::size_t level = 0; level < 3; ++level) {
      const std::size_t cells = kScrfdInputSide / kScrfdStrides[level].stride;
      const std::size_t anchors = 2 * cells * cells;
      scores[level].assign(anchors, 0.0F);
      boxes[level].assign(4 * anchors, 0.0F);
      keypoints[level].assign(10 * anchors, 0.0F);
    }
  }

  // Plants a face at anchor `anchor` of a stride level, in stride units.
  void plant(std::size_t level, std::size_t anchor, float score, std::array<float, 4> box,
             std::array<float, 10> points = {}) {
    // Values of one anchor lie together, 4 for the box and 10 for the keypoints. The box holds
    // distances from the anchor centre to the left, top, right and bottom edges, not coordinates.
    scores[level][anchor] = score;
    for (std::size_t k = 0; k < 4; ++k) boxes[level][4 * anchor + k] = box[k];
    for (std::size_t k = 0; k < 10; ++k) keypoints[level][10 * anchor + k] = points[k];
  }

  [[nodiscard]] std::array<ScrfdStrideOutputs, 3> view() const {
    std::array<ScrfdStrideOutputs, 3> v;
    for (std::size_t level = 0; level < 3; ++level) v[level] = {scores[level], boxes[level], keypoints[level]};
    return v;
  }
};

TEST(ScrfdLetterbox, Sizes) {
  // The scale is 640 over the longer side but never above 1, so small pictures keep their size.
  // 2000 * 640 / 3000 = 426.67 rounds to 427, and a side does not drop below one pixel.
  struct Case {
    std::uint32_t w, h, want_w, want_h;
    float scale;
  } cases[] = {
      {1, 1, 1, 1, 1.0F},
      {640, 640, 640, 640, 1.0F},
      {500, 300, 500, 300, 1.0F},
      {3000, 2000, 640, 427, 640.0F / 3000.0F},
      {2000, 3000, 427, 640, 640.0F / 3000.0F},
      {1280, 1, 640, 1, 0.5F},
  };
  for (const auto& c : cases) {
    const auto b = scrfd_letterbox(c.w, c.h);
    EXPECT_EQ(b.width, c.want_w) << c.w << "x" << c.h;
    EXPECT_EQ(b.height, c.want_h) << c.w << "x" << c.h;
    EXPECT_FLOAT_EQ(b.scale, c.scale);
  }
}

TEST(ScrfdInput, PictureAtTheTopLeftOfABlackCanvas) {
  const RgbImage one{1, 1, {255, 0, 128}};
  const auto t = scrfd_input_tensor(one);
  ASSERT_EQ(t.size(), kScrfdInputValues);
  constexpr std::size_t plane = 640 * 640;
  // A value v maps to (v - 127.5) / 128, so 255, 0 and 128 give these three numbers. They sit one
  // plane apart in the order red, green, blue.
  EXPECT_FLOAT_EQ(t[0], 0.99609375F);
  EXPECT_FLOAT_EQ(t[plane], -0.99609375F);
  EXPECT_FLOAT_EQ(t[2 * plane], 0.00390625F);
  // The single pixel is not enlarged, so its right neighbour is already canvas. Black canvas is
  // -0.99609375 here, not 0.
  EXPECT_FLOAT_EQ(t[1], -0.99609375F);
  EXPECT_FLOAT_EQ(t[plane - 1], -0.99609375F);

  // A large picture is shrunk onto 640 x 427; the rows below stay black.
  const RgbImage wide{1280, 854, std::vector<std::uint8_t>(1280 * 854 * 3, 255)};
  const auto s = scrfd_input_tensor(wide);
  // Row 426 is the last of the 427 picture rows, and row 427 is the first below them.
  EXPECT_FLOAT_EQ(s[426 * 640 + 639], 0.99609375F);
  EXPECT_FLOAT_EQ(s[427 * 640], -0.99609375F);
}

TEST(ScrfdArguments, Checks) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  EXPECT_TRUE(scrfd_arguments_valid(10, 10, 0.5F, 0.4F));
  // The extremes themselves are valid: a score threshold of 1 and an overlap limit of 0.
  EXPECT_TRUE(scrfd_arguments_valid(10, 10, 1.0F, 0.0F));
  EXPECT_FALSE(scrfd_arguments_valid(10, 10, 1.5F, 0.4F));
  EXPECT_FALSE(scrfd_arguments_valid(10, 10, 0.5F, nan));
  EXPECT_FALSE(scrfd_arguments_valid(0, 10, 0.5F, 0.4F));
}

TEST(ScrfdDecode, AnchorsBecomeFaces) {
  // Stride 8, cell (row 10, column 20): anchor 2 * (10 * 80 + 20) + 1, centre (160, 80).
  const std::size_t anchor = 2 * (10 * 80 + 20) + 1;
  Outputs out;
  // Model keypoints 0..4 at distinct offsets (in stride units).
  out.plant(0, anchor, 0.9F, {2, 1, 3, 4}, {1, 0, -1, 0, 0, 1, 2, 2, -2, 2});
  // Stride 32, anchor 0: centre (0, 0), box extending right and down.
  out.plant(2, 0, 0.7F, {0, 0, 2, 2});
  const auto found = decode_scrfd_outputs(out.view(), 0.5F, 640, 640);
  ASSERT_TRUE(found) << found.error();
  ASSERT_EQ(found->size(), 2U);
  const auto& a = (*found)[0];
  EXPECT_FLOAT_EQ(a.score, 0.9F);
  EXPECT_FLOAT_EQ(a.bounds_left, (160 - 16) / 640.0F);
  EXPECT_FLOAT_EQ(a.bounds_top, (80 - 8) / 640.0F);
  EXPECT_FLOAT_EQ(a.bounds_right, (160 + 24) / 640.0F);
  EXPECT_FLOAT_EQ(a.bounds_bottom, (80 + 32) / 640.0F);
  // Slots 0..4 hold model keypoints 1, 0, 2, 4, 3.
  const std::array<float, 10> want{152, 80, 168, 80, 160, 88, 144, 96, 176, 96};
  for (std::size_t k = 0; k < 10; ++k) EXPECT_FLOAT_EQ(a.keypoints[k], want[k] / 640.0F) << k;
  const auto& b = (*found)[1];
  EXPECT_FLOAT_EQ(b.bounds_left, 0.0F);
  EXPECT_FLOAT_EQ(b.bounds_right, 64 / 640.0F);
}

TEST(ScrfdDecode, ScoresAndShapes) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // The score must be finite and at least the threshold, and the box needs a positive width and
  // height. A top distance of -2 puts the top edge two strides below the centre, under the bottom
  // edge at one stride.
  struct Case {
    const char* name;
    float score;
    std::array<float, 4> box;
    float threshold;
    bool kept;
  } cases[] = {
      {"above threshold", 0.6F, {1, 1, 1, 1}, 0.5F, true},
      {"at threshold", 0.5F, {1, 1, 1, 1}, 0.5F, true},
      {"below threshold", 0.49F, {1, 1, 1, 1}, 0.5F, false},
      {"threshold one, score one", 1.0F, {1, 1, 1, 1}, 1.0F, true},
      {"not a number", nan, {1, 1, 1, 1}, 0.0F, false},
      {"infinite", std::numeric_limits<float>::infinity(), {1, 1, 1, 1}, 0.0F, false},
      {"empty width", 0.9F, {0, 1, 0, 1}, 0.5F, false},
      {"inverted height", 0.9F, {1, -2, 1, 1}, 0.5F, false},
  };
  for (const auto& c : cases) {
    Outputs out;
    out.plant(1, 100, c.score, c.box);
    const auto found = decode_scrfd_outputs(out.view(), c.threshold, 640, 640);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->size(), c.kept ? 1U : 0U) << c.name;
  }

  Outputs short_out;
  // One value short in one level refuses the whole decode; no partial list comes back from the
  // complete levels.
  short_out.keypoints[2].pop_back();
  const auto refused = decode_scrfd_outputs(short_out.view(), 0.5F, 640, 640);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "SCRFD output shape is too small");
}

TEST(ScrfdDecode, BoxesAreFractionsOfTheOriginalPicture) {
  // 3000 x 2000 scales by 640 / 3000; a stride-32 anchor in cell (row 5, column 10)
  // sits at canvas (320, 160), the centre of the picture's width.
  Outputs out;
  out.plant(2, 2 * (5 * 20 + 10), 0.8F, {1, 1, 1, 1});
  const auto found = decode_scrfd_outputs(out.view(), 0.5F, 3000, 2000);
  ASSERT_TRUE(found);
  ASSERT_EQ(found->size(), 1U);
  const float scale = 640.0F / 3000.0F;
  // The left edge is 320 - 32 = 288 on the canvas, which is 1350 in the picture and 0.45 of its
  // width. The scale is undone before dividing by the original side.
  EXPECT_FLOAT_EQ((*found)[0].bounds_left, 288.0F / scale / 3000.0F);
  EXPECT_FLOAT_EQ((*found)[0].bounds_bottom, 192.0F / scale / 2000.0F);
  // Far outside the canvas clamps to the edge.
  Outputs wide;
  // The last cell is centred at 19 * 32 = 608, and 40 strides further right is 1888, far past the
  // canvas width of 640.
  wide.plant(2, 2 * (19 * 20 + 19) + 1, 0.8F, {1, 1, 40, 40});
  EXPECT_FLOAT_EQ((*decode_scrfd_outputs(wide.view(), 0.5F, 3000, 2000))[0].bounds_right, 1.0F);
}

FaceDetection det(float l, float t, float r, float b, float score) {
  FaceDetection d;
  d.bounds_left = l;
  d.bounds_top = t;
  d.bounds_right = r;
  d.bounds_bottom = b;
  d.score = score;
  return d;
}

TEST(ScrfdSuppression, IntersectionOverUnion) {
  const auto kept = std::vector<FaceDetection>{det(0, 0, 0.5F, 0.5F, 0.9F)};
  // Half overlap: intersection 0.125, union 0.375, IoU 1/3 (exact inputs).
  const auto half = det(0.25F, 0, 0.75F, 0.5F, 0.8F);
  // A candidate passes only while its overlap stays strictly below the limit, so equality
  // suppresses it. With nothing kept it passes even at limit 0. A NaN edge must count as a
  // failure, or a broken box would survive.
  struct Case {
    const char* name;
    std::vector<FaceDetection> kept;
    FaceDetection candidate;
    float threshold;
    bool passes;
  } cases[] = {
      {"nothing kept", {}, half, 0.0F, true},
      {"below threshold", kept, half, 0.3334F, true},
      {"at threshold", kept, half, 0.125F / 0.375F, false},
      {"above threshold", kept, half, 0.3F, false},
      {"apart", kept, det(0.5F, 0.5F, 0.9F, 0.9F, 0.8F), 0.0001F, true},
      {"not a number", kept, det(std::numeric_limits<float>::quiet_NaN(), 0, 0.4F, 0.4F, 0.8F), 0.4F, false},
  };
  for (const auto& c : cases) EXPECT_EQ(passes_nms(c.kept, c.candidate, c.threshold), c.passes) << c.name;
}

TEST(ScrfdSuppression, StableScoreOrderAndNms) {
  // The two faces scored 0.9 must keep their input order. The last two share the same left edge
  // and differ by the sign of zero; -0 comes first in the input, so an ordinary comparison with a
  // stable sort would leave it there.
  std::vector<FaceDetection> records{det(0, 0, 0.1F, 0.1F, 0.6F), det(0.2F, 0, 0.3F, 0.1F, 0.9F),
                                     det(0.4F, 0, 0.5F, 0.1F, 0.9F), det(0.6F, 0, 0.7F, 0.1F, 0.7F),
                                     det(0.8F, 0, 0.9F, 0.1F, -0.0F), det(0.8F, 0.2F, 0.9F, 0.3F, 0.0F)};
  sort_detections_by_score(records);
  const std::array<float, 6> lefts{0.2F, 0.4F, 0.6F, 0, 0.8F, 0.8F};
  for (std::size_t i = 0; i < 6; ++i) EXPECT_FLOAT_EQ(records[i].bounds_left, lefts[i]) << i;
  EXPECT_EQ(std::signbit(records[5].score), true);  // +0 ranks above -0

  // Overlapping faces: the weaker twin goes, a distinct face stays.
  const auto kept = select_scrfd_detections(
      {det(0, 0, 0.4F, 0.4F, 0.7F), det(0.01F, 0.01F, 0.41F, 0.41F, 0.9F), det(0.6F, 0.6F, 0.9F, 0.9F, 0.8F)}, 0.4F);
  // The first two boxes overlap by 0.1521 / 0.1679, about 0.91, well over 0.4. The input lists the
  // weaker one first, so without the sort it would be kept instead.
  ASSERT_EQ(kept.size(), 2U);
  EXPECT_FLOAT_EQ(kept[0].score, 0.9F);
  EXPECT_FLOAT_EQ(kept[1].score, 0.8F);
}

}  // namespace
}  // namespace ambrisa::ml

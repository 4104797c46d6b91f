#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "ambrisa/ml/yunet.hpp"
#include "support/standin_models.hpp"

namespace ambrisa::ml {
namespace {

namespace fs = std::filesystem;
using ml::testing::make_standin_model;
using ml::testing::onnx_runtime_library;
using ml::testing::TempFolder;

const float kNan = std::numeric_limits<float>::quiet_NaN();

// Zeroed outputs of the three strides for a padded size, one anchor per cell.
struct Outputs {
  std::array<std::vector<float>, 3> cls, obj, bbox, kps;
  std::uint32_t padded_width;

  Outputs(std::uint32_t wp, std::uint32_t hp) : padded_width(wp) {
    for (std::size_t level = 0; level < 3; ++level) {
      const std::size_t anchors = std::size_t{wp / kYuNetStrides[level]} * (hp / kYuNetStrides[level]);
      cls[level].assign(anchors, 0.0F);
      obj[level].assign(anchors, 0.0F);
      bbox[level].assign(4 * anchors, 0.0F);
      kps[level].assign(10 * anchors, 0.0F);
    }
  }

  // Plants a face in cell (row, column) of a stride level, in the model's units.
  void plant(std::size_t level, std::size_t row, std::size_t column, float c, float o, std::array<float, 4> box,
             std::array<float, 10> points = {}) {
    const std::size_t i = row * (padded_width / kYuNetStrides[level]) + column;
    cls[level][i] = c;
    obj[level][i] = o;
    for (std::size_t k = 0; k < 4; ++k) bbox[level][4 * i + k] = box[k];
    for (std::size_t k = 0; k < 10; ++k) kps[level][10 * i + k] = points[k];
  }

  [[nodiscard]] std::array<YuNetStrideOutputs, 3> view() const {
    std::array<YuNetStrideOutputs, 3> v;
    for (std::size_t level = 0; level < 3; ++level) v[level] = {cls[level], obj[level], bbox[level], kps[level]};
    return v;
  }
};

FaceDetection det(float l, float t, float r, float b, float score) { return FaceDetection{{}, l, t, r, b, score}; }

TEST(YuNetInput, PaddedToMultiplesOf32WithBlueFirstPlanes) {
  const std::pair<std::uint32_t, std::uint32_t> sides[] = {{1, 32},    {31, 32},   {32, 32},   {33, 64},
                                                           {480, 480}, {481, 512}, {640, 640}, {641, 672}};
  for (const auto& [side, padded] : sides) EXPECT_EQ(yunet_padded_side(side), padded) << side;

  // Two pixels: (red 10, green 20, blue 30) and (200, 100, 255); no scaling.
  const RgbImage two{2, 1, {10, 20, 30, 200, 100, 255}};
  const auto in = yunet_input_tensor(two);
  ASSERT_EQ(in.padded_width, 32U);
  ASSERT_EQ(in.padded_height, 32U);
  ASSERT_EQ(in.values.size(), 3U * 32 * 32);
  constexpr std::size_t plane = 32 * 32;
  const std::array<float, 6> want{30, 255, 20, 100, 10, 200};  // blue, green, red planes
  for (std::size_t c = 0; c < 3; ++c) {
    EXPECT_FLOAT_EQ(in.values[c * plane], want[2 * c]) << c;
    EXPECT_FLOAT_EQ(in.values[c * plane + 1], want[2 * c + 1]) << c;
    EXPECT_FLOAT_EQ(in.values[c * plane + 2], 0.0F) << c;   // right of the picture
    EXPECT_FLOAT_EQ(in.values[c * plane + 32], 0.0F) << c;  // below it
  }
  const auto odd = yunet_input_tensor(RgbImage{641, 481, std::vector<std::uint8_t>(641 * 481 * 3, 7)});
  EXPECT_EQ(odd.padded_width, 672U);
  EXPECT_EQ(odd.padded_height, 512U);
  EXPECT_EQ(odd.values.size(), 3U * 672 * 512);
}

TEST(YuNetArguments, Checks) {
  struct Case {
    std::uint32_t w, h;
    float score, overlap;
    bool valid;
  } cases[] = {
      {640, 480, 0.5F, 0.3F, true},  {1, 1, 1.0F, -0.0F, true},     {1, 1, 0.0F, 1.0F, true},
      {640, 480, 1.5F, 0.3F, false}, {640, 480, 0.5F, -0.1F, false}, {640, 480, kNan, 0.3F, false},
      {640, 480, 0.5F, std::numeric_limits<float>::infinity(), false}, {0, 480, 0.5F, 0.3F, false},
      {640, 0, 0.5F, 0.3F, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(yunet_arguments_valid(c.w, c.h, c.score, c.overlap), c.valid)
        << c.w << "x" << c.h << " " << c.score << " " << c.overlap;
  }
}

TEST(YuNetDecode, AnchorsBecomeFractionsOfTheUnpaddedPicture) {
  // A 50 x 40 picture pads to 64 x 64. Stride 8, cell (row 2, column 3):
  // centre ((0.5 + 3) * 8, (0.5 + 2) * 8) = (28, 20), size 2 * 8 by 4 * 8,
  // so the box is 20..36 x 4..36 canvas pixels.
  Outputs out(64, 64);
  out.plant(0, 2, 3, 0.81F, 1.0F, {0.5F, 0.5F, std::log(2.0F), std::log(4.0F)},
            {0, 0, 1, 0, 0.5F, 1, 20, 0, -10, -10});
  // Stride 32, cell (row 1, column 1): centre (48, 48), 32 x 32: 32..64 x 32..64.
  out.plant(2, 1, 1, 0.64F, 0.64F, {0.5F, 0.5F, 0, 0});
  const auto found = decode_yunet_outputs(out.view(), 0.5F, 50, 40);
  ASSERT_TRUE(found) << found.error();
  ASSERT_EQ(found->size(), 2U);
  const auto& a = (*found)[0];
  EXPECT_FLOAT_EQ(a.score, 0.9F);
  EXPECT_FLOAT_EQ(a.bounds_left, 20 / 50.0F);
  EXPECT_FLOAT_EQ(a.bounds_top, 4 / 40.0F);
  EXPECT_FLOAT_EQ(a.bounds_right, 36 / 50.0F);
  EXPECT_FLOAT_EQ(a.bounds_bottom, 36 / 40.0F);
  // Keypoints in the model's order, clamped to the canvas, then to 0..1.
  const std::array<float, 10> want{24 / 50.0F, 16 / 40.0F, 32 / 50.0F, 16 / 40.0F, 28 / 50.0F,
                                   24 / 40.0F, 1.0F,       16 / 40.0F, 0.0F,       0.0F};
  for (std::size_t k = 0; k < 10; ++k) EXPECT_FLOAT_EQ(a.keypoints[k], want[k]) << k;
  // Past the picture (though inside the padding): clamped to 1.
  const auto& b = (*found)[1];
  EXPECT_FLOAT_EQ(b.score, 0.64F);
  EXPECT_FLOAT_EQ(b.bounds_left, 32 / 50.0F);
  EXPECT_FLOAT_EQ(b.bounds_right, 1.0F);
  EXPECT_FLOAT_EQ(b.bounds_bottom, 1.0F);
}

TEST(YuNetDecode, ScoresAndEdges) {
  struct Case {
    const char* name;
    float cls, obj;
    std::array<float, 4> box;  // dx, dy, log w, log h in cell (row 0, column 0) of stride 8
    float threshold;
    bool kept;
    float left, right;  // canvas pixels of a 64-wide picture, when kept
  } cases[] = {
      {"at the threshold", 0.25F, 0.25F, {0.5F, 0.5F, 0, 0}, 0.25F, true, 0, 8},
      {"below the threshold", 0.25F, 0.2F, {0.5F, 0.5F, 0, 0}, 0.25F, false, 0, 0},
      {"factors clamped to one", 4.0F, 0.25F, {0.5F, 0.5F, 0, 0}, 0.5F, true, 0, 8},
      {"negative factors are zero", -1.0F, -1.0F, {0.5F, 0.5F, 0, 0}, 0.5F, false, 0, 0},
      {"not a number", kNan, 1.0F, {0.5F, 0.5F, 0, 0}, 0.5F, false, 0, 0},
      // Centre x 4, width 20: cut by the left edge, it keeps its full width.
      {"cut at the left edge", 1.0F, 1.0F, {0.5F, 0.5F, std::log(2.5F), 0}, 0.5F, true, 0, 20},
      {"past the right edge", 1.0F, 1.0F, {9.0F, 0.5F, 0, 0}, 0.5F, false, 0, 0},
      {"box not a number", 1.0F, 1.0F, {kNan, 0.5F, 0, 0}, 0.5F, false, 0, 0},
  };
  for (const auto& c : cases) {
    Outputs out(64, 64);
    out.plant(0, 0, 0, c.cls, c.obj, c.box);
    const auto found = decode_yunet_outputs(out.view(), c.threshold, 64, 64);
    ASSERT_TRUE(found) << c.name;
    ASSERT_EQ(found->size(), c.kept ? 1U : 0U) << c.name;
    if (!c.kept) continue;
    EXPECT_FLOAT_EQ((*found)[0].bounds_left, c.left / 64) << c.name;
    EXPECT_NEAR((*found)[0].bounds_right, c.right / 64, 1e-6) << c.name;
  }
}

TEST(YuNetDecode, IncompleteOutputsAreRefusedByName) {
  struct Case {
    std::size_t level;
    int which;  // cls, obj, bbox, kps
    const char* message;
  } cases[] = {
      {0, 0, "YuNet output cls_8 holds fewer values than its grid needs"},
      {1, 1, "YuNet output obj_16 holds fewer values than its grid needs"},
      {2, 2, "YuNet output bbox_32 holds fewer values than its grid needs"},
      {2, 3, "YuNet output kps_32 holds fewer values than its grid needs"},
  };
  for (const auto& c : cases) {
    Outputs out(64, 32);
    std::array<std::vector<float>*, 4> lists{&out.cls[c.level], &out.obj[c.level], &out.bbox[c.level],
                                             &out.kps[c.level]};
    lists[c.which]->pop_back();
    const auto refused = decode_yunet_outputs(out.view(), 0.5F, 64, 32);
    ASSERT_FALSE(refused) << c.message;
    EXPECT_EQ(refused.error(), c.message);
  }
}

TEST(YuNetPasses, SecondPassSize) {
  struct Case {
    std::uint32_t w, h, want_w, want_h;
  } cases[] = {{1601, 900, 1280, 720}, {900, 1601, 720, 1280}, {4000, 3000, 1280, 960}, {3000, 1, 1280, 1},
               {2000, 2000, 1280, 1280}};
  for (const auto& c : cases) {
    const auto s = yunet_second_pass_size(c.w, c.h);
    EXPECT_EQ(s.width, c.want_w) << c.w << "x" << c.h;
    EXPECT_EQ(s.height, c.want_h) << c.w << "x" << c.h;
  }
}

TEST(YuNetPasses, MergeKeepsTheBetterTwinAndHasNoLimit) {
  // The same face in both passes: equal scores keep the first pass' one, a
  // higher second-pass score wins; a face only one pass saw stays.
  const auto merged = merge_yunet_passes({det(0, 0, 0.2F, 0.2F, 0.8F), det(0.5F, 0.5F, 0.6F, 0.6F, 0.7F)},
                                         {det(0.01F, 0, 0.2F, 0.2F, 0.8F), det(0.5F, 0.5F, 0.61F, 0.6F, 0.9F),
                                          det(0.8F, 0.8F, 0.9F, 0.9F, 0.6F)},
                                         0.3F);
  ASSERT_EQ(merged.size(), 3U);
  EXPECT_FLOAT_EQ(merged[0].bounds_right, 0.61F);
  EXPECT_FLOAT_EQ(merged[1].bounds_left, 0.0F);
  EXPECT_FLOAT_EQ(merged[2].bounds_left, 0.8F);

  // 5001 apart faces: one pass keeps 5000, the merge keeps them all.
  std::vector<FaceDetection> many;
  for (int i = 0; i < 5001; ++i) {
    const float x = static_cast<float>(i % 100) / 100;
    const float y = static_cast<float>(i / 100) / 100;
    many.push_back(det(x, y, x + 0.005F, y + 0.005F, 0.9F));
  }
  EXPECT_EQ(suppress_face_detections(many, 0.3F, kYuNetMaxDetections).size(), 5000U);
  EXPECT_EQ(merge_yunet_passes(many, {}, 0.3F).size(), 5001U);
}

// One planted anchor of the stand-in graph.
struct Planted {
  std::uint32_t stride;
  std::size_t anchor;
  float cls, obj;
  std::array<float, 4> bbox;
  [[nodiscard]] nlohmann::json json() const {
    return {{"stride", stride}, {"anchor", anchor}, {"cls", cls}, {"obj", obj}, {"bbox", bbox}};
  }
};

class YuNetModel : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(ml::testing::load_test_onnx_runtime()); }

  fs::path standin(const std::string& grid, const std::vector<Planted>& faces, std::vector<std::string> flags = {}) {
    auto list = nlohmann::json::array();
    for (const auto& f : faces) list.push_back(f.json());
    std::vector<std::string> args{grid, list.dump()};
    args.insert(args.end(), flags.begin(), flags.end());
    auto made = make_standin_model("yunet_standin.py", dir_ / ("yunet-" + std::to_string(count_++) + ".onnx"), args);
    EXPECT_TRUE(made) << made.error();
    return made.value_or(fs::path{});
  }

  static RgbImage picture(std::uint32_t w, std::uint32_t h) {
    return RgbImage{w, h, std::vector<std::uint8_t>(static_cast<std::size_t>(w) * h * 3, 90)};
  }

  TempFolder dir_{"ambrisa-yunet"};
  int count_ = 0;
};

TEST_F(YuNetModel, InputShapeFollowsThePaddedPicture) {
  // Stride 16, cell (row 1, column 2): centre (40, 24), 16 x 16.
  const Planted face{16, 0, 1.0F, 0.81F, {0.5F, 0.5F, 0, 0}};
  struct Case {
    std::uint32_t w, h;
    const char* grid;
  } cases[] = {{640, 480, "640x480"}, {641, 481, "672x512"}};
  for (const auto& c : cases) {
    Planted planted = face;
    planted.anchor = 1 * (yunet_padded_side(c.w) / 16) + 2;
    YuNetDetector detector(onnx_runtime_library(), standin(c.grid, {planted}, {"fixed"}));
    EXPECT_FALSE(detector.has_session());
    const auto found = detect_faces_yunet(detector, picture(c.w, c.h), 0.5F, 0.3F);
    ASSERT_TRUE(found) << c.grid << ": " << found.error().message();
    ASSERT_EQ(found->size(), 1U) << c.grid;
    EXPECT_FLOAT_EQ((*found)[0].score, 0.9F);
    EXPECT_FLOAT_EQ((*found)[0].bounds_left, 32.0F / static_cast<float>(c.w));
    EXPECT_FLOAT_EQ((*found)[0].bounds_bottom, 32.0F / static_cast<float>(c.h));
    EXPECT_TRUE(detector.has_session());
  }
  // A graph made for another size fails in the run.
  YuNetDetector other(onnx_runtime_library(), standin("672x512", {}, {"fixed"}));
  const auto refused = detect_faces_yunet(other, picture(640, 480), 0.5F, 0.3F);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is_provider_failure_starting_with("YuNet inference failed: "))
      << refused.error().message();
}

TEST_F(YuNetModel, ArgumentAndModelFailures) {
  const fs::path later = dir_ / "later.onnx";
  YuNetDetector detector(onnx_runtime_library(), later);
  struct Case {
    RgbImage image;
    float score, overlap;
  } refused[] = {{picture(8, 8), 1.5F, 0.3F}, {picture(8, 8), 0.5F, -0.1F}, {RgbImage{}, 0.5F, 0.3F}};
  for (const auto& c : refused) {
    const auto r = detect_faces_yunet_two_pass(detector, c.image, c.score, c.overlap);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "face identity input is invalid: invalid YuNet input or thresholds");
  }
  // A missing model leaves the detector without a session; the next
  // detection tries again and finds the file.
  const auto missing = detect_faces_yunet(detector, picture(8, 8), 0.5F, 0.3F);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "curation provider failed: failed to load YuNet model: File at `" + later.string() + "` does not exist");
  EXPECT_FALSE(detector.has_session());
  fs::copy_file(standin("32x32", {}), later);
  const auto found = detect_faces_yunet(detector, picture(8, 8), 0.5F, 0.3F);
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_TRUE(found->empty());
  EXPECT_TRUE(detector.has_session());

  YuNetDetector partial(onnx_runtime_library(), standin("32x32", {}, {"omit=kps_32"}));
  const auto r = detect_faces_yunet(partial, picture(8, 8), 0.5F, 0.3F);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "curation provider failed: YuNet output kps_32 is missing");
}

TEST_F(YuNetModel, LargePicturesGetASecondPass) {
  // Heads sized for 1632 x 928, the padded 1601 x 900 picture. Stride 32:
  // anchor 0 is the top-left cell in every pass (the same face twice, equal
  // scores); anchor 45 is (row 0, column 45) of the 51-column first grid and
  // (row 1, column 5) of the 40-column grid of the 1280 x 720 copy.
  const auto model = standin("1632x928", {{32, 0, 0.9F, 0.9F, {0.5F, 0.5F, 0, 0}},
                                          {32, 45, 0.8F, 0.8F, {0.5F, 0.5F, 0, 0}}});
  auto detector = std::make_shared<YuNetDetector>(onnx_runtime_library(), model);

  const auto one = detect_faces_yunet_two_pass(*detector, picture(1600, 900), 0.5F, 0.3F);
  ASSERT_TRUE(one) << one.error().message();
  ASSERT_EQ(one->size(), 2U);
  EXPECT_FLOAT_EQ((*one)[1].bounds_left, 1440 / 1600.0F);

  const auto two = yunet_keypoint_detector(detector)(picture(1601, 900));
  ASSERT_TRUE(two) << two.error().message();
  ASSERT_EQ(two->size(), 3U);
  EXPECT_FLOAT_EQ((*two)[0].score, 0.9F);
  EXPECT_FLOAT_EQ((*two)[0].bounds_right, 32 / 1601.0F);  // the first pass' twin
  EXPECT_FLOAT_EQ((*two)[1].bounds_left, 1440 / 1601.0F);
  EXPECT_FLOAT_EQ((*two)[2].bounds_left, 160 / 1280.0F);
  EXPECT_FLOAT_EQ((*two)[2].bounds_top, 32 / 720.0F);
}

}  // namespace
}  // namespace ambrisa::ml

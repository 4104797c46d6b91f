// SAM 2.1 point and box masks: the encoder input, the prompt checks and
// coordinates, the candidate choice and the two mask conversions on
// hand-computed values, and whole runs through a stand-in encoder and a
// stand-in decoder whose outputs are known.
#include "ambrisa/ml/sam21_segmentation.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "support/standin_models.hpp"

namespace ambrisa::ml {
namespace {

namespace fs = std::filesystem;

// Pixels are appended as r, g, b triples, row after row. The cast widens the product before it is
// formed, so a large picture cannot wrap a 32-bit count. With one colour throughout, resampling
// leaves the channel values unchanged, and the tests can predict tensor values without knowing the
// filter.
RgbImage uniform(std::uint32_t width, std::uint32_t height, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  RgbImage image{width, height, {}};
  for (std::size_t i = 0; i < static_cast<std::size_t>(width) * height; ++i) image.pixels.insert(image.pixels.end(), {r, g, b});
  return image;
}

// The shape and the values are stored as given and never compared here. The refusal cases depend
// on that: they pair negative, zero or too large dimensions with a value list of another length.
Tensor float_tensor(std::string name, std::vector<std::int64_t> shape, std::vector<float> values) {
  Tensor t;
  t.name = std::move(name);
  t.shape = std::move(shape);
  t.values = std::move(values);
  return t;
}

// The scale is 1024 / 4000 = 0.256, which takes the height 3000 to 768. The tensor is still the
// full 1024 x 1024 square for three channels, so 256 rows remain below the picture.
TEST(SamEncoderInput, ScalesTheLongerSideTo1024AndPadsWithZero) {
  const auto input = sam_encoder_input(uniform(4000, 3000, 255, 0, 128));
  EXPECT_FLOAT_EQ(input.scale, 0.256F);
  EXPECT_EQ(input.resized_width, 1024U);
  EXPECT_EQ(input.resized_height, 768U);
  ASSERT_EQ(input.tensor.size(), 3U * 1024 * 1024);
  // The layout is one whole plane per channel, not interleaved. For example (1, 767, 1023) is
  // (1024 + 767) * 1024 + 1023 = 1835007.
  const auto at = [&](int c, int row, int col) { return input.tensor[(c * 1024 + row) * 1024 + col]; };
  // A channel value is divided by 255 first, then shifted and divided by its channel's own
  // constants: red 255 becomes (1 - 0.485) / 0.229, about 2.249.
  EXPECT_FLOAT_EQ(at(0, 0, 0), (1.0F - 0.485F) / 0.229F);
  // This is the last row and column the picture covers. Its green value 0 normalises to about
  // -2.04, so it cannot be mistaken for padding.
  EXPECT_FLOAT_EQ(at(1, 767, 1023), (0.0F - 0.456F) / 0.224F);
  EXPECT_FLOAT_EQ(at(2, 400, 500), (128.0F / 255.0F - 0.406F) / 0.225F);
  // Padding is a plain 0 in the normalised tensor. A black pixel would give about -2.12 in the red
  // plane, so filling the border before normalising would fail here.
  EXPECT_EQ(at(0, 768, 0), 0.0F) << "rows 768 to 1023 stay padding";
  EXPECT_EQ(at(2, 1023, 1023), 0.0F);

  // The same rule also enlarges: the scale for a 1 x 1 picture is 1024, and both sides grow to the
  // full frame.
  const auto tiny = sam_encoder_input(uniform(1, 1, 10, 20, 30));
  EXPECT_EQ(tiny.resized_width, 1024U);
  EXPECT_EQ(tiny.resized_height, 1024U);
  const auto thin = sam_encoder_input(uniform(10000, 1, 10, 20, 30));
  EXPECT_EQ(thin.resized_width, 1024U);
  EXPECT_EQ(thin.resized_height, 1U) << "round(0.1024) is 0, clamped to 1";
}

TEST(SamPrompt, ChecksAndCoordinates) {
  // The height stays at 10 and the width defaults to 10, so one case below can empty the picture
  // through the width alone.
  const auto ok = [](std::vector<SamPoint> points, std::vector<float> labels, std::uint32_t w = 10) {
    return static_cast<bool>(check_sam_prompt(w, 10, points, labels, "points"));
  };
  // Both ends of the range 0 to 1 are allowed, and negative zero passes because it compares equal
  // to 0.
  EXPECT_TRUE(ok({{1.0F, -0.0F}}, {1}));
  // The labels -1 and 3 are the accepted extremes; the refusals below step half a unit outside
  // them.
  EXPECT_TRUE(ok({{0, 0}, {1, 1}}, {-1, 3}));
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // The finite cases lie just beyond an edge, so rounding or clamping before the check would let
  // them through. NaN needs care, since it is neither below 0 nor above 1 in a comparison.
  for (const SamPoint p : {SamPoint{-0.000001F, 0.5F}, SamPoint{0.5F, 1.000001F}, SamPoint{nan, 0.5F},
                           SamPoint{std::numeric_limits<float>::infinity(), 0}}) {
    EXPECT_FALSE(ok({p}, {1})) << p.x << "," << p.y;
  }
  EXPECT_FALSE(ok({{0.5F, 0.5F}}, {3.5F}));
  EXPECT_FALSE(ok({{0.5F, 0.5F}}, {-1.5F}));
  EXPECT_FALSE(ok({{0.5F, 0.5F}}, {nan}));
  EXPECT_FALSE(ok({}, {}));
  EXPECT_FALSE(ok({{0.5F, 0.5F}}, {1}, 0)) << "an empty picture";
  // Points and labels are matched by position, so two points with three labels are refused
  // although each value is valid. The last argument of the check becomes the word in the message.
  const std::vector<SamPoint> two{{0.1F, 0.1F}, {0.2F, 0.2F}};
  const std::vector<float> three{1, 1, 1};
  EXPECT_EQ(check_sam_prompt(10, 10, two, three, "points").error().message(),
            "curation provider failed: SAM points prompt is invalid");

  // (0.5, 0.5) on 2000 x 1000 and the padding point, in the 1024 frame.
  const std::vector<SamPoint> prompt{{0.5F, 0.5F}, {0, 0}};
  // A fraction is multiplied by the picture side and then by the scale: 0.5 * 2000 * 0.512 = 512
  // and 0.5 * 1000 * 0.512 = 256. The result is a flat list of x, y pairs.
  EXPECT_EQ(sam_point_coordinates(prompt, 2000, 1000, 1024.0F / 2000.0F), (std::vector<float>{512, 256, 0, 0}));
}

TEST(SamCandidateChoice, BestIouLastOfEqualsAndRefusals) {
  SamEncoderInput input;
  input.resized_width = 1024;
  input.resized_height = 768;
  input.scale = 0.256F;
  // Three 2 x 4 planes: plane k holds k + the value's index / 10.
  std::vector<float> planes;
  // The first value of plane k is k itself, so the front of the chosen logits tells which plane
  // was taken.
  for (int k = 0; k < 3; ++k) {
    for (int i = 0; i < 8; ++i) planes.push_back(static_cast<float>(k) + static_cast<float>(i) / 10.0F);
  }
  const Tensor masks = float_tensor("masks", {1, 3, 2, 4}, planes);
  // Candidates 1 and 2 tie at 0.95, so a strict comparison that keeps the first best would return
  // plane 1 here.
  auto chosen = choose_sam_candidate(masks, float_tensor("iou", {1, 3}, {0.9F, 0.95F, 0.95F}), input, 4000, 3000);
  ASSERT_TRUE(chosen) << chosen.error().message();
  EXPECT_FLOAT_EQ(chosen->logits.front(), 2.0F) << "the last of two equal best scores";
  EXPECT_FLOAT_EQ(chosen->score, 0.95F);
  EXPECT_EQ(chosen->mask_width, 4U);
  EXPECT_EQ(chosen->valid_width, 4U);   // round(1024 * 4 / 1024)
  EXPECT_EQ(chosen->valid_height, 2U);  // round(768 * 2 / 1024) = round(1.5)
  auto only_first = choose_sam_candidate(masks, float_tensor("iou", {1, 1}, {0.1F}), input, 4000, 3000);
  ASSERT_TRUE(only_first);
  EXPECT_FLOAT_EQ(only_first->logits.front(), 0.0F) << "one IoU value: candidate 0 only";

  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Rank, zero dimensions and an empty score list share one shape message, while negative
  // dimensions have messages of their own. Four 2 x 4 planes need 32 values but 24 are given, and
  // the best score picks plane 3, which would start at value 24. The NaN score wins over 0.7 and
  // is then refused as the chosen score, not skipped.
  const struct {
    const char* name;
    Tensor masks;
    Tensor iou;
    std::string failure;
  } cases[] = {
      {"a positive NaN orders above every number", masks, float_tensor("iou", {1, 3}, {0.5F, nan, 0.7F}),
       "SAM candidate contains non-finite values"},
      {"rank 3", float_tensor("masks", {3, 2, 4}, planes), float_tensor("iou", {1, 3}, {1, 1, 1}),
       "SAM decoder output shape is invalid"},
      {"a zero dimension", float_tensor("masks", {1, 3, 0, 4}, planes), float_tensor("iou", {1, 3}, {1, 1, 1}),
       "SAM decoder output shape is invalid"},
      {"no IoU value", masks, float_tensor("iou", {1, 0}, {}), "SAM decoder output shape is invalid"},
      {"negative count", float_tensor("masks", {1, -3, 2, 4}, planes), float_tensor("iou", {1, 1}, {1}),
       "SAM candidate count is invalid"},
      {"negative height", float_tensor("masks", {1, 3, -2, 4}, planes), float_tensor("iou", {1, 1}, {1}),
       "SAM mask height is invalid"},
      {"negative width", float_tensor("masks", {1, 3, 2, -4}, planes), float_tensor("iou", {1, 1}, {1}),
       "SAM mask width is invalid"},
      {"fewer values than the planes", float_tensor("masks", {1, 4, 2, 4}, planes),
       float_tensor("iou", {1, 4}, {0, 0, 0, 1}), "SAM candidate data is incomplete"},
      {"a NaN in the chosen plane", float_tensor("masks", {1, 1, 2, 4}, {0, 1, 2, nan, 4, 5, 6, 7}),
       float_tensor("iou", {1, 1}, {1}), "SAM candidate contains non-finite values"},
  };
  for (const auto& c : cases) {
    auto result = choose_sam_candidate(c.masks, c.iou, input, 4000, 3000);
    // The assertion stops the test before the next line reads an error that a successful result
    // does not hold.
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().message(), "curation provider failed: " + c.failure) << c.name;
  }
}

TEST(SamMasks, BinaryByNearestCellSoftBilinearAtPixelCentres) {
  // A 2 x 2 logit grid at scale 1 over an 8 x 8 picture: binary cells are
  // floor(t / 4); soft taps sit at clamp((t + 0.5) / 4 - 0.5, 0, 1).
  SamCandidate candidate;
  // The rows are (0, 4) and (-4, 1), so the four corners of the picture read four different
  // logits.
  candidate.logits = {0.0F, 4.0F, -4.0F, 1.0F};
  candidate.mask_width = 2;
  candidate.valid_width = 2;
  candidate.valid_height = 2;
  candidate.image_width = 8;
  candidate.image_height = 8;
  candidate.scale = 1.0F;
  candidate.score = 0.8F;
  // The test for inside is strictly greater than 0. Columns 0 to 3 read cell 0 and columns 4 to 7
  // read cell 1, and rows work the same way.
  const SamMask binary = sam_binary_mask_from_candidate(candidate);
  ASSERT_EQ(binary.pixels.size(), 64U);
  EXPECT_FLOAT_EQ(binary.score, 0.8F);
  const auto bit = [&](int row, int col) { return binary.pixels[row * 8 + col]; };
  EXPECT_EQ(bit(0, 0), 0) << "a logit of exactly 0 is outside";
  EXPECT_EQ(bit(3, 3), 0);
  EXPECT_EQ(bit(0, 4), 255) << "logit 4";
  EXPECT_EQ(bit(4, 0), 0) << "logit -4";
  EXPECT_EQ(bit(7, 7), 255) << "logit 1";

  // The expected levels follow a straight ramp, not a sigmoid: clamp((logit + 2) / 4, 0, 1) *
  // 65535, rounded. Logit 1.5 gives 0.875 * 65535 = 57343.125, stored as 57343. Interpolation
  // comes first: at (3, 3) the upper row gives 1.5 and the lower -2.125, and 1.5 * 0.625 - 2.125 *
  // 0.375 = 0.140625.
  const SamSoftMask soft = sam_soft_mask_from_candidate(candidate);
  ASSERT_EQ(soft.pixels.size(), 64U);
  const auto level = [&](int row, int col) { return soft.pixels[row * 8 + col]; };
  EXPECT_EQ(level(0, 0), 32768) << "logit 0";
  EXPECT_EQ(level(0, 3), 57343) << "u = 0.375: logit 1.5";
  EXPECT_EQ(level(3, 0), 8192) << "v = 0.375: logit -1.5";
  EXPECT_EQ(level(3, 3), 35071) << "both 0.375: logit 0.140625";
  EXPECT_EQ(level(7, 7), 49151) << "clamped to the last cell: logit 1";
  EXPECT_EQ(level(0, 6), 65535) << "logit 4 saturates";
}

// Whole runs through stand-in graphs.
class SamRuns : public ::testing::Test {
 protected:
  // Only an encoder is written here, so a test must write its own decoder before it can open the
  // engine. The runtime library is set after sam_model_paths, because that assignment replaces the
  // whole struct.
  void SetUp() override {
    ASSERT_TRUE(testing::load_test_onnx_runtime());
    paths_ = sam_model_paths(dir_.path());
    paths_.runtime_library = testing::onnx_runtime_library();
    fs::create_directories(paths_.encoder.parent_path());
    ASSERT_TRUE(encoder(paths_.encoder, true));
  }

  // With complete false the graph lacks high_res_feats_1 but is otherwise the same. Calling it
  // again on the same path swaps the encoder for a later open.
  static std::expected<fs::path, std::string> encoder(const fs::path& path, bool complete) {
    std::vector<std::string> outputs = {"image_embed:float:1x2x4x4", "high_res_feats_0:float:1x2x8x8"};
    if (complete) outputs.push_back("high_res_feats_1:float:1x2x4x4");
    return testing::make_named_graph(path, {"image:float:1x3x1024x1024"}, outputs);
  }

  // The specification travels as one JSON argument to the generating script, so sizes, logits,
  // scores and input names can vary without another script.
  static std::expected<fs::path, std::string> decoder(const fs::path& path, const nlohmann::json& spec) {
    return testing::make_standin_model("sam_decoder_standin.py", path, {spec.dump()});
  }

  testing::TempFolder dir_{"sam21"};
  SamModelPaths paths_;
};

TEST_F(SamRuns, PointAndBoxPromptsReachTheDecoderAndComeBackAsMasks) {
  // Candidate 0's score echoes the prompt; candidate 1 scores 0.5. A 4 x 4
  // grid whose left half is inside.
  const nlohmann::json spec = {{"height", 4},
                               {"width", 4},
                               {"masks", {{1, 1, -1, -1, 1, 1, -1, -1, 1, 1, -1, -1, 1, 1, -1, -1},
                                          std::vector<float>(16, -5.0F)}},
                               {"iou", {0.0, 0.5}},
                               {"echo", true}};
  // The echoed score is the sum of the coordinates plus 1000 times the sum of the labels. It
  // exceeds 0.5 in the runs below, so candidate 0 wins, and its score shows exactly what reached
  // the decoder.
  ASSERT_TRUE(decoder(paths_.decoder, spec));
  auto engine = SamEngine::open(paths_);
  ASSERT_TRUE(engine) << engine.error().message();

  // 2000 x 1000 (scale 0.512, resized 1024 x 512): the point (0.5, 0.5) goes
  // as (512, 256) with the padding point (0, 0); the labels 1 and -1 sum to 0.
  const RgbImage picture = uniform(2000, 1000, 90, 120, 200);
  auto point = sam_point_binary_mask(**engine, picture, {0.5F, 0.5F});
  ASSERT_TRUE(point) << point.error().message();
  EXPECT_NEAR(point->score, 768.0F, 0.01F);
  ASSERT_EQ(point->pixels.size(), 2000U * 1000U);
  // Column i reads cell min(floor(i * 0.128), 3): cells 0 and 1 are inside.
  EXPECT_EQ(point->pixels[0], 255);
  // Column 15 gives 1.92 and still reads cell 1; column 16 gives 2.048 and reads cell 2. A cell
  // spans a fixed 4 frame pixels whatever the grid width, so the edge is not at the middle of the
  // picture.
  EXPECT_EQ(point->pixels[15], 255);
  EXPECT_EQ(point->pixels[16], 0);
  // The far corner lies well beyond the small grid, so its row and column are clamped to the last
  // valid cell.
  EXPECT_EQ(point->pixels[999 * 2000 + 1999], 0);

  // The box (0.25, 0.5, 0.5, 0.5): corners (256, 256) and (768, 512), labels 2 + 3.
  auto box = sam_box_soft_mask(**engine, picture, {0.25F, 0.5F, 0.5F, 0.5F});
  // The box is given as x, y, width, height, so the second corner is (0.75, 1.0), or (768, 512) in
  // the frame.
  ASSERT_TRUE(box) << box.error().message();
  EXPECT_NEAR(box->score, 256 + 256 + 768 + 512 + 5000.0F, 0.01F);
  EXPECT_EQ(box->pixels[0], 49151) << "logit 1 at the first cell";

  // Several points as given, no padding point added: labels 1 + 0.
  const std::vector<SamPoint> points{{0.0F, 0.0F}, {1.0F, 1.0F}};
  auto many = sam_points_binary_mask(**engine, picture, points, std::vector<float>{1, 0});
  ASSERT_TRUE(many) << many.error().message();
  // An added padding point with label -1 would lower the sum by 1000, from 2536 to 1536, so the
  // score proves that none was added.
  EXPECT_NEAR(many->score, 1024 + 512 + 1000.0F, 0.01F);

  // Refusals before any model work.
  const std::pair<std::expected<SamMask, MlError>, const char*> refusals[] = {
      {sam_box_binary_mask(**engine, picture, {0.5F, 0, 0.6F, 0.5F}), "SAM box prompt is invalid"},
      {sam_box_binary_mask(**engine, picture, {0.5F, 0, 0, 0.5F}), "SAM box prompt is invalid"},
      {sam_box_binary_mask(**engine, picture, {-0.1F, 0, 0.5F, 0.5F}), "SAM box prompt is invalid"},
      {sam_point_binary_mask(**engine, picture, {1.000001F, 0.5F}), "SAM point prompt is invalid"},
  };
  // In order, the boxes end at 0.5 + 0.6 = 1.1, have no width, and start left of the picture; the
  // point lies just past the right edge.
  for (const auto& [result, text] : refusals) {
    ASSERT_FALSE(result) << text;
    EXPECT_EQ(result.error().message(), std::string("curation provider failed: ") + text);
  }
  EXPECT_TRUE(sam_box_binary_mask(**engine, picture, {0.5F, 0, 0.5F, 0.5F})) << "x + width = 1 passes";

  // Released sessions come back on the next call.
  (*engine)->release_sessions();
  // Releasing drops the sessions but keeps the engine usable: the next mask call restores them
  // without another open.
  EXPECT_FALSE((*engine)->has_sessions());
  EXPECT_TRUE(sam_point_soft_mask(**engine, picture, {0.5F, 0.5F}));
  EXPECT_TRUE((*engine)->has_sessions());
}

// The failures appear at different moments. A missing decoder or a missing encoder output stops
// the open, while a wrongly named decoder input is found at the first run.
TEST_F(SamRuns, OpeningAndGraphNameFailures) {
  const nlohmann::json spec = {{"height", 2}, {"width", 2}, {"masks", {{1, 1, 1, 1}}}, {"iou", {0.5}}};
  auto missing = SamEngine::open(paths_);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "curation provider failed: SAM decoder is unavailable: " + paths_.decoder.string());

  ASSERT_TRUE(decoder(paths_.decoder, spec));
  ASSERT_TRUE(encoder(paths_.encoder, false));
  auto short_encoder = SamEngine::open(paths_);
  ASSERT_FALSE(short_encoder);
  EXPECT_EQ(short_encoder.error().message(), "curation provider failed: SAM encoder output high_res_feats_1 is missing");

  // The complete encoder goes back first, so the renamed decoder input is the one thing left that
  // can fail.
  ASSERT_TRUE(encoder(paths_.encoder, true));
  nlohmann::json renamed = spec;
  renamed["embed_name"] = "embedding";
  ASSERT_TRUE(decoder(paths_.decoder, renamed));
  auto engine = SamEngine::open(paths_);
  ASSERT_TRUE(engine) << engine.error().message();
  auto run = sam_point_binary_mask(**engine, uniform(4, 4, 1, 2, 3), {0.5F, 0.5F});
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error().message(),
            "curation provider failed: SAM graph is missing required input; expected one of image_embed");
}

}  // namespace
}  // namespace ambrisa::ml

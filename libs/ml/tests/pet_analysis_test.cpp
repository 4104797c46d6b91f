// Pet analysis: the input tensor and the detector's decoding against
// hand-computed values, and whole analyses through stand-in detector and
// identity graphs (the detector's queries are fixed by the test).
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include "ambrisa/ml/pet_analysis.hpp"
#include "support/pet_standins.hpp"
#include "support/standin_models.hpp"

namespace ambrisa::ml {
namespace {

// Builds an image of one colour, with pixels stored row by row as interleaved red, green and blue
// bytes.
RgbImage uniform(std::uint32_t width, std::uint32_t height, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  RgbImage image{width, height, {}};
  for (std::size_t i = 0; i < static_cast<std::size_t>(width) * height; ++i) image.pixels.insert(image.pixels.end(), {r, g, b});
  return image;
}

TEST(PetAnalysis, InputTensorIsStretchedPlanarAndImageNetNormalised) {
  // A 2:1 white image is squeezed into the square. If it were padded instead, some values would
  // not be those of white.
  const std::vector<float> white = prepare_pet_input_tensor(uniform(1000, 500, 255, 255, 255), 384);
  ASSERT_EQ(white.size(), 3U * 384 * 384);  // stretched to the square, not padded
  // Number of values in one colour plane, so index plane is the first green value and 2 * plane
  // the first blue one.
  const std::size_t plane = 384 * 384;
  // Bytes are scaled to 0..1, then the channel's mean is subtracted and the result divided by its
  // deviation: white in red gives 0.515 / 0.229, about 2.249. The last red value is checked as
  // well, since padding would show at the far corner.
  EXPECT_NEAR(white[0], (1 - 0.485F) / 0.229F, 1e-5);
  EXPECT_NEAR(white[plane - 1], (1 - 0.485F) / 0.229F, 1e-5);
  EXPECT_NEAR(white[plane], (1 - 0.456F) / 0.224F, 1e-5);
  EXPECT_NEAR(white[2 * plane + 5], (1 - 0.406F) / 0.225F, 1e-5);

  // Two pixels kept at their size: red plane first, then green, then blue.
  const RgbImage pair{2, 1, {0, 51, 102, 255, 0, 0}};
  // The 2x1 image becomes 2x2, so a plane holds four values and the first pixel's channels sit at
  // 0, 4 and 8. Its bytes 0, 51 and 102 scale to 0, 0.2 and 0.4.
  const std::vector<float> planes = prepare_pet_input_tensor(pair, 2);
  ASSERT_EQ(planes.size(), 12U);
  EXPECT_NEAR(planes[0], (0 - 0.485F) / 0.229F, 1e-5);        // row 0, x 0, red
  EXPECT_NEAR(planes[4], (0.2F - 0.456F) / 0.224F, 1e-5);     // row 0, x 0, green
  EXPECT_NEAR(planes[8], (0.4F - 0.406F) / 0.225F, 1e-5);     // row 0, x 0, blue
}

TEST(PetAnalysis, DecodingKeepsLikelyCatsAndDogsBestFirst) {
  constexpr std::size_t kClasses = 91;
  struct Query {
    // Centre and size of the box as fractions of the image, not corner positions.
    float cx, cy, w, h;
    // Raw scores before the sigmoid: 0 means a confidence of 0.5, and -9 about 0.0001.
    float cat, dog;
  };
  const std::vector<Query> queries = {
      {0.5F, 0.5F, 0.2F, 0.4F, 0.0F, -9.0F},     // cat, sigmoid(0) = 0.5
      {0.3F, 0.3F, 0.2F, 0.2F, -9.0F, 2.0F},     // dog, 0.881
      {0.5F, 0.5F, 0.2F, 0.2F, -1.0F, -9.0F},    // 0.269: below 0.3
      {0.1F, 0.9F, 0.4F, 0.4F, -9.0F, 1.0F},     // dog, clamped to 0..0.3 x 0.7..1
      {0.5F, 0.5F, 0.0F, 0.3F, 3.0F, -9.0F},     // empty box
      {NAN, 0.5F, 0.2F, 0.2F, 3.0F, -9.0F},      // not finite
  };
  std::vector<float> boxes, logits;
  for (const auto& q : queries) {
    boxes.insert(boxes.end(), {q.cx, q.cy, q.w, q.h});
    // The other classes get a score whose sigmoid is practically zero, so they cannot decide the
    // outcome of a query.
    std::vector<float> row(kClasses, -20.0F);
    row[kPetDetectorCatClass] = q.cat;
    row[kPetDetectorDogClass] = q.dog;
    logits.insert(logits.end(), row.begin(), row.end());
  }
  auto found = decode_pet_detections(boxes, logits, queries.size(), kClasses, 0.3F);
  ASSERT_TRUE(found) << found.error().message();
  // Of the six queries, one falls below the threshold, one has no width and one has a NaN centre;
  // the other three remain.
  ASSERT_EQ(found->size(), 3U);
  const auto& first = (*found)[0];
  // The index is the rank after sorting, not the query's position: this dog was query 1 and comes
  // first because 0.881 is the highest confidence kept.
  EXPECT_EQ(first.detection_index, 0);
  EXPECT_EQ(first.species, PetSpecies::Dog);
  EXPECT_NEAR(first.confidence, 1 / (1 + std::exp(-2.0F)), 1e-6);
  // Corners come from centre and half size: left is 0.3 - 0.1 = 0.2 and bottom is 0.3 + 0.1 = 0.4.
  EXPECT_NEAR(first.left, 0.2F, 1e-6);
  EXPECT_NEAR(first.bottom, 0.4F, 1e-6);
  EXPECT_EQ((*found)[1].detection_index, 1);
  EXPECT_NEAR((*found)[1].confidence, 1 / (1 + std::exp(-1.0F)), 1e-6);
  // The raw left edge is 0.1 - 0.2 = -0.1 and is clamped to 0; the raw bottom edge is 0.9 + 0.2 =
  // 1.1 and is clamped to 1.
  EXPECT_EQ((*found)[1].left, 0.0F);
  // Negative zero compares equal to zero, so the equality above would not notice it; the sign has
  // to be checked separately.
  EXPECT_FALSE(std::signbit((*found)[1].left));
  EXPECT_EQ((*found)[1].bottom, 1.0F);
  EXPECT_NEAR((*found)[1].right, 0.3F, 1e-6);
  EXPECT_EQ((*found)[2].species, PetSpecies::Cat);
  EXPECT_FLOAT_EQ((*found)[2].confidence, 0.5F);

  // The dog class has index 18, so a row of 18 scores, with indices 0 to 17, has no place for it.
  // The lengths agree with the stated counts here, which leaves the class count as the reason for
  // the refusal.
  EXPECT_EQ(decode_pet_detections(boxes, std::vector<float>(queries.size() * 18), queries.size(), 18, 0.3F)
                .error()
                .message(),
            "curation provider failed: pet detector returned 18 classes; cat and dog need at least 19");
  // Four box values are enough for one query, while six are announced, so decoding has to return
  // an error instead of reading past the span.
  EXPECT_FALSE(decode_pet_detections(std::span(boxes).first(4), logits, queries.size(), kClasses, 0.3F));
}

TEST(PetAnalysis, DecodingKeepsAtMostThreeHundred) {
  constexpr std::size_t kQueries = 320;
  // Nineteen is the smallest accepted class count.
  std::vector<float> boxes, logits(kQueries * 19, -9.0F);
  for (std::size_t q = 0; q < kQueries; ++q) {
    boxes.insert(boxes.end(), {0.5F, 0.5F, 0.1F, 0.1F});
    // Scores run from 0 to 3.19, so confidences start at 0.5 and all 320 queries pass the 0.3
    // threshold. Only the cap can remove the twenty that are missing from the result.
    logits[q * 19 + kPetDetectorCatClass] = static_cast<float>(q) / 100.0F;  // later queries are likelier
  }
  auto found = decode_pet_detections(boxes, logits, kQueries, 19, 0.3F);
  ASSERT_TRUE(found);
  ASSERT_EQ(found->size(), 300U);
  // The best query is the last one. Cutting to 300 before sorting would lose it and put query 299,
  // with score 2.99, in front.
  EXPECT_NEAR(found->front().confidence, 1 / (1 + std::exp(-3.19F)), 1e-6);
  EXPECT_EQ(found->back().detection_index, 299);
}

TEST(PetAnalysis, CropCoversTheBoxRoundedOutwards) {
  RgbImage image{10, 4, {}};
  // The red value of each pixel is its position in row order, so one value read from the crop
  // tells where the crop began.
  for (std::uint8_t i = 0; i < 40; ++i) image.pixels.insert(image.pixels.end(), {i, 0, 0});
  PetDetection d;
  d.left = 0.15F;   // 1.5 -> 1
  d.right = 0.41F;  // 4.1 -> 5
  // The vertical edges fall exactly on pixel borders, 0.5 * 4 = 2 and 0.75 * 4 = 3, so rounding
  // outwards adds no row and the height is 1.
  d.top = 0.5F;
  d.bottom = 0.75F;
  const RgbImage crop = crop_pet_detection(image, d);
  EXPECT_EQ(crop.width, 4U);
  EXPECT_EQ(crop.height, 1U);
  EXPECT_EQ(crop.at(0, 0, 0), 21);  // row 2, column 1
  // Both edges land at column 10, just past the last column 9, and the box has no width; the crop
  // must still hold one pixel inside the image.
  d.left = d.right = 1.0F;          // degenerate: one pixel at the edge
  EXPECT_EQ(crop_pet_detection(image, d).width, 1U);
}

class PetAnalyzerTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(testing::load_test_onnx_runtime()); }

  // Makes a new root per call, numbered by roots_, and starts a runtime with the digests that
  // belong to it. The last parameter sets how many values the identity graph returns. EXPECT is
  // used because gtest's fatal assertions need a function returning void.
  std::shared_ptr<PetAnalyzer> analyzer(const std::vector<testing::PetStandinQuery>& queries, int values = 512) {
    auto made = testing::make_pet_standin_root(dir_ / ("root" + std::to_string(roots_++)), queries, "v3", values);
    EXPECT_TRUE(made) << made.error();
    auto runtime = start_pet_runtime(made->root, made->pins);
    // Two layers are checked: an error from the start, and a successful start that found no
    // runtime. The return line then unwraps both.
    EXPECT_TRUE(runtime && *runtime) << (runtime ? "nothing" : runtime.error());
    return std::make_shared<PetAnalyzer>(**runtime);
  }

  testing::TempFolder dir_{"pet-analysis"};
  int roots_ = 0;
};

TEST_F(PetAnalyzerTest, AnalysisGivesBoxesProfilesAndUnitEmbeddingsPerCrop) {
  // A cat in the red left half and a dog in the blue right half.
  auto pets = analyzer({{0.25F, 0.5F, 0.5F, 1.0F, 17, 3.0F}, {0.75F, 0.5F, 0.5F, 1.0F, 18, 1.0F},
                        {0.5F, 0.5F, 0.5F, 0.5F, 1, 9.0F}});  // a person: not a pet
  // Starts all blue; the loops then turn columns 0 to 31 red, so the two boxes cover halves of
  // different colour.
  RgbImage image = uniform(64, 32, 0, 0, 255);
  for (std::uint32_t y = 0; y < 32; ++y) {
    for (std::uint32_t x = 0; x < 32; ++x) {
      auto* px = &image.pixels[(y * 64 + x) * 3];
      px[0] = 255;
      px[2] = 0;
    }
  }
  auto result = pets->analyze_pet_pixels(image, 0.3F);
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(result->detector_profile.capability, "pet_detection");
  EXPECT_EQ(result->identity_profile.capability, "pet_identity_embedding");
  EXPECT_EQ(result->detector_profile.profile_version, "v3");
  ASSERT_EQ(result->detections.size(), 2U);
  // The cat is first because its score 3 gives about 0.95, against about 0.73 for the dog's score
  // 1.
  const auto& cat = result->detections[0];
  const auto& dog = result->detections[1];
  EXPECT_EQ(cat.species, PetSpecies::Cat);
  EXPECT_EQ(dog.species, PetSpecies::Dog);
  // The embeddings are optional, so this has to hold before they are dereferenced below.
  ASSERT_TRUE(cat.embedding && dog.embedding);
  ASSERT_EQ(cat.embedding->size(), 512U);
  // The first sum is the squared length, which must be 1. For unit vectors the second is the
  // cosine of the angle between them, and a value near 1 would mean that both embeddings came from
  // the same pixels.
  double norm = 0, dot = 0;
  for (std::size_t i = 0; i < 512; ++i) {
    norm += (*cat.embedding)[i] * (*cat.embedding)[i];
    dot += (*cat.embedding)[i] * (*dog.embedding)[i];
  }
  EXPECT_NEAR(norm, 1.0, 1e-5);
  EXPECT_LT(dot, 0.99) << "the two crops have different colours";

  const auto json = pet_analysis_result_json(*result);
  EXPECT_EQ(json["detections"][1]["species"], "dog");
  EXPECT_EQ(json["detectorProfile"]["modelProfileId"], std::string(kPetDetectionProfileId));
  EXPECT_EQ(json["detections"][0]["embedding"].size(), 512U);

  // Released sessions open again on the next analysis.
  pets->release_sessions();
  EXPECT_TRUE(pets->analyze_pet_pixels(image, 0.3F));
}

TEST_F(PetAnalyzerTest, FailuresNameTheStep) {
  // One cat is detected, so the analysis reaches the identity step, where a vector of 256 values
  // is refused.
  auto pets = analyzer({{0.5F, 0.5F, 0.5F, 0.5F, 17, 3.0F}}, 256);
  EXPECT_EQ(pets->analyze_pet_pixels(uniform(8, 8, 1, 2, 3), 0.3F).error().message(),
            "curation provider failed: pet identity model returned 256 values; expected 512");
  const auto junk = dir_ / "junk.jpg";
  // The temporary stream is destroyed at the end of the statement, which closes the file and
  // writes its content before the analysis reads it.
  std::ofstream(junk) << "not a picture";
  const auto failed = pets->analyze_pet_image(junk, 0.3F);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().message().starts_with("curation provider failed: failed to decode pet image: "))
      << failed.error().message();
  // A file that does not exist is reported under the same prefix as one that cannot be decoded;
  // only the ending may differ.
  EXPECT_TRUE(pets->analyze_pet_image(dir_ / "absent.png", 0.3F)
                  .error()
                  .message()
                  .starts_with("curation provider failed: failed to decode pet image: "));
}

}  // namespace
}  // namespace ambrisa::ml

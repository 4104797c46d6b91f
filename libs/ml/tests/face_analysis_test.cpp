/*
 * Runs the face curation provider from a preview file to its evidence JSON. The landmarker library
 * comes from a path set by the build, and small text task files script which faces, blinks,
 * presences and nose positions it reports. The identity engine is given paths that do not exist,
 * so these tests cover the decisions taken before any embedding is computed. Previews are written
 * as raw pixels and converted by the vips command, which must be on the PATH.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <random>

#include "ambrisa/json/format.hpp"
#include "ambrisa/ml/face_analysis.hpp"

namespace ambrisa::ml {
namespace {

namespace fs = std::filesystem;

const fs::path kStandin = AMBRISA_ML_LANDMARKER_STANDIN;

class FaceAnalysis : public ::testing::Test {
 protected:
  void SetUp() override {
    // The random suffix keeps test processes that run at the same time out of each other's
    // directory, which TearDown deletes whole.
    dir_ = fs::temp_directory_path() / ("ambrisa-face-analysis-" + std::to_string(std::random_device{}()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A PNG preview made by the vips tool from raw pixels: uniform grey, or a
  // fine checkerboard (every face region sharp).
  fs::path preview(const std::string& name, bool sharp, std::uint32_t w = 96, std::uint32_t h = 64) {
    const auto ppm = dir_ / (name + ".ppm");
    {
      // The inner scope closes the stream, so all pixels are on disk before vips opens the file.
      std::ofstream out(ppm, std::ios::binary);
      out << "P6\n" << w << " " << h << "\n255\n";
      for (std::uint32_t y = 0; y < h; ++y) {
        for (std::uint32_t x = 0; x < w; ++x) {
          // The value is a char so that the stream writes one raw byte and not the digits of a
          // number. A sharp preview alternates between 230 and 40, and a blurred one is 40
          // throughout.
          const char v = static_cast<char>(sharp && (x + y) % 2 == 0 ? 230 : 40);
          out << v << v << v;
        }
      }
    }
    const auto png = dir_ / (name + ".png");
    const std::string line = "vips copy " + ppm.string() + " " + png.string() + " >/dev/null 2>&1";
    // This is EXPECT and not ASSERT because a fatal assertion can only be used in a function that
    // returns void.
    EXPECT_EQ(std::system(line.c_str()), 0) << line;
    return png;
  }

  fs::path task(const std::string& text) {
    // The counter gives each provider its own task file, so a later call cannot change the script
    // of an earlier one.
    const auto p = dir_ / ("landmarker-" + std::to_string(count_++) + ".task");
    std::ofstream(p) << text;
    return p;
  }

  // Building the engine touches neither the runtime nor the model file. A test that got as far as
  // computing an embedding could not succeed with it.
  static std::shared_ptr<FaceIdentityEngine> engine() {
    auto validated = validate_face_identity_manifest(face_identity_profile(pins()),
                                                     *platform::Uuid::parse(kFaceCurationProfileId));
    EXPECT_TRUE(validated);
    return std::make_shared<FaceIdentityEngine>(*validated, "/nonexistent/onnxruntime.so", "/nonexistent/model.onnx",
                                                "input.1", "683", kBuffaloInputLayout);
  }

  // Both the engine and the provider build their profiles from these pins, which is what makes the
  // two match when the provider opens. The digest is filled with 64 hexadecimal characters so that
  // the manifest passes validation.
  static FaceModelPins pins() {
    auto p = buffalo_model_pins();
    p.identity_sha256 = std::string(64, 'a');
    return p;
  }

  std::shared_ptr<FaceCurationProvider> provider(const std::string& task_text, bool identity,
                                                 std::shared_ptr<ScrfdDetector> detector = nullptr) {
    auto p = FaceCurationProvider::open(kStandin, task(task_text), face_curation_profile(pins()), std::move(detector),
                                        identity ? engine() : nullptr);
    EXPECT_TRUE(p) << p.error().message();
    return *p;
  }

  CurationAnalysisRequest request(const fs::path& preview_path) const {
    return {std::string(64, 'c'), preview_path, *platform::Uuid::parse("11111111-2222-4333-8444-555555555555")};
  }

  fs::path dir_;
  int count_ = 0;
};

// Identity is optional: without an engine the analysis still succeeds, and the evidence names the
// reason for the gap in place of an identity result.
TEST_F(FaceAnalysis, WithoutIdentityRuntime) {
  auto p = provider("face 0.1 0.1 0.5 0.6\nblink 0.2 0.4\n", false);
  EXPECT_EQ(p->name(), "mediapipe-face-landmarker");
  EXPECT_EQ(p->model_profiles().size(), 1U);
  const auto out = p->analyze(request(preview("a", true)));
  ASSERT_TRUE(out) << out.error().message();
  ASSERT_TRUE(out->face);
  EXPECT_EQ(out->face->value.evidence_status, EvidenceStatus::incomplete);
  EXPECT_EQ(out->face->value.detected_face_count, 1);
  // The score is one minus the mean of the two blinks: 1 - (0.2 + 0.4) / 2 = 0.7.
  EXPECT_FLOAT_EQ(*out->face->value.eyes_open_score, 0.7F);
  EXPECT_FALSE(out->face->value.expression_score);
  EXPECT_EQ(out->face_instances.size(), 1U);
  EXPECT_FALSE(out->face_identity);
  // The blink scores are floats widened to double, so 0.2 is written as 0.20000000298023224.
  // Parsing them as double from the start would change this text.
  EXPECT_EQ(json::to_text(out->face->evidence),
            R"({"comparisonRequired":true,"faceCount":1,"faces":[{"eyeBlinkLeft":0.20000000298023224,)"
            R"("eyeBlinkRight":0.4000000059604645}],"identity":{"reason":"optional_runtime_absent",)"
            R"("status":"unavailable"},"librarySha256":"","modelSha256":"","provider":"mediapipe-face-landmarker"})");
}

// Three ways to end without an embedding, none of which is an error. In the last case the first
// face passes the pose gate but has a variance of 0, below the minimum of 40, and the second has
// all its points under the presence limit; both indexes are listed as skipped.
TEST_F(FaceAnalysis, IdentityDecisions) {
  struct Case {
    const char* name;
    const char* task;
    bool sharp;
    const char* identity;  // the evidence's "identity" object
  } cases[] = {
      {"no faces", "", true, R"({"status":"no_face"})"},
      {"meshes of another size", "face 0.1 0.1 0.5 0.6\npoints 468\n", true,
       R"({"reason":"landmark_count_not_478","status":"unavailable"})"},
      {"every face blurred", "face 0.1 0.1 0.4 0.6\nface 0.5 0.2 0.9 0.8\npresence 0.3\n", false,
       R"({"admission":[{"accepted":true,"lowPresenceFraction":0.0,"rollDegrees":0.0,"yawAsymmetry":0.0},)"
       R"({"accepted":false,"lowPresenceFraction":1.0,"rollDegrees":0.0,"yawAsymmetry":0.0}],"count":0,)"
       R"("decodePasses":1,"dimensions":512,"laplacianVariances":[0.0,0.0],"maximumLowPresenceFraction":0.15,)"
       R"("maximumRollDegrees":35,"maximumYawAsymmetry":0.45,"minimumLaplacianVariance":40,)"
       R"("profileId":"e844e780-8079-46b1-999d-2e3a27078a50","provider":"insightface-buffalo-l-onnx",)"
       R"("sharedRgbConsumers":["mediapipe-face","sface"],"skippedFaceIndexes":[0,1],)"
       R"("status":"all_faces_deferred_for_blur"})"},
  };
  for (const auto& c : cases) {
    auto p = provider(c.task, true);
    const auto out = p->analyze(request(preview("p", c.sharp)));
    ASSERT_TRUE(out) << c.name << ": " << out.error().message();
    EXPECT_EQ(json::to_text(out->face->evidence["identity"]), c.identity) << c.name;
    EXPECT_FALSE(out->face_identity) << c.name;
  }
}

// The picture is a checkerboard, so the variance is well above 40 and only the nose position can
// exclude this face. The status still reads as a blur deferral, so the cause has to be taken from
// the admission records.
TEST_F(FaceAnalysis, TurnedFaceIsSkippedEvenWhenSharp) {
  auto p = provider("face 0.1 0.1 0.6 0.9\nnose 0.95\n", true);
  const auto out = p->analyze(request(preview("turned", true)));
  ASSERT_TRUE(out) << out.error().message();
  const auto& identity = out->face->evidence["identity"];
  EXPECT_EQ(identity["status"], "all_faces_deferred_for_blur");
  EXPECT_EQ(identity["skippedFaceIndexes"], nlohmann::json::array({0}));
  EXPECT_EQ(identity["admission"][0]["accepted"], false);
  EXPECT_GT(identity["laplacianVariances"][0].get<double>(), 40.0);
  EXPECT_GT(identity["admission"][0]["yawAsymmetry"].get<double>(), 0.45);
}

// A detector changes the provider's name, but without an identity engine the faces still come from
// the landmarker. The detector's files do not exist and are not needed here.
TEST_F(FaceAnalysis, DetectorWithoutIdentityRunsTheLandmarker) {
  auto p = provider("face 0.1 0.1 0.5 0.6\n", false, std::make_shared<ScrfdDetector>("/nonexistent", "/nonexistent"));
  EXPECT_EQ(p->name(), "insightface-scrfd-arcface");
  const auto out = p->analyze(request(preview("d", true)));
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(out->face->evidence["provider"], "insightface-scrfd-arcface");
  EXPECT_EQ(out->face_instances.size(), 1U);
}

TEST_F(FaceAnalysis, FailuresAndConstruction) {
  auto p = provider("", true);
  std::ofstream(dir_ / "broken.png") << "not a picture";
  const auto broken = p->analyze(request(dir_ / "broken.png"));
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().message().starts_with("curation provider failed: cannot decode the curation preview: "));

  // The capability and the profile id must each agree with the engine. Changing either one alone
  // is enough to be refused.
  auto other = face_curation_profile(pins());
  other.capability = "face_detection";
  EXPECT_EQ(FaceCurationProvider::open(kStandin, task(""), other, nullptr, engine()).error().message(),
            "face identity profile does not match the face detection profile");
  auto unpaired = face_curation_profile(pins());
  unpaired.model_profile_id = platform::Uuid::random_v4();
  EXPECT_FALSE(FaceCurationProvider::open(kStandin, task(""), unpaired, nullptr, engine()));
  // With no engine there is nothing to match, so the same unpaired profile opens.
  EXPECT_TRUE(FaceCurationProvider::open(kStandin, task(""), unpaired, nullptr, nullptr));
}

TEST_F(FaceAnalysis, LandmarksOfAFileAndRelease) {
  const auto landmarker_task = task("face 0.1 0.1 0.4 0.6\nface 0.5 0.2 0.9 0.8\n");
  auto p = *FaceCurationProvider::open(kStandin, landmarker_task, face_curation_profile(pins()), nullptr, engine());
  const auto picture = preview("f", true);
  const auto meshes = p->detect_face_landmarks_in_file(picture);
  ASSERT_TRUE(meshes) << meshes.error().message();
  ASSERT_TRUE(*meshes);
  EXPECT_EQ((*meshes)->size(), 2U);
  // The first star opens the result and the second the optional inside it.
  EXPECT_EQ((**meshes)[0].points.size(), 478U);

  // Release closes the landmarker; the next use opens it again from its task file.
  p->release();
  // With the task file gone, a landmarker that had stayed open would still answer. The failure
  // shows that release really closed it.
  fs::remove(landmarker_task);
  const auto reopened = p->detect_face_landmarks_in_file(picture);
  ASSERT_FALSE(reopened);
  EXPECT_TRUE(reopened.error().message().starts_with("curation provider failed: unable to open task file"));

  // The task file is still missing, yet the error is about the picture: the preview is decoded
  // before the landmarker is opened.
  const auto missing = p->detect_face_landmarks_in_file(dir_ / "absent.png");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message().starts_with("curation provider failed: cannot decode face landmark preview: "));
}

}  // namespace
}  // namespace ambrisa::ml

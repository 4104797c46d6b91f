/*
 * Takes face detection and identity from single model calls up to a whole provider, using small
 * ONNX graphs generated for each test. Planted faces fix what the detector graph outputs, so
 * boxes, order and suppression can be worked out by hand. The identity graph then turns aligned
 * crops into embeddings. Later tests join both with the landmarker library: first in a provider,
 * then in a task that merges landmarker and detector faces, and finally in a bring-up that
 * verifies model files on disk. The generated graphs need the ONNX runtime loaded first, which the
 * fixture does.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <limits>

#include "ambrisa/json/format.hpp"
#include "ambrisa/ml/face_analysis.hpp"
#include "support/standin_models.hpp"

namespace ambrisa::ml {
namespace {

namespace fs = std::filesystem;
using ml::testing::make_standin_model;
using ml::testing::onnx_runtime_library;
using ml::testing::TempFolder;

const fs::path kStandin = AMBRISA_ML_LANDMARKER_STANDIN;
const platform::Uuid kSpace = *platform::Uuid::parse("11111111-2222-4333-8444-555555555555");

// One planted SCRFD anchor.
struct Planted {
  int stride;
  int row, column, second;  // cell and which of its two anchors
  float score;
  // Distances from the cell centre to the left, top, right and bottom edges, in strides. With
  // stride 16 and centre (160, 80), {1, 1, 2, 3} spans 144..192 by 64..128.
  std::array<float, 4> box;
  std::array<float, 10> keypoints;

  // Anchors are numbered row by row over a 640-pixel canvas, two per cell. Stride 16 has 40
  // columns, so row 5, column 10, second 1 gives 2 * (5 * 40 + 10) + 1 = 421.
  [[nodiscard]] int anchor() const { return 2 * (row * (640 / stride) + column) + second; }
  [[nodiscard]] nlohmann::json json() const {
    return {{"stride", stride}, {"anchor", anchor()}, {"score", score}, {"box", box}, {"keypoints", keypoints}};
  }
};

// Keypoints (stride units) of a frontal face around the cell centre.
constexpr std::array<float, 10> kFrontal{-1.0F, -1.0F, 1.0F, -1.0F, 0.0F, 0.2F, -0.8F, 1.2F, 0.8F, 1.2F};

class FaceModels : public ::testing::Test {
 protected:
  // A fatal failure here makes gtest skip the test body, so no test goes on without the runtime.
  void SetUp() override { ASSERT_TRUE(ml::testing::load_test_onnx_runtime()); }

  // The faces travel to the generator script as one JSON argument. An empty list is valid and
  // gives a detector that finds nothing.
  fs::path scrfd(const std::vector<Planted>& faces) {
    auto list = nlohmann::json::array();
    for (const auto& f : faces) list.push_back(f.json());
    auto made = make_standin_model("scrfd_standin.py", dir_ / ("det-" + std::to_string(count_++) + ".onnx"),
                                   {list.dump()});
    // ASSERT macros need a function returning void, so a failed build is recorded here and an
    // empty path returned.
    EXPECT_TRUE(made) << made.error();
    return made.value_or(fs::path{});
  }

  // The first argument names the output tensor and the second sets its length, as in {"683",
  // "513"}. Without arguments the graph fits what engine() expects.
  fs::path identity_model(std::vector<std::string> args = {}) {
    auto made =
        make_standin_model("face_identity_standin.py", dir_ / ("id-" + std::to_string(count_++) + ".onnx"), args);
    EXPECT_TRUE(made) << made.error();
    return made.value_or(fs::path{});
  }

  static ValidatedFaceIdentityProfile validated() {
    auto pins = buffalo_model_pins();
    // This digest does not match the generated models, yet engines built from the profile run
    // them: constructing FaceIdentityEngine directly does not compare the file with its pin. That
    // comparison belongs to the opening and bring-up paths tested further down.
    pins.identity_sha256 = std::string(64, 'a');
    return *validate_face_identity_manifest(face_identity_profile(pins),
                                            *platform::Uuid::parse(kFaceCurationProfileId));
  }

  std::shared_ptr<FaceIdentityEngine> engine(const fs::path& model, std::uint8_t layout = kBuffaloInputLayout) {
    // "input.1" and "683" are the tensor names to look up in the graph, so a model with another
    // output name fails when it is run.
    return std::make_shared<FaceIdentityEngine>(validated(), onnx_runtime_library(), model, "input.1", "683", layout);
  }

  // Writes a binary PPM and converts it with the vips command, which must be installed. Red
  // alternates between 220 and 30 from pixel to pixel, which gives strong edges everywhere; green
  // and blue follow the position.
  fs::path write_preview(const std::string& name, std::uint32_t w, std::uint32_t h) {
    const auto ppm = dir_ / (name + ".ppm");
    {
      // The inner block closes the stream before vips reads the file; otherwise its tail could
      // still be buffered.
      std::ofstream out(ppm, std::ios::binary);
      out << "P6\n" << w << " " << h << "\n255\n";
      for (std::uint32_t y = 0; y < h; ++y) {
        for (std::uint32_t x = 0; x < w; ++x) {
          out << static_cast<char>((x + y) % 2 == 0 ? 220 : 30) << static_cast<char>(x % 256)
              << static_cast<char>(y % 256);
        }
      }
    }
    const auto png = dir_ / (name + ".png");
    const std::string line = "vips copy " + ppm.string() + " " + png.string() + " >/dev/null 2>&1";
    EXPECT_EQ(std::system(line.c_str()), 0);
    return png;
  }

  // A repeatable pattern without flat areas. Widening w before the multiplication keeps the size
  // from wrapping at 32 bits.
  static RgbImage picture(std::uint32_t w, std::uint32_t h) {
    RgbImage img{w, h, std::vector<std::uint8_t>(static_cast<std::size_t>(w) * h * 3)};
    for (std::size_t i = 0; i < img.pixels.size(); ++i) img.pixels[i] = static_cast<std::uint8_t>((i * 37) % 251);
    return img;
  }

  TempFolder dir_{"ambrisa-face-models"};
  int count_ = 0;
};

TEST_F(FaceModels, ScrfdPlantedFacesAreDecodedSortedAndSuppressed) {
  // The second and third entries share a cell and a box, so they overlap completely and only the
  // higher score, 0.95, survives. The entries are deliberately not in score order, which makes the
  // sorting visible.
  const std::vector<Planted> planted{
      {8, 30, 40, 0, 0.7F, {2, 2, 2, 2}, kFrontal},      // centre (320, 240) on the canvas
      {16, 5, 10, 1, 0.95F, {1, 1, 2, 3}, kFrontal},     // centre (160, 80)
      {16, 5, 10, 0, 0.9F, {1, 1, 2, 3}, kFrontal},      // the same box again: suppressed
      {32, 12, 3, 0, 0.8F, {1, 1, 1, 1}, kFrontal},      // centre (96, 384)
      {32, 2, 18, 1, 0.3F, {1, 1, 1, 1}, kFrontal},      // below the score threshold
  };
  ScrfdDetector detector(onnx_runtime_library(), scrfd(planted));
  // 1280 x 960 scales by 0.5 onto 640 x 480 of the canvas.
  const auto image = picture(1280, 960);
  // Listed by falling score. Boxes are divided by the scaled picture, 640 x 480, not by the square
  // canvas: a top edge at 80 - 16 = 64 becomes 64 / 480.
  struct Want {
    float score, left, top, right, bottom;
  } want[] = {
      {0.95F, (160 - 16) / 640.0F, (80 - 16) / 480.0F, (160 + 32) / 640.0F, (80 + 48) / 480.0F},
      {0.8F, (96 - 32) / 640.0F, (384 - 32) / 480.0F, (96 + 32) / 640.0F, (384 + 32) / 480.0F},
      {0.7F, (320 - 16) / 640.0F, (240 - 16) / 480.0F, (320 + 16) / 640.0F, (240 + 16) / 480.0F},
  };
  for (int pass = 0; pass < 2; ++pass) {  // the second pass reuses the session
    const auto found = detect_scrfd_faces(detector, image, 0.5F, 0.4F);
    ASSERT_TRUE(found) << found.error().message();
    ASSERT_EQ(found->size(), 3U);
    for (std::size_t i = 0; i < 3; ++i) {
      const auto& d = (*found)[i];
      EXPECT_FLOAT_EQ(d.score, want[i].score) << i;
      EXPECT_NEAR(d.bounds_left, want[i].left, 1e-6) << i;
      EXPECT_NEAR(d.bounds_top, want[i].top, 1e-6) << i;
      EXPECT_NEAR(d.bounds_right, want[i].right, 1e-6) << i;
      EXPECT_NEAR(d.bounds_bottom, want[i].bottom, 1e-6) << i;
    }
    // Slot 0 holds model keypoint 1 (x offset +1 stride), slot 1 model keypoint 0.
    EXPECT_NEAR((*found)[0].keypoints[0], (160 + 16) / 640.0F, 1e-6);
    // Keypoints are stored as x, y pairs, so index 2 is the x of slot 1. The swapped order agrees
    // with the keypoints given to the embedding tests, where the first point lies to the right of
    // the second.
    EXPECT_NEAR((*found)[0].keypoints[2], (160 - 16) / 640.0F, 1e-6);
  }
}

TEST_F(FaceModels, ScrfdArgumentsAndModelFailures) {
  // Construction succeeds without the file, as the model is loaded on first use. The refusals
  // below therefore also show that arguments are checked before loading: otherwise they would
  // report a load failure.
  ScrfdDetector detector(onnx_runtime_library(), dir_ / "absent.onnx");
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    RgbImage image;
    // A score threshold above 1, a NaN overlap threshold and an empty picture, one fault per row.
    float score, nms;
  } refused[] = {{picture(8, 8), 1.5F, 0.4F}, {picture(8, 8), 0.5F, nan}, {RgbImage{}, 0.5F, 0.4F}};
  for (const auto& c : refused) {
    const auto r = detect_scrfd_faces(detector, c.image, c.score, c.nms);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "face identity input is invalid: invalid SCRFD input or thresholds");
  }
  const auto missing = detect_scrfd_faces(detector, picture(8, 8), 0.5F, 0.4F);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is_provider_failure_starting_with("failed to load SCRFD model: ")) << missing.error().message();

  // A graph without the detector's outputs fails by name.
  auto wrong = ml::testing::make_named_graph(dir_ / "wrong.onnx", {"input.1:float:1x3x640x640"}, {"448"});
  ASSERT_TRUE(wrong) << wrong.error();
  ScrfdDetector other(onnx_runtime_library(), *wrong);
  const auto r = detect_scrfd_faces(other, picture(8, 8), 0.5F, 0.4F);
  ASSERT_FALSE(r);
  // The graph offers only output 448, and the error names 451 as missing.
  EXPECT_EQ(r.error().message(), "curation provider failed: SCRFD output 451 is missing");
}

TEST_F(FaceModels, IdentityEmbeddingFromKeypoints) {
  auto e = engine(identity_model());
  const auto image = picture(200, 160);
  // Five x, y pairs as fractions of the picture.
  const std::array<float, 10> keypoints{0.62F, 0.4F, 0.38F, 0.41F, 0.5F, 0.55F, 0.6F, 0.72F, 0.4F, 0.71F};
  const FaceInstanceDetection face{0.3F, 0.25F, 0.7F, 0.85F, 0, 5};
  const auto a = embed_face_from_points(*e, kSpace, "0", std::string(64, 'c'), face, image, keypoints);
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ(a->embedding.size(), 512U);
  // Summed in double so that rounding over 512 terms stays well below the 1e-6 tolerance.
  double norm = 0;
  for (float v : a->embedding) norm += double{v} * v;
  EXPECT_NEAR(std::sqrt(norm), 1.0, 1e-6);
  EXPECT_EQ(a->identity_profile_id, e->identity_profile_id());
  EXPECT_EQ(a->space_id, kSpace);
  // The digest is that of the aligned crop, so it can be recomputed from the picture and keypoints
  // alone, without the model.
  EXPECT_EQ(a->aligned_input_sha256, aligned_crop_sha256(*align_face_from_keypoints(image, keypoints)));
  const auto b = embed_face_from_points(*e, kSpace, "0", std::string(64, 'c'), face, image, keypoints);
  ASSERT_TRUE(b);
  EXPECT_EQ(a->aligned_input_sha256, b->aligned_input_sha256);
  // Exact equality is intended: the same input must give the same floats, not merely close ones.
  EXPECT_EQ(a->embedding, b->embedding);

  // Released sessions come back on the next run.
  e->release_identity_session();
  // "blob" is no 64-digit digest, yet it is accepted: this call does not check the form of the
  // source hash.
  EXPECT_TRUE(embed_face_from_points(*e, kSpace, "1", "blob", face, image, keypoints));

  // Keypoints may lie on the edge at exactly 1, but the next float above it is refused. Slot 3 is
  // the y of the second point. An id made only of spaces counts as missing.
  struct Case {
    const char* name;
    std::string id;
    int slot;
    float value;
    const char* message;
  } cases[] = {
      {"keypoint at one", "0", 3, 1.0F, nullptr},
      {"keypoint above one", "0", 3, 1.0000001F, "face identity input is invalid: YuNet face identity input is invalid"},
      {"negative keypoint", "0", 0, -0.1F, "face identity input is invalid: YuNet face identity input is invalid"},
      {"blank id", "   ", 0, 0.62F, "face identity input is invalid: YuNet face identity input is invalid"},
  };
  for (const auto& c : cases) {
    auto k = keypoints;
    k[static_cast<std::size_t>(c.slot)] = c.value;
    const auto r = embed_face_from_points(*e, kSpace, c.id, "blob", face, image, k);
    if (c.message == nullptr) {
      EXPECT_TRUE(r) << c.name << ": " << r.error().message();
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().message(), c.message) << c.name;
    }
  }
}

TEST_F(FaceModels, IdentityModelFailures) {
  const auto image = picture(200, 160);
  const std::array<float, 10> keypoints{0.62F, 0.4F, 0.38F, 0.41F, 0.5F, 0.55F, 0.6F, 0.72F, 0.4F, 0.71F};
  const FaceInstanceDetection face{0.3F, 0.25F, 0.7F, 0.85F, 0, 5};
  struct Case {
    const char* name;
    std::shared_ptr<FaceIdentityEngine> engine;
    const char* message_start;
  } cases[] = {
      {"513 values", engine(identity_model({"683", "513"})),
       "face identity embedding is invalid: face model output must be 512 finite values"},
      {"other output name", engine(identity_model({"embedding"})), "curation provider failed: face model returned no tensor"},
      {"missing file", engine(dir_ / "absent.onnx"), "curation provider failed: failed to load face model: "},
  };
  for (const auto& c : cases) {
    const auto r = embed_face_from_points(*c.engine, kSpace, "0", "blob", face, image, keypoints);
    ASSERT_FALSE(r) << c.name;
    // A prefix is enough, because a load failure ends with the runtime's own text.
    EXPECT_TRUE(r.error().message().starts_with(c.message_start)) << c.name << ": " << r.error().message();
  }

  // A 128-value model stores its vector in the 512-value form.
  auto sface = engine(identity_model({"683", "128"}), 0);
  const auto padded = embed_face_from_points(*sface, kSpace, "0", "blob", face, image, keypoints);
  ASSERT_TRUE(padded) << padded.error().message();
  for (std::size_t i = 128; i < 512; ++i) ASSERT_EQ(padded->embedding[i], 0.0F);
}

TEST_F(FaceModels, IdentityFromMeshChecksBeforeModelWork) {
  // The model file does not exist, so any attempt to load it would surface as a load error.
  // Getting the messages below instead shows that the input is checked first.
  auto e = engine(dir_ / "absent.onnx");
  FaceLandmarks mesh{std::vector<FacePoint>(478, FacePoint{0.5F, 0.5F}), std::nullopt};
  const auto image = picture(50, 50);
  // The mesh and picture are passed by pointer and must outlive the input. The face starts with 5
  // landmarks; each step below repairs the previous fault and introduces the next, so each message
  // has a single cause.
  MeshFaceInput input{"0", "blob", &mesh, &image, kSpace, e->face_profile_id(), {0.1F, 0.1F, 0.9F, 0.9F, 0, 5}};
  EXPECT_EQ(embed_face_from_mesh(*e, input).error().message(),
            "face identity input is invalid: face instance is not a 478-landmark result");
  input.face.landmark_count = 478;
  input.face_profile_id = platform::Uuid{};
  EXPECT_EQ(embed_face_from_mesh(*e, input).error().message(),
            "face identity profile does not match the face detection profile");
  input.face_profile_id = e->face_profile_id();
  input.face_instance_id = " ";
  EXPECT_EQ(embed_face_from_mesh(*e, input).error().message(), "face identity input is invalid: face instance id is required");
}

TEST_F(FaceModels, InsightFaceAnalysisOfAPreview) {
  // Three faces far apart, in a preview of 640 x 480 (scale 1).
  const std::vector<Planted> planted{
      {16, 10, 5, 0, 0.8F, {1.5F, 1.5F, 1.5F, 1.5F}, kFrontal},
      {16, 10, 30, 0, 0.95F, {1.5F, 1.5F, 1.5F, 1.5F}, kFrontal},
      {16, 20, 18, 0, 0.6F, {1.5F, 1.5F, 1.5F, 1.5F}, kFrontal},
  };
  const auto model = identity_model();
  std::ifstream in(model, std::ios::binary);
  // The extra parentheses around the first iterator are needed: without them this line would
  // declare a function instead of a vector.
  const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  FaceModelPins pins = buffalo_model_pins();
  // The pins must describe the generated file, since opening the runtime below checks the model
  // against them.
  pins.identity_size = bytes.size();
  pins.identity_sha256 = sha256_hex(bytes);
  const auto profile = validate_face_identity_manifest(face_identity_profile(pins),
                                                       *platform::Uuid::parse(kFaceCurationProfileId));
  ASSERT_TRUE(profile);
  auto identity = open_buffalo_identity_runtime(onnx_runtime_library(), model, *profile);
  ASSERT_TRUE(identity) << identity.error().message();

  // The task path names a file that is never created. Analysis still succeeds, because with a
  // detector supplied the faces come from it and not from the landmarker.
  auto provider = *FaceCurationProvider::open(kStandin, dir_ / "unused.task", face_curation_profile(pins),
                                              std::make_shared<ScrfdDetector>(onnx_runtime_library(), scrfd(planted)),
                                              *identity);
  EXPECT_EQ(provider->model_profiles().size(), 2U);
  const CurationAnalysisRequest request{std::string(64, 'c'), write_preview("three", 640, 480), kSpace};
  const auto out = provider->analyze(request);
  ASSERT_TRUE(out) << out.error().message();
  ASSERT_EQ(out->face_instances.size(), 3U);
  // The faces are centred at x = 480, 80 and 288, and each reaches 1.5 * 16 = 24 pixels to the
  // left. Indexes follow the score, not the planting order.
  const float lefts[] = {(480 - 24) / 640.0F, (80 - 24) / 640.0F, (288 - 24) / 640.0F};  // by score: 0.95, 0.8, 0.6
  for (std::uint16_t i = 0; i < 3; ++i) {
    EXPECT_EQ(out->face_instances[i].face_index, i);
    EXPECT_EQ(out->face_instances[i].landmark_count, 5);
    EXPECT_NEAR(out->face_instances[i].bounds_left, lefts[i], 1e-6);
  }
  ASSERT_TRUE(out->face_identity);
  ASSERT_EQ(out->face_identity->value.size(), 3U);
  // The instance id is the face index as text, which is how an embedding is matched to its face.
  EXPECT_EQ(out->face_identity->value[2].face_instance_id, "2");
  EXPECT_EQ(out->face_identity->evidence, nlohmann::json({{"status", "ready"}}));
  // Five keypoints carry no blink data, so there is no eyes-open score even with three faces
  // found.
  EXPECT_FALSE(out->face->value.eyes_open_score);
  EXPECT_EQ(out->face->value.detected_face_count, 3);
  const auto& evidence = out->face->evidence;
  EXPECT_EQ(evidence["provider"], "insightface-scrfd-buffalo-l");
  EXPECT_EQ(evidence["faceCount"], 3);
  // Compared as text, so key order and number format count too. The profile id is a fixed value
  // that does not change with the pins computed above.
  EXPECT_EQ(json::to_text(evidence["identity"]),
            R"({"count":3,"dimensions":512,"landmarksPerFace":5,"profileId":"e844e780-8079-46b1-999d-2e3a27078a50",)"
            R"("provider":"insightface-buffalo-l-onnx","status":"ready"})");

  // No faces: no identity result.
  auto empty = *FaceCurationProvider::open(kStandin, dir_ / "unused.task", face_curation_profile(pins),
                                           std::make_shared<ScrfdDetector>(onnx_runtime_library(), scrfd({})), *identity);
  const auto none = empty->analyze(request);
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_TRUE(none->face_instances.empty());
  // The identity result is absent rather than an empty list; the evidence still records why, as
  // "no_face" with a count of 0.
  EXPECT_FALSE(none->face_identity);
  EXPECT_EQ(none->face->evidence["identity"]["status"], "no_face");
  EXPECT_EQ(none->face->evidence["identity"]["count"], 0);

  // A second face whose keypoints coincide cannot be aligned: the whole analysis fails.
  auto broken_faces = planted;
  // Zero offsets put all five points on the cell centre. This face scores 0.8 and ranks second, so
  // the failure comes despite a better face that can be aligned.
  broken_faces[0].keypoints = {};
  auto broken = *FaceCurationProvider::open(kStandin, dir_ / "unused.task", face_curation_profile(pins),
                                            std::make_shared<ScrfdDetector>(onnx_runtime_library(), scrfd(broken_faces)),
                                            *identity);
  const auto failed = broken->analyze(request);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "face identity input is invalid: YuNet landmarks cannot produce an affine transform");
}

TEST_F(FaceModels, LandmarkerAnalysisEmbedsSharpFrontalFaces) {
  // The third face moves its nose to 0.95 and is the one the identity step skips. It still counts
  // for sharpness and for the eyes-open score.
  const auto task = dir_ / "two.task";
  std::ofstream(task) << "face 0.1 0.1 0.45 0.7\nblink 0.1 0.2\nface 0.55 0.2 0.9 0.8\nblink 0.3 0.3\n"
                         "face 0.3 0.75 0.5 0.95\nnose 0.95\nblink 0 0\n";
  // Passing no detector makes the provider use the landmarker and its task file.
  auto provider = *FaceCurationProvider::open(kStandin, task, face_curation_profile(buffalo_model_pins()), nullptr,
                                              engine(identity_model()));
  const auto out = provider->analyze({std::string(64, 'c'), write_preview("two", 160, 120), kSpace});
  ASSERT_TRUE(out) << out.error().message();
  ASSERT_TRUE(out->face_identity);
  ASSERT_EQ(out->face_identity->value.size(), 2U);
  EXPECT_EQ(out->face_identity->value[0].face_instance_id, "0");
  EXPECT_EQ(out->face_identity->value[1].face_instance_id, "1");
  const auto& identity = out->face->evidence["identity"];
  EXPECT_EQ(identity["status"], "ready");
  EXPECT_EQ(identity["count"], 2);
  // Skipped faces are listed by index. "count" covers only the embedded ones, while the sharpness
  // list keeps an entry for all three.
  EXPECT_EQ(identity["skippedFaceIndexes"], nlohmann::json::array({2}));
  EXPECT_EQ(identity["laplacianVariances"].size(), 3U);
  // The per-face scores are 1 - 0.15 = 0.85, 1 - 0.3 = 0.7 and 1 - 0 = 1, and the lowest is
  // reported.
  EXPECT_FLOAT_EQ(*out->face->value.eyes_open_score, 0.7F);
}

TEST_F(FaceModels, KeypointFacesTheLandmarkerMissed) {
  // Picture 160 x 120 (scale 1: canvas pixels are picture pixels).
  const std::vector<Planted> planted{
      {8, 5, 5, 0, 0.9F, {3, 3.5F, 3, 2.5F}, kFrontal},          // 16..64 x 12..60: the landmarker's face
      {8, 5, 15, 0, 0.8F, {2.5F, 2.5F, 2.5F, 2.5F}, kFrontal},   // 100..140 x 20..60: crop 93..147 x 13..67
      {8, 11, 4, 0, 0.7F, {1.875F, 1.875F, 1.875F, 1.875F}, kFrontal},  // 17..47 x 73..103: crop 40 x 40
  };
  auto detector = std::make_shared<ScrfdDetector>(onnx_runtime_library(), scrfd(planted));
  // A "size" line ties the face before it to pictures of that size. The full picture thus yields
  // one face, the 54 x 54 crop another, and the 40 x 40 crop none, which leaves that face to the
  // detector alone.
  const auto task_file = dir_ / "crops.task";
  std::ofstream(task_file) << "face 0.1 0.1 0.4 0.5\nsize 160 120\nblink 0.1 0.1\n"
                              "face 0.2 0.2 0.8 0.8\nsize 54 54\n";
  // The last member is the keypoint detector. It captures the local detector by reference, so the
  // task must not outlive this scope.
  MediaPipeFaceTask task{kStandin, task_file, std::make_shared<MediaPipeFaceSlot>(),
                         std::make_shared<const RgbImage>(picture(160, 120)), {},
                         [&](const RgbImage& image) { return detect_scrfd_faces(*detector, image, 0.5F, 0.3F); }};
  const auto r = run_mediapipe_face_task(task);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->faces.size(), 3U);
  EXPECT_EQ(r->face_count, 3);
  // The landmarker's face, then the face only the detector saw, then the crop's face.
  EXPECT_EQ(r->faces[0].landmark_count, 478);
  EXPECT_EQ(r->faces[1].landmark_count, 5);
  EXPECT_NEAR(r->faces[1].bounds_left, 17 / 160.0F, 1e-6);
  EXPECT_EQ(r->faces[2].landmark_count, 478);
  // A face found in a crop is mapped back to the whole picture: 93 + 0.2 * 54 = 103.8 pixels,
  // divided by 160, gives 0.64875.
  EXPECT_NEAR(r->faces[2].bounds_left, (93 + 0.2F * 54) / 160.0F, 1e-5);
  EXPECT_NEAR(r->faces[2].bounds_bottom, (13 + 0.8F * 54) / 120.0F, 1e-5);
  // Indexes are renumbered after merging, so they equal the position in the list.
  for (std::uint16_t i = 0; i < 3; ++i) EXPECT_EQ(r->faces[i].face_index, i);
  ASSERT_EQ(r->detector_only_faces.size(), 1U);
  // Refers to the position in faces, which ties the stored keypoints to the entry with 5
  // landmarks.
  EXPECT_EQ(r->detector_only_faces[0].face_index, 1);
  EXPECT_FLOAT_EQ(r->detector_only_faces[0].detection.score, 0.7F);
  ASSERT_TRUE(r->landmarks);
  // Two meshes for three faces: the second mesh belongs to faces[2], so meshes must not be looked
  // up by face index.
  EXPECT_EQ(r->landmarks->size(), 2U);
  // The first face had blink values, but the merged result carries none and therefore has no
  // score.
  EXPECT_TRUE(r->eye_blinks.empty());
  EXPECT_FALSE(r->eyes_open_score);

  // The identity stage pairs the meshes with the 478-point faces and embeds
  // the detector-only face from its keypoints.
  const RgbImage sharp = picture(160, 120);
  auto e = engine(identity_model());
  const auto outcome = run_identity_stage(*e, *r, sharp, "blob", kSpace);
  ASSERT_TRUE(outcome) << outcome.error().message();
  // Pose and sharpness are measured only for the two faces with a mesh.
  EXPECT_EQ(outcome->poses.size(), 2U);
  EXPECT_EQ(outcome->laplacian_variances.size(), 2U);
  ASSERT_EQ(outcome->embeddings.size(), 3U);
  // Embeddings of mesh faces come first and detector-only faces last, so the order differs from
  // the face order. Match them by id, not by position.
  EXPECT_EQ(outcome->embeddings[2].face_instance_id, "1");
}

TEST(FaceCrops, MarginsEdgesAndOverlaps) {
  const RgbImage image{100, 50, std::vector<std::uint8_t>(100 * 50 * 3, 7)};
  FaceDetection d;
  d.bounds_left = 0.9F;
  d.bounds_top = 0.2F;
  d.bounds_right = 1.0F;
  d.bounds_bottom = 0.6F;
  // The box covers 90..100 by 10..30 pixels. The margin is 18 percent of each side, rounded down,
  // and the result is clamped to the picture: the right edge would reach 101 and stops at 100.
  const auto crop = crop_face_with_margin(image, d);
  EXPECT_EQ(crop.left, 89U);  // 90 - truncate(10 * 0.18)
  EXPECT_EQ(crop.left + crop.width, 100U);
  EXPECT_EQ(crop.top, 7U);  // 10 - truncate(20 * 0.18)
  EXPECT_EQ(crop.top + crop.height, 33U);
  EXPECT_EQ(crop.image.pixels.size(), std::size_t{crop.width} * crop.height * 3);

  d.bounds_left = 1.0F;  // a box on the very edge still gives one pixel
  d.bounds_right = 1.0F;
  const auto thin = crop_face_with_margin(image, d);
  EXPECT_EQ(thin.left, 99U);
  EXPECT_EQ(thin.width, 1U);

  // The known face fills the picture, so a candidate of width 0.25 covers a quarter of it. That
  // already counts as the same face and 0.24 does not. Both candidates lie entirely inside it, so
  // the share of the candidate's own area is not what decides.
  const std::vector<FaceInstanceDetection> known{{0, 0, 1, 1, 0, 478}};
  EXPECT_TRUE(overlaps_known_face({0, 0, 0.25F, 1}, known, {}));
  EXPECT_FALSE(overlaps_known_face({0, 0, 0.24F, 1}, known, {}));
  EXPECT_FALSE(overlaps_known_face({0, 0, 0.25F, 1}, {}, {}));
}

// Builds pins from the files themselves, so they match whatever was generated. The return list
// follows the member order: detector size and digest, then identity size and digest.
FaceModelPins pins_of(const fs::path& detector, const fs::path& identity) {
  auto read = [](const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::vector<std::uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  };
  const auto d = read(detector);
  const auto i = read(identity);
  return {d.size(), sha256_hex(d), i.size(), sha256_hex(i)};
}

TEST_F(FaceModels, BringUpFromARuntimeRoot) {
  const auto root = dir_ / "runtime";
  const auto files = face_runtime_files(root);
  EXPECT_EQ(files.identity_model, root / "models/face-identity/buffalo-l/w600k_r50.onnx");
  // With no models under the root, bring-up succeeds but holds a null provider, so callers must
  // test both the result and the pointer inside it.
  auto none = bring_up_face_provider(files);
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_FALSE(*none);

  fs::create_directories(files.detector_model.parent_path());
  // Only the detector is in place at this point. The check below needs that state, so the identity
  // model must not be copied before it.
  fs::copy_file(scrfd({}), files.detector_model);
  EXPECT_EQ(bring_up_face_provider(files).error().message(),
            "curation provider failed: InsightFace requires both SCRFD-10G and ResNet50 weights");
  fs::copy_file(identity_model(), files.identity_model);
  ASSERT_TRUE(ml::testing::install_runtime_library(root));

  const auto pins = pins_of(files.detector_model, files.identity_model);
  // Each variant spoils one field of otherwise matching pins, so the two model files are shown to
  // be verified separately, by digest and by size.
  auto wrong_detector = pins;
  wrong_detector.detector_sha256 = std::string(64, '0');
  auto wrong_identity = pins;
  wrong_identity.identity_size += 1;
  // The shipped pins describe other files than the generated ones and are refused. The identity
  // error wraps an inner one, which is why the provider prefix appears twice.
  struct Case {
    const char* name;
    FaceModelPins pins;
    const char* message;
  } cases[] = {
      {"shipped pins fail closed", buffalo_model_pins(), "curation provider failed: SCRFD Buffalo-L model integrity check failed"},
      {"detector digest", wrong_detector, "curation provider failed: SCRFD Buffalo-L model integrity check failed"},
      {"identity size", wrong_identity,
       "curation provider failed: ArcFace runtime verification failed: curation provider failed: face model size "
       "verification failed"},
  };
  for (const auto& c : cases) {
    const auto r = bring_up_face_provider(files, c.pins);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.message) << c.name;
  }

  const auto provider = bring_up_face_provider(files, pins);
  ASSERT_TRUE(provider) << provider.error().message();
  ASSERT_TRUE(*provider);
  EXPECT_EQ((*provider)->name(), "insightface-scrfd-arcface");
  const auto out = (*provider)->analyze({std::string(64, 'c'), write_preview("root", 64, 48), kSpace});
  ASSERT_TRUE(out) << out.error().message();
  // The detector was built without planted faces, so a full run through the verified files ends in
  // "no_face".
  EXPECT_EQ(out->face->evidence["identity"]["status"], "no_face");
}

}  // namespace
}  // namespace ambrisa::ml

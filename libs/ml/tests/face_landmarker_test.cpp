/*
 * Runs the face landmarker against the library at kStandin, whose answers are dictated by the text
 * of the task file: lines such as "face", "blink" or "detect-status" set the faces, scores or
 * errors it reports. The fixture writes that text to a temporary folder, loads a session from it
 * and detects on one flat picture. The tests follow a result from loading through complete,
 * partial and failed detections, and end with a slot that keeps a session between runs.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <random>

#include "ambrisa/ml/face_landmarker.hpp"
#include "ambrisa/ml/face_landmarker_task.hpp"

namespace ambrisa::ml {
namespace {

namespace fs = std::filesystem;

const fs::path kStandin = AMBRISA_ML_LANDMARKER_STANDIN;

class Landmarker : public ::testing::Test {
 protected:
  void SetUp() override {
    // The random suffix keeps test processes running at the same time out of each other's folders.
    dir_ = fs::temp_directory_path() / ("ambrisa-landmarker-" + std::to_string(std::random_device{}()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path task(const std::string& text) {
    // The counter gives each call its own file, so a test can hold several tasks at once.
    const auto p = dir_ / ("task-" + std::to_string(count_++) + ".task");
    // The temporary stream is closed at the end of this statement, so the text is on disk before a
    // loader opens the path.
    std::ofstream(p) << text;
    return p;
  }

  // Loads a new session on each call, so detections made through this helper share no state. Load
  // errors and detection errors come back through the same result.
  std::expected<MediaPipeFaceResult, MlError> detect(const std::string& text) {
    auto session = load_face_landmarker(kStandin, task(text), {});
    if (!session) return std::unexpected(session.error());
    return detect_face_landmarks(*session, picture_);
  }

  fs::path dir_;
  int count_ = 0;
  RgbImage picture_{64, 48, std::vector<std::uint8_t>(64 * 48 * 3, 90)};
};

TEST_F(Landmarker, LoadFailures) {
  const auto missing = load_face_landmarker(dir_ / "absent.so", task(""), {});
  ASSERT_FALSE(missing);
  // Only the start is compared, since the rest is the system loader's own wording.
  EXPECT_TRUE(missing.error().message().starts_with("curation provider failed: cannot load MediaPipe library: "));

  // zlib loads as a library but lacks the MediaPipe functions, which gets past the first failure
  // and reaches the symbol lookup.
  const auto no_symbols = load_face_landmarker("libz.so.1", task(""), {});
  ASSERT_FALSE(no_symbols);
  EXPECT_TRUE(no_symbols.error().message().starts_with("curation provider failed: missing MediaPipe symbol: "));

  const auto no_task = load_face_landmarker(kStandin, dir_ / "absent.task", {});
  ASSERT_FALSE(no_task);
  EXPECT_EQ(no_task.error().message(),
            "curation provider failed: unable to open task file: " + (dir_ / "absent.task").string());

  const auto refused = load_face_landmarker(kStandin, task("create-error model bundle is corrupt\n"), {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "curation provider failed: model bundle is corrupt");

  // A failed load leaves nothing behind: the next one starts afresh and works.
  EXPECT_TRUE(load_face_landmarker(kStandin, task(""), {}));
}

TEST_F(Landmarker, FacesMeshesAndBlinks) {
  // Finding no face is a success: landmarks is present but empty, while the eyes-open score is
  // absent.
  const auto none = detect("");
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_TRUE(none->faces.empty());
  ASSERT_TRUE(none->landmarks);
  EXPECT_TRUE(none->landmarks->empty());
  EXPECT_TRUE(none->eye_blinks.empty());
  EXPECT_FALSE(none->eyes_open_score);

  const auto two = detect("face 0.1 0.2 0.4 0.6\nblink 0.2 0.4\nface 0.5 0.25 0.75 0.5\nblink 0.9 0.7\n");
  ASSERT_TRUE(two) << two.error().message();
  EXPECT_EQ(two->face_count, 2);
  ASSERT_EQ(two->faces.size(), 2U);
  EXPECT_FLOAT_EQ(two->faces[0].bounds_left, 0.1F);
  EXPECT_FLOAT_EQ(two->faces[0].bounds_bottom, 0.6F);
  EXPECT_EQ(two->faces[1].face_index, 1);
  EXPECT_EQ(two->faces[1].landmark_count, 478);
  ASSERT_TRUE(two->landmarks);
  ASSERT_EQ(two->landmarks->size(), 2U);
  EXPECT_TRUE((*two->landmarks)[0].presence);
  ASSERT_EQ(two->eye_blinks.size(), 2U);
  EXPECT_FLOAT_EQ(two->eye_blinks[1].left, 0.9F);
  ASSERT_TRUE(two->eyes_open_score);
  // The score is that of the worst face, each being 1 minus the mean of its two blinks: 1 - 0.3 =
  // 0.7 and 1 - 0.8 = 0.2, so 0.2 is reported.
  EXPECT_FLOAT_EQ(*two->eyes_open_score, 0.2F);
  // The long decimals are the floats 0.2 and 0.4 widened to double.
  EXPECT_EQ(eye_blink_scores_to_json(two->eye_blinks[0]).dump(),
            R"({"eyeBlinkLeft":0.20000000298023224,"eyeBlinkRight":0.4000000059604645})");
}

// Optional data drops out without failing the detection. One mesh with 468 points removes the
// meshes of both faces, and blinks for two of three faces are kept but give no eyes-open score.
TEST_F(Landmarker, PartialResults) {
  struct Case {
    const char* name;
    const char* task;
    std::size_t faces;
    bool landmarks;
    std::size_t blinks;
    bool score;
  } cases[] = {
      {"468 points drop every mesh", "face 0.1 0.1 0.4 0.4\npoints 468\nface 0.5 0.5 0.9 0.9\n", 2, false, 0, false},
      {"blinks for two of three faces", "face 0 0 0.2 0.2\nblink 0.1 0.1\nface 0.3 0.3 0.5 0.5\nblink 0.1 0.1\n"
       "face 0.6 0.6 0.9 0.9\n", 3, true, 2, false},
      {"one point without presence", "face 0.1 0.1 0.4 0.4\npresence-missing 5\nface 0.5 0.5 0.9 0.9\n", 2, true, 0,
       false},
  };
  for (const auto& c : cases) {
    const auto r = detect(c.task);
    ASSERT_TRUE(r) << c.name << ": " << r.error().message();
    EXPECT_EQ(r->faces.size(), c.faces) << c.name;
    EXPECT_EQ(r->landmarks.has_value(), c.landmarks) << c.name;
    EXPECT_EQ(r->eye_blinks.size(), c.blinks) << c.name;
    EXPECT_EQ(r->eyes_open_score.has_value(), c.score) << c.name;
  }
  // A missing presence value costs only the face it belongs to its presence list; the other face
  // keeps its own.
  const auto partial = detect("face 0.1 0.1 0.4 0.4\npresence-missing 5\nface 0.5 0.5 0.9 0.9\n");
  EXPECT_FALSE((*partial->landmarks)[0].presence);
  EXPECT_TRUE((*partial->landmarks)[1].presence);
  EXPECT_EQ(detect("face 0.1 0.1 0.4 0.4\npoints 468\n")->faces[0].landmark_count, 468);
}

// The last two rows give a box of zero width (0.3 to 0.3) and one that is ordered but lies beyond
// 1. Both are refused with the same message.
TEST_F(Landmarker, DetectionFailures) {
  struct Case {
    const char* task;
    const char* message;
  } cases[] = {
      {"detect-status 3\n", "curation provider failed: MediaPipe status 3"},
      {"detect-error graph failed\n", "curation provider failed: graph failed"},
      {"face 0.1 0.1 0.4 0.4\nnan-point 7\n", "curation provider failed: MediaPipe returned a non-finite face landmark"},
      {"face 0.3 0.1 0.3 0.4\n",
       "curation provider failed: face instances require finite ordered normalized bounds and landmarks"},
      {"face 1.2 0.1 1.5 0.4\n",
       "curation provider failed: face instances require finite ordered normalized bounds and landmarks"},
  };
  for (const auto& c : cases) {
    const auto r = detect(c.task);
    ASSERT_FALSE(r) << c.task;
    EXPECT_EQ(r.error().message(), c.message) << c.task;
  }
}

TEST(FaceLandmarks, PointChecks) {
  // Negative zero and exactly 1 are both inside the accepted range.
  const std::vector<FacePoint> ok(478, FacePoint{-0.0F, 1.0F});
  EXPECT_TRUE(face_landmarks_from_points(ok));
  EXPECT_EQ(face_landmarks_from_points(std::vector<FacePoint>(477)).error().message(),
            "face identity input is invalid: expected exactly 478 face landmarks");
  auto outside = ok;
  // This literal rounds to the next float above 1, so the upper limit has no tolerance.
  outside[3].x = 1.0000001F;
  EXPECT_EQ(face_landmarks_from_points(outside).error().message(),
            "face identity input is invalid: face landmarks must be finite normalized coordinates");
  EXPECT_TRUE(face_landmarks_with_presence(ok, std::vector<float>(478, 0.5F)));
  EXPECT_EQ(face_landmarks_with_presence(ok, std::vector<float>(477, 0.5F)).error().message(),
            "face identity input is invalid: face presence scores are invalid");
}

TEST_F(Landmarker, TaskKeepsOneSessionInTheSlot) {
  auto slot = std::make_shared<MediaPipeFaceSlot>();
  auto image = std::make_shared<const RgbImage>(picture_);
  MediaPipeFaceTask failing{kStandin, dir_ / "absent.task", slot, image, {}, {}};
  EXPECT_FALSE(run_mediapipe_face_task(failing));
  // A failed load must leave the slot empty, because the next task uses the same slot and has to
  // create its own session.
  EXPECT_FALSE(slot->session);

  MediaPipeFaceTask t{kStandin, task("face 0.1 0.1 0.4 0.4\nface 0.5 0.5 0.9 0.9\n"), slot, image, {}, {}};
  const auto first = run_mediapipe_face_task(t);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->faces[1].face_index, 1);
  ASSERT_TRUE(slot->session);
  // The task file is read once, when the session is made.
  fs::remove(t.task_path);
  EXPECT_TRUE(run_mediapipe_face_task(t));
}

}  // namespace
}  // namespace ambrisa::ml

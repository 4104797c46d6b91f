// The remote worker's runtime loader over real runtime roots: the stand-in
// semantic, face and pet packs, packs whose digests are not the accepted
// ones, an analysis set without the face detector or libvips, and no files at
// all; and what the worker announces of them.
#include "ambrisa/tessit/remote/remote_config.hpp"
#include "ambrisa/tessit/remote/remote_worker.hpp"
#include "ambrisa/json/json.hpp"
#include "ambrisa/ml/curation_signal_json.hpp"
#include "ambrisa/platform/process.hpp"
#include "support/pet_standins.hpp"
#include "support/face_standins.hpp"
#include "support/semantic_standins.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <optional>

namespace {

using namespace ambrisa;
using namespace ambrisa::tessit;
using namespace ambrisa::tessit::remote;
namespace fs = std::filesystem;

// Leaves an existing file or link alone: a stand-in pack links the real ONNX
// Runtime library, which a placeholder must never overwrite.
void touch(const fs::path& path) {
  if (fs::exists(fs::symlink_status(path))) return;
  fs::create_directories(path.parent_path());
  std::ofstream(path) << "present";
}

// The files beside the semantic pack whose presence completes the analysis set.
void complete_analysis_set(const fs::path& root) {
  for (const char* file : {"mediapipe/libmediapipe.so", "models/face_landmarker.task",
                           "models/face-identity/buffalo-l/w600k_r50.onnx", "onnxruntime/libonnxruntime.so.1"}) {
    touch(root / file);
  }
}

void add_pet_set(const fs::path& root) {
  for (const char* file : {"onnxruntime/libonnxruntime.so.1", "models/pet-recognition-v1/detection/model.onnx",
                           "models/pet-recognition-v1/recognition/model.onnx", "models/pet-recognition-v1.json"}) {
    touch(root / file);
  }
}

// A small binary PPM picture.
fs::path write_picture(const fs::path& path) {
  std::ofstream out(path, std::ios::binary);
  out << "P6\n16 16\n255\n";
  for (int i = 0; i < 16 * 16; ++i) out << static_cast<char>(i) << static_cast<char>(255 - i) << static_cast<char>(90);
  return path;
}

// A small JPEG picture, as the remote worker's previews are.
fs::path write_jpeg(const fs::path& path) {
  platform::ProcessRequest ffmpeg;
  ffmpeg.program = "ffmpeg";
  ffmpeg.args = {"-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=s=96x64", "-frames:v", "1", path.string()};
  ffmpeg.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  auto made = platform::run_process(ffmpeg);
  EXPECT_TRUE(made && made->exit_code == 0) << (made ? made->stderr_bytes : made.error().message);
  return path;
}

TEST(RemoteRuntimeLoader, BringsUpWhatTheRuntimeRootHolds) {
  const fs::path temp = fs::temp_directory_path() / ("tessit-remote-loader-" + platform::Uuid::random_v4().to_string());
  auto pack = ml::testing::make_semantic_standin_root(temp / "pack");
  ASSERT_TRUE(pack) << pack.error();
  auto pets = ml::testing::make_pet_standin_root(temp / "pets", {{0.5F, 0.5F, 0.5F, 0.5F, 18, 2.0F}});
  ASSERT_TRUE(pets) << pets.error();

  enum class Root { empty, analysis, no_detector, no_vips, analysis_and_pets, pets_only, pet_pack };
  struct Case {
    const char* name;
    Root root;
    bool own_pins;  // the stand-in packs' digests, or the built-in ones
    bool analysis;  // semantic and curation runtimes
    std::optional<WorkerError::Kind> failure;
    std::string failure_message;  // the whole message, or its start when it ends in a space
  };
  const std::vector<Case> cases = {
      {"no model files", Root::empty, false, false, std::nullopt, ""},
      {"analysis set", Root::analysis, true, true, std::nullopt, ""},
      {"pack not matching the accepted digests", Root::analysis, false, false, WorkerError::Kind::MlRuntime,
       "invalid PC ML runtime: "},
      // The analysis set names the landmarker and the identity model; the
      // curation analyser needs the detector beside the identity model.
      {"analysis set without the face detector", Root::no_detector, true, false, WorkerError::Kind::MlRuntime,
       "invalid PC ML runtime: InsightFace requires both SCRFD-10G and ResNet50 weights"},
      {"analysis set without libvips", Root::no_vips, true, false, WorkerError::Kind::MlRuntime,
       "invalid PC ML runtime: curation provider output violates its model profile contract"},
      // Pet files that are not the pinned models end the run.
      {"analysis set and other pet files", Root::analysis_and_pets, true, true, WorkerError::Kind::Model,
       "curation provider failed: SHA-256 mismatch for "},
      {"other pet files only", Root::pets_only, false, false, WorkerError::Kind::Model,
       "curation provider failed: SHA-256 mismatch for "},
      {"pet pack", Root::pet_pack, true, false, std::nullopt, ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    const fs::path root = temp / ("root" + std::to_string(n++));
    fs::create_directories(root);
    const bool analysis = c.root == Root::analysis || c.root == Root::no_detector || c.root == Root::no_vips ||
                          c.root == Root::analysis_and_pets;
    ml::FaceModelPins face_pins = ml::buffalo_model_pins();
    if (analysis) {
      fs::copy(pack->root, root, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
      complete_analysis_set(root);
      if (c.root != Root::no_detector) {
        auto pins = ml::testing::add_face_standins(root);
        ASSERT_TRUE(pins) << pins.error();
        face_pins = *pins;
        touch(tool_paths(root).vips);
      }
      if (c.root == Root::no_vips) fs::remove(tool_paths(root).vips);
    }
    if (c.root == Root::analysis_and_pets || c.root == Root::pets_only) add_pet_set(root);
    if (c.root == Root::pet_pack) fs::copy(pets->root, root, fs::copy_options::recursive | fs::copy_options::copy_symlinks);

    RemoteWorkerConfig config;
    config.runtime_root = root;
    const RemoteCapabilities found = detect_remote_capabilities(root);
    // Announced: the runtimes this loader brings up from the files found (a
    // pack it then fails to load ends the run).
    const RemoteCapabilities announced = announced_capabilities(found, model_runtime_offer());
    const bool pet_files = c.root == Root::analysis_and_pets || c.root == Root::pets_only || c.root == Root::pet_pack;
    std::vector<std::string> capabilities, profiles;
    if (analysis) {
      capabilities = {"visual_embedding", "zevir_quality", "face_curation", "face_identity_embedding",
                      "semantic_embedding"};
      profiles = {"d2e6dfb5-2c73-4d1c-a8de-4f9e8a5c6b72", "13000ff7-e66b-441f-ab49-b66375df7ebe",
                  "8e63731c-25b2-42cd-9fb9-c623fa540191", "e844e780-8079-46b1-999d-2e3a27078a50", kSemanticProfileId};
    }
    if (pet_files) {
      capabilities.insert(capabilities.end(), {"pet_detection", "pet_identity_embedding"});
      profiles.insert(profiles.end(), {std::string(ml::kPetDetectionProfileId), std::string(ml::kPetIdentityProfileId)});
    }
    EXPECT_EQ(announced.capabilities, capabilities) << c.name;
    EXPECT_EQ(announced.model_profile_ids, profiles) << c.name;
    const auto loader = c.own_pins ? model_runtimes(pack->pins, pets->pins, face_pins) : model_runtimes();
    auto runtimes = loader(config, found);
    if (c.failure) {
      ASSERT_FALSE(runtimes) << c.name;
      EXPECT_EQ(runtimes.error().kind, *c.failure) << c.name;
      if (c.failure_message.ends_with(' ')) {
        EXPECT_TRUE(runtimes.error().message().starts_with(c.failure_message))
            << c.name << ": " << runtimes.error().message();
      } else {
        EXPECT_EQ(runtimes.error().message(), c.failure_message) << c.name;
      }
      continue;
    }
    ASSERT_TRUE(runtimes) << c.name << ": " << runtimes.error().message();
    // What the registration announced is what came up.
    ASSERT_EQ(static_cast<bool>(runtimes->curation), c.analysis) << c.name;
    if (runtimes->curation) {
      const auto asset = platform::Uuid::random_v4();
      auto bundle = runtimes->curation->analyse_curation_asset(std::string(64, 'b'), write_jpeg(temp / "remote-curation.jpg"),
                                                               asset, platform::Uuid::random_v4());
      ASSERT_TRUE(bundle) << bundle.error();
      // The bundle as the server reads it: every announced curation signal.
      auto read = ambrisa::json::read_value<ml::CurationSignalBundle>(*bundle);
      ASSERT_TRUE(read) << read.error().message << "\n" << bundle->dump();
      ASSERT_TRUE(read->visual_embedding && read->quality && read->face) << bundle->dump();
      EXPECT_EQ(read->visual_embedding->profile.capability, "visual_embedding");
      EXPECT_EQ(read->quality->profile.capability, "zevir_quality");
      EXPECT_EQ(read->face->profile.capability, "face_curation");
      EXPECT_FALSE(runtimes->curation->analyse_curation_asset(std::string(64, 'b'), temp / "missing.jpg", asset,
                                                              platform::Uuid::random_v4()))
          << "a missing picture is the model layer's failure";
    }
    ASSERT_EQ(static_cast<bool>(runtimes->pet), pet_files) << c.name;
    if (runtimes->pet) {
      auto result = runtimes->pet->analyse_pet_image(write_picture(temp / "pet.ppm"), 0.3F);
      ASSERT_TRUE(result) << result.error();
      ASSERT_EQ((*result)["detections"].size(), 1u);
      EXPECT_EQ((*result)["detections"][0]["species"], "dog");
      EXPECT_EQ((*result)["identityProfile"]["capability"], "pet_identity_embedding");
    }
    ASSERT_EQ(static_cast<bool>(runtimes->semantic), c.analysis) << c.name;
    if (!c.analysis) continue;
    EXPECT_EQ(runtimes->semantic->dimensions(), 768u);
    auto vector = runtimes->semantic->embed_image_file(write_picture(temp / "picture.ppm"));
    ASSERT_TRUE(vector) << vector.error();
    ASSERT_EQ(vector->size(), 768u);
    double sum = 0;
    for (float v : *vector) sum += static_cast<double>(v) * v;
    EXPECT_GT(sum, 0.0) << "an embedding with a direction";
    auto refused = runtimes->semantic->embed_image_file(temp / "missing.jpg");
    EXPECT_FALSE(refused) << "a missing picture is the model layer's failure";
  }
  std::error_code ignored;
  fs::remove_all(temp, ignored);
}

}  // namespace

// The remote worker's runtime loader over real runtime roots: the stand-in
// semantic and pet packs, packs whose digests are not the accepted ones, and
// no files at all; and what the worker announces of them.
#include "ambrisa/tessit/remote/remote_config.hpp"
#include "ambrisa/tessit/remote/remote_worker.hpp"
#include "support/pet_standins.hpp"
#include "support/semantic_standins.hpp"

#include <gtest/gtest.h>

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

TEST(RemoteRuntimeLoader, BringsUpWhatTheRuntimeRootHolds) {
  const fs::path temp = fs::temp_directory_path() / ("tessit-remote-loader-" + platform::Uuid::random_v4().to_string());
  auto pack = ml::testing::make_semantic_standin_root(temp / "pack");
  ASSERT_TRUE(pack) << pack.error();
  auto pets = ml::testing::make_pet_standin_root(temp / "pets", {{0.5F, 0.5F, 0.5F, 0.5F, 18, 2.0F}});
  ASSERT_TRUE(pets) << pets.error();

  enum class Root { empty, semantic_pack, pack_and_pets, pets_only, pet_pack };
  struct Case {
    const char* name;
    Root root;
    bool own_pins;  // the stand-in packs' digests, or the built-in ones
    bool semantic;
    std::optional<WorkerError::Kind> failure;
    std::string failure_start;
  };
  const std::vector<Case> cases = {
      {"no model files", Root::empty, false, false, std::nullopt, ""},
      {"semantic pack", Root::semantic_pack, true, true, std::nullopt, ""},
      {"pack not matching the accepted digests", Root::semantic_pack, false, false, WorkerError::Kind::MlRuntime,
       "invalid PC ML runtime: "},
      // Pet files that are not the pinned models end the run.
      {"pack and other pet files", Root::pack_and_pets, true, true, WorkerError::Kind::Model,
       "curation provider failed: SHA-256 mismatch for "},
      {"other pet files only", Root::pets_only, false, false, WorkerError::Kind::Model,
       "curation provider failed: SHA-256 mismatch for "},
      {"pet pack", Root::pet_pack, true, false, std::nullopt, ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    const fs::path root = temp / ("root" + std::to_string(n++));
    fs::create_directories(root);
    if (c.root == Root::semantic_pack || c.root == Root::pack_and_pets) {
      fs::copy(pack->root, root, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
      complete_analysis_set(root);
    }
    if (c.root == Root::pack_and_pets || c.root == Root::pets_only) add_pet_set(root);
    if (c.root == Root::pet_pack) fs::copy(pets->root, root, fs::copy_options::recursive | fs::copy_options::copy_symlinks);

    RemoteWorkerConfig config;
    config.runtime_root = root;
    const RemoteCapabilities found = detect_remote_capabilities(root);
    // Announced: the runtimes this loader brings up from the files found (a
    // pack it then fails to load ends the run).
    const RemoteCapabilities announced = announced_capabilities(found, model_runtime_offer());
    const bool analysis = c.root == Root::semantic_pack || c.root == Root::pack_and_pets;
    const bool pet_files = c.root == Root::pack_and_pets || c.root == Root::pets_only || c.root == Root::pet_pack;
    std::vector<std::string> capabilities, profiles;
    if (analysis) {
      capabilities.push_back("semantic_embedding");
      profiles.push_back(kSemanticProfileId);
    }
    if (pet_files) {
      capabilities.insert(capabilities.end(), {"pet_detection", "pet_identity_embedding"});
      profiles.insert(profiles.end(), {std::string(ml::kPetDetectionProfileId), std::string(ml::kPetIdentityProfileId)});
    }
    EXPECT_EQ(announced.capabilities, capabilities) << c.name;
    EXPECT_EQ(announced.model_profile_ids, profiles) << c.name;
    const auto loader = c.own_pins ? model_runtimes(pack->pins, pets->pins) : model_runtimes();
    auto runtimes = loader(config, found);
    if (c.failure) {
      ASSERT_FALSE(runtimes) << c.name;
      EXPECT_EQ(runtimes.error().kind, *c.failure) << c.name;
      EXPECT_TRUE(runtimes.error().message().starts_with(c.failure_start)) << c.name << ": " << runtimes.error().message();
      continue;
    }
    ASSERT_TRUE(runtimes) << c.name << ": " << runtimes.error().message();
    EXPECT_FALSE(runtimes->curation) << c.name << ": this build has no curation analyser";
    ASSERT_EQ(static_cast<bool>(runtimes->pet), pet_files) << c.name;
    if (runtimes->pet) {
      auto result = runtimes->pet->analyse_pet_image(write_picture(temp / "pet.ppm"), 0.3F);
      ASSERT_TRUE(result) << result.error();
      ASSERT_EQ((*result)["detections"].size(), 1u);
      EXPECT_EQ((*result)["detections"][0]["species"], "dog");
      EXPECT_EQ((*result)["identityProfile"]["capability"], "pet_identity_embedding");
    }
    ASSERT_EQ(static_cast<bool>(runtimes->semantic), c.semantic) << c.name;
    if (!c.semantic) continue;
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

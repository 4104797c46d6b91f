// The SD 1.5 profile's file routines on real files: pinned checks and their
// messages, cancellation while hashing and writing, the replacement of a
// file, and the provider rule of the FP16 U-Net.
#include "ambrisa/ml/sd15_artifacts.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "ambrisa/platform/sha256.hpp"
#include "support/standin_models.hpp"

namespace ambrisa::ml {
namespace {

namespace fs = std::filesystem;

using testing::read_file;

TEST(Sd15Artifacts, PinnedFilesAndTheirMessages) {
  testing::TempFolder dir("sd15-artifacts");
  const platform::CancellationToken token;
  const fs::path file = dir / "unet" / "model.onnx";
  fs::create_directories(file.parent_path());
  std::ofstream(file) << "weights";
  EXPECT_TRUE(verify_sd15_artifact(file, platform::sha256_hex("weights"), token));
  // The mismatch message gives the bare file name, while the message for a missing file below
  // gives the whole path.
  EXPECT_EQ(verify_sd15_artifact(file, platform::sha256_hex("other"), token).error().message(),
            "curation provider failed: SD 1.5 inpainting artifact hash does not match the pinned version: model.onnx");
  EXPECT_EQ(verify_sd15_artifact(file.parent_path(), "", token).error().message(),
            "curation provider failed: SD 1.5 inpainting artifact is missing: " + file.parent_path().string())
      << "a folder in place of the file";
  const fs::path empty = dir / "empty.json";
  std::ofstream{empty};
  // An empty file is a valid input with the digest of no bytes, not a read error.
  EXPECT_EQ(*hash_model_artifact(empty, token), platform::sha256_hex(""));
  // Larger than one piece, so the hash reads it in several.
  const std::string big(3 * 1'048'576 + 5, 'x');
  std::ofstream(dir / "big.onnx", std::ios::binary) << big;
  EXPECT_EQ(*hash_model_artifact(dir / "big.onnx", token), platform::sha256_hex(big));

  const platform::CancellationToken cancelled;
  cancelled.cancel();
  // The same cancellation has two wordings: hashing alone reports artifact verification, while the
  // profile check reports the profile's startup. A matching hash does not rescue a cancelled
  // check.
  EXPECT_EQ(hash_model_artifact(dir / "big.onnx", cancelled).error().message(),
            "curation provider failed: local model startup cancelled during artifact verification");
  EXPECT_EQ(verify_sd15_artifact(file, platform::sha256_hex("weights"), cancelled).error().message(),
            "curation provider failed: SD 1.5 model startup cancelled");
}

TEST(Sd15Artifacts, ProfileFilesAgainstTheCatalogue) {
  testing::TempFolder dir("sd15-profile");
  const platform::CancellationToken token;
  ModelPackPins pins = shipped_model_pack_pins();
  const fs::path folder = dir / "profile";
  // The pins are rewritten to describe tiny files, each holding its own relative name as text.
  // Hash and size are changed together, since the pin records both.
  for (ModelArtifact& artifact : pins.artifacts) {
    if (artifact.pack != ModelPack::PromptGeneration) continue;
    // The catalogue path starts with the profile's folder; dropping its length plus one also
    // removes the separator and leaves a path relative to the profile.
    const std::string file = artifact.relative_path.substr(std::string(kSd15Folder).size() + 1);
    const fs::path path = catalogue_path(folder, file);
    fs::create_directories(path.parent_path());
    std::ofstream(path) << file;
    artifact.sha256 = platform::sha256_hex(file);
    artifact.size = file.size();
  }
  // The catalogue is built after the loop so that it takes in the rewritten hashes and sizes.
  auto catalogue = ModelPackCatalogue::from_pins(pins);
  ASSERT_TRUE(catalogue) << catalogue.error();
  EXPECT_TRUE(verify_sd15_profile_files(folder, *catalogue, token));
  // A settings file that is never read still guards the pack.
  std::ofstream(folder / "tokenizer" / "tokenizer_config.json") << "changed";
  EXPECT_EQ(verify_sd15_profile_files(folder, *catalogue, token).error().message(),
            "curation provider failed: SD 1.5 inpainting artifact hash does not match the pinned version: "
            "tokenizer_config.json");
  EXPECT_FALSE(verify_sd15_profile_files(folder, ModelPackCatalogue::shipped(), token)) << "the shipped pins fail closed";
}

TEST(Sd15Artifacts, NewFilesAreWrittenWholeOrNotAtAll) {
  testing::TempFolder dir("sd15-write");
  const platform::CancellationToken token;
  const fs::path target = dir / "graph.onnx";
  const std::string bytes(2 * 1'048'576 + 3, 'g');
  ASSERT_TRUE(write_new_file_cancellable(target, bytes, token));
  EXPECT_EQ(read_file(target), bytes);
  // A second write to the same path fails without touching the first content, so a caller that
  // wants to overwrite has to write elsewhere and use replace_file.
  auto again = write_new_file_cancellable(target, "x", token);
  ASSERT_FALSE(again) << "creation is exclusive";
  EXPECT_EQ(again.error().kind(), MlErrorKind::Io);
  EXPECT_EQ(read_file(target), bytes) << "a file this call did not create is left alone";

  const platform::CancellationToken cancelled;
  cancelled.cancel();
  EXPECT_EQ(write_new_file_cancellable(dir / "partial.onnx", bytes, cancelled).error().message(),
            "curation provider failed: SD 1.5 model startup cancelled");
  // A cancelled write removes the file it had begun, so a later start cannot find a truncated
  // graph under the final name.
  EXPECT_FALSE(fs::exists(dir / "partial.onnx"));

  std::ofstream(dir / "old.onnx") << "old";
  std::ofstream(dir / "new.tmp") << "new";
  // The replacement works as a move: the target takes the new content and the temporary name
  // disappears.
  ASSERT_TRUE(replace_file(dir / "new.tmp", dir / "old.onnx", token));
  EXPECT_EQ(read_file(dir / "old.onnx"), "new");
  EXPECT_FALSE(fs::exists(dir / "new.tmp"));
  EXPECT_FALSE(replace_file(dir / "new.tmp", dir / "old.onnx", cancelled));
  EXPECT_EQ(read_file(dir / "old.onnx"), "new");
}

TEST(Sd15Artifacts, TheFp16UnetNeedsDirectMl) {
  // Letter case is ignored, and GPU is another word for directml. Spaces are not trimmed, so "
  // directml" is an unknown value, and unknown values fall back to auto, not to an error.
  const struct {
    const char* value;
    const char* provider;
  } reads[] = {{"GPU", "directml"}, {"DirectML", "directml"}, {" directml", "auto"}, {"", "auto"}, {"cpu", "cpu"},
               {"npu", "auto"}};
  for (const auto& r : reads) {
    ::setenv("AMBRISA_ONNX_EXECUTION_PROVIDER", r.value, 1);
    EXPECT_EQ(sd15_execution_provider(), r.provider) << "'" << r.value << "'";
  }
  ::unsetenv("AMBRISA_ONNX_EXECUTION_PROVIDER");
  EXPECT_EQ(sd15_execution_provider(), "auto");

  // With auto the folder name of the runtime library decides: onnxruntime-directml passes and
  // onnxruntime is refused.
  const fs::path cpu = "/rt/onnxruntime/libonnxruntime.so.1";
  const fs::path directml = "/rt/onnxruntime-directml/libonnxruntime.so.1";
  EXPECT_TRUE(check_sd15_provider("directml", cpu)) << "the provider registration decides later";
  EXPECT_TRUE(check_sd15_provider("auto", directml));
  EXPECT_EQ(check_sd15_provider("auto", cpu).error().message(), "curation provider failed: " + std::string(kSd15NeedsDirectMl));
  // An explicit cpu setting is refused even beside the DirectML library, because the setting
  // outranks the folder.
  EXPECT_FALSE(check_sd15_provider("cpu", directml));
}

}  // namespace
}  // namespace ambrisa::ml

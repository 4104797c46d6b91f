// The pet runtime's bring-up over runtime roots made by the test: which files
// are present, the model digests and the receipt's rules, and the profiles.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "ambrisa/ml/pet_runtime.hpp"
#include "ambrisa/platform/sha256.hpp"
#include "ambrisa/platform/uuid.hpp"
#include "support/standin_models.hpp"

namespace ambrisa::ml {
namespace {

namespace fs = std::filesystem;

using ambrisa::ml::testing::write_file;

// Each test works in its own root with a random name, so runs at the same time do not share files.
// The root is deleted when the fixture is destroyed.
class PetRuntimeTest : public ::testing::Test {
 protected:
  PetRuntimeTest() {
    root = fs::temp_directory_path() / ("ambrisa-pets-" + platform::Uuid::random_v4().to_string());
    paths = pet_runtime_paths(root);
    // The model texts are declared below, but their initialisers have run before the constructor's
    // body starts, so the digests cover the final content.
    pins = {platform::sha256_hex(detector), platform::sha256_hex(identity)};
  }
  ~PetRuntimeTest() override { fs::remove_all(root); }

  // The version is inserted as raw JSON, so the caller supplies the quotes: "\"v7\"" gives a
  // string and "7" a number. The digests come from pins and so match the models that write_all
  // writes.
  std::string receipt(std::string_view license, std::string_view version = "\"v7\"") const {
    return std::string(R"({"license":")") + std::string(license) + R"(","detector":{"sha256":")" +
           pins.detector_sha256 + R"(","name":"rf-detr-nano"},"recognizer":{"sha256":")" + pins.identity_sha256 +
           R"("},"profileVersion":)" + std::string(version) + "}";
  }

  // Rewrites the library, both models and the receipt, so it also repairs whatever an earlier step
  // of the test removed or changed.
  void write_all(std::string_view receipt_text) {
    write_file(paths.onnx_runtime_library, "library");
    write_file(paths.detector_model, detector);
    write_file(paths.identity_model, identity);
    write_file(paths.receipt, receipt_text);
  }

  fs::path root;
  PetRuntimePaths paths;
  // 70,004 bytes against 65,536 in a piece, so the digest is right only if the rest after the
  // first piece is hashed too.
  std::string detector = std::string(70'000, 'd') + "tail";  // more than one 64 KiB piece
  std::string identity = "identity model";
  PetModelPins pins;
};

TEST_F(PetRuntimeTest, PresentFilesDecideBetweenNothingIncompleteAndARuntime) {
  // A runtime library without pet files counts as no pet runtime, which is a success holding no
  // value, not an error.
  write_file(paths.onnx_runtime_library, "library");
  auto nothing = start_pet_runtime(root, pins);
  ASSERT_TRUE(nothing) << nothing.error();
  EXPECT_FALSE(nothing->has_value());

  write_file(paths.detector_model, detector);
  write_file(paths.identity_model, identity);
  EXPECT_EQ(start_pet_runtime(root, pins).error(), "pet runtime is incomplete");  // no receipt

  write_all(receipt("Apache-2.0"));
  // The models and the receipt are back, so the absent library alone makes the runtime incomplete.
  fs::remove(paths.onnx_runtime_library);
  EXPECT_EQ(start_pet_runtime(root, pins).error(), "pet runtime is incomplete");

  write_all(receipt("Apache-2.0"));
  auto started = start_pet_runtime(root, pins);
  ASSERT_TRUE(started) << started.error();
  ASSERT_TRUE(started->has_value());
  // Three steps to the runtime: out of the expected, out of the optional and through the pointer.
  const PetRuntime& runtime = ***started;
  EXPECT_EQ(runtime.detection_profile.capability, "pet_detection");
  EXPECT_EQ(runtime.detection_profile.model_profile_id.to_string(), kPetDetectionProfileId);
  EXPECT_EQ(runtime.detection_profile.profile_version, "v7");
  // The manifest carries the receipt's whole detector section, including a field that the digest
  // check does not need.
  EXPECT_EQ(runtime.detection_profile.manifest["name"], "rf-detr-nano");
  EXPECT_EQ(runtime.identity_profile.capability, "pet_identity_embedding");
  EXPECT_EQ(runtime.identity_profile.model_profile_id.to_string(), kPetIdentityProfileId);
  EXPECT_EQ(runtime.identity_profile.manifest["sha256"], pins.identity_sha256);
}

TEST_F(PetRuntimeTest, ReceiptAndDigestRulesGiveTheirTexts) {
  const std::string contract = "curation provider output violates its model profile contract";
  struct Case {
    std::string receipt;
    std::string failure;  // empty: accepted
  };
  // The receipts break one rule each: a different licence text, a version that is a number, a
  // detector that is a string and not an object, and text that is not JSON. The last is marked "*"
  // and checked by error kind, since its message comes from the parser.
  const std::vector<Case> cases = {
      {receipt("Apache-2.0", "\"\""), ""},  // an empty version is a version
      {receipt("Apache-2.1"), contract},
      {receipt("Apache-2.0", "7"), contract},
      {R"({"license":"Apache-2.0","detector":"plain","recognizer":{"sha256":")" + pins.identity_sha256 +
           R"("},"profileVersion":"v"})",
       contract},
      {"not json", "*"},
  };
  for (const Case& c : cases) {
    write_all(c.receipt);
    // Called directly, without start_pet_runtime, so the typed error with its kind can be
    // examined.
    auto runtime = read_pet_profiles(paths, pins);
    if (c.failure.empty()) {
      ASSERT_TRUE(runtime) << c.receipt << ": " << runtime.error().message();
      EXPECT_EQ(runtime->detection_profile.profile_version, "");
    } else if (c.failure == "*") {
      ASSERT_FALSE(runtime);
      EXPECT_EQ(runtime.error().kind(), MlErrorKind::Json);
    } else {
      ASSERT_FALSE(runtime) << c.receipt;
      EXPECT_EQ(runtime.error().message(), c.failure) << c.receipt;
    }
  }

  write_all(receipt("Apache-2.0"));
  write_file(paths.identity_model, "another model");
  EXPECT_EQ(read_pet_profiles(paths, pins).error().message(),
            "curation provider failed: SHA-256 mismatch for " + paths.identity_model.string());
  // The identity model still has the wrong content, yet the error names the detector, so the
  // detector is checked first.
  fs::remove(paths.detector_model);
  EXPECT_TRUE(read_pet_profiles(paths, pins).error().message().starts_with(
      "curation provider failed: failed to open " + paths.detector_model.string() + ": "));
  // Restores the right content, so the upper-case digest is the one reason left for the refusal
  // below.
  write_file(paths.detector_model, detector);
  std::string upper = pins.detector_sha256;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_FALSE(verify_file_sha256(paths.detector_model, upper));
  // An empty file is valid input: its digest is that of zero bytes.
  write_file(root / "empty", "");
  EXPECT_TRUE(verify_file_sha256(root / "empty", platform::sha256_hex("")));
}

}  // namespace
}  // namespace ambrisa::ml

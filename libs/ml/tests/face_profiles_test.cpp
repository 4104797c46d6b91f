/*
 * Checks which face identity profiles the manifest validator accepts, what the built-in profiles
 * contain, and how a model file on disk is compared with its pinned size and digest. The validator
 * and file tests are tables: a row holds an input and the refusal text it must give, with a null
 * text for acceptance. The validator rows start from one accepted profile and change it, so a
 * refusal comes from that change. Messages are compared whole, so rewording one in the library
 * breaks a row here.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <random>

#include "ambrisa/ml/face_profiles.hpp"

namespace ambrisa::ml {
namespace {

// Dereferenced without a check during static initialization, so the constant has to stay a
// parsable UUID or no test in this binary can be relied on.
const platform::Uuid kFaceProfile = *platform::Uuid::parse(kFaceCurationProfileId);

// Sets the identity digest to 64 characters, the length the validator wants; the "short digest"
// row shows that 63 are refused. The unchanged result must stay valid, as the first row of the
// table asserts.
ModelProfileDescriptor buffalo() {
  FaceModelPins pins = buffalo_model_pins();
  pins.identity_sha256 = std::string(64, 'a');
  return face_identity_profile(pins);
}

TEST(FaceIdentityProfile, Validator) {
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas capture nothing; a row that needs a
    // captured value would need std::function.
    void (*change)(ModelProfileDescriptor&);
    const char* refusal;  // nullptr: accepted
  } cases[] = {
      {"built-in profile", [](ModelProfileDescriptor&) {}, nullptr},
      {"upper-case digest and one byte",
       [](ModelProfileDescriptor& p) {
         // Upper-case hex digits pass in a manifest, while verify_face_model_file below refuses an
         // upper-case digest. A size of 1 passes too, so the validator asks for a positive whole
         // number, not for the real size.
         p.manifest["modelSha256"] = std::string(64, 'F');
         p.manifest["modelSizeBytes"] = 1;
       },
       nullptr},
      {"other capability", [](ModelProfileDescriptor& p) { p.capability = "face_curation"; },
       "capability and profile version are required"},
      {"blank version", [](ModelProfileDescriptor& p) { p.profile_version = "  "; },
       "capability and profile version are required"},
      {"distance in other case", [](ModelProfileDescriptor& p) { p.manifest["distance"] = "Cosine"; },
       "profile must pin a 512D float32 L2/cosine face identity contract"},
      {"dimensions as text", [](ModelProfileDescriptor& p) { p.manifest["dimensions"] = "512"; },
       "profile must pin a 512D float32 L2/cosine face identity contract"},
      {"unknown provider", [](ModelProfileDescriptor& p) { p.manifest["provider"] = "homemade"; },
       "profile provider is not an approved face identity contract"},
      {"size zero", [](ModelProfileDescriptor& p) { p.manifest["modelSizeBytes"] = 0; },
       "profile provenance does not match the staged Buffalo-L artifact"},
      {"size negative", [](ModelProfileDescriptor& p) { p.manifest["modelSizeBytes"] = -5; },
       "profile provenance does not match the staged Buffalo-L artifact"},
      {"size fractional", [](ModelProfileDescriptor& p) { p.manifest["modelSizeBytes"] = 1.5; },
       "profile provenance does not match the staged Buffalo-L artifact"},
      {"short digest", [](ModelProfileDescriptor& p) { p.manifest["modelSha256"] = std::string(63, 'a'); },
       "profile provenance does not match the staged Buffalo-L artifact"},
      {"other alignment contract",
       [](ModelProfileDescriptor& p) { p.manifest["alignmentContractSha256"] = std::string(64, '1'); },
       "profile provenance does not match the staged Buffalo-L artifact"},
      {"SFace stored as 128 dimensions",
       [](ModelProfileDescriptor& p) {
         // The native size may be 128, but the stored vector must still have 512 dimensions. The
         // refusal is the general 512D one, so the dimension rule is applied even with another
         // provider named.
         p.manifest["provider"] = "opencv-zoo-sface-onnx";
         p.manifest["nativeDimensions"] = 128;
         p.manifest["storageTransform"] = "l2_zero_pad_128_to_512";
         p.manifest["dimensions"] = 128;
       },
       "profile must pin a 512D float32 L2/cosine face identity contract"},
      {"ArcFace ResNet100 needs its licence",
       [](ModelProfileDescriptor& p) { p.manifest["provider"] = "opencv-zoo-arcface-resnet100-onnx"; },
       "profile provenance does not match the pinned ArcFace ResNet100 artifact"},
  };
  for (const auto& c : cases) {
    // A fresh profile for each row, so one row's change can't leak into the next.
    auto profile = buffalo();
    c.change(profile);
    const auto r = validate_face_identity_manifest(profile, kFaceProfile);
    if (c.refusal == nullptr) {
      // ASSERT rather than EXPECT, because the next line reads the value, which a refused result
      // doesn't have.
      ASSERT_TRUE(r) << c.name << ": " << r.error().message();
      EXPECT_EQ(r->face_profile_id, kFaceProfile);
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().message(), std::string("face identity profile is invalid: ") + c.refusal) << c.name;
    }
  }
}

TEST(FaceIdentityProfile, BuiltInProfiles) {
  // Uses the pins as they come, not buffalo(), since the tests below read the shipped values.
  const auto face = face_curation_profile(buffalo_model_pins());
  EXPECT_EQ(face.capability, "face_curation");
  EXPECT_EQ(face.model_profile_id.to_string(), kFaceCurationProfileId);
  EXPECT_EQ(face.manifest["landmarksPerFace"], 5);
  const auto identity = face_identity_profile(buffalo_model_pins());
  EXPECT_EQ(identity.manifest["compatibleFaceProfileId"], std::string(kFaceCurationProfileId));
  EXPECT_EQ(identity.manifest["modelSizeBytes"], 174383860);
  // A SHA-256 has 32 bytes, written as 64 hex digits.
  EXPECT_EQ(face_alignment_contract_sha256().size(), 64U);
}

TEST(FaceModelFile, Verification) {
  // The random suffix keeps test runs that share the temporary folder apart.
  const auto path = std::filesystem::temp_directory_path() / ("ambrisa-face-model-" + std::to_string(std::random_device{}()));
  // The unnamed stream is closed at the end of this statement, so all 7 bytes are on disk before
  // the checks read them.
  std::ofstream(path, std::ios::binary) << "weights";
  // Has the right length but is the wrong digest; the assertion below makes sure it really differs
  // from the file's own.
  const std::string digest(64, '0');
  const std::vector<std::uint8_t> bytes{'w', 'e', 'i', 'g', 'h', 't', 's'};
  const std::string real = sha256_hex(bytes);
  ASSERT_NE(real, digest);

  // The same digest in capitals. Its row expects a refusal, so the comparison is by exact text and
  // callers must pass lower-case digits.
  auto upper = real;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    std::filesystem::path file;
    std::uint64_t size;
    std::string sha;
    const char* message;
  } cases[] = {
      {path, 7, real, nullptr},
      {path, 8, real, "curation provider failed: face model size verification failed"},
      {path, 7, digest, "curation provider failed: face model SHA-256 verification failed"},
      {path, 7, upper, "curation provider failed: face model SHA-256 verification failed"},
      {path.string() + ".absent", 7, real, "curation provider failed: failed to read face model: No such file or directory"},
  };
  // A failing row is wrong in one respect only, so its message shows which check refused it: 8
  // bytes expected against 7 present, for example, with the right digest.
  for (const auto& c : cases) {
    const auto r = verify_face_model_file(c.file, c.size, c.sha);
    if (c.message == nullptr) {
      ASSERT_TRUE(r) << r.error().message();
      // Success hands back the file's digest, not just a yes.
      EXPECT_EQ(*r, real);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.message);
    }
  }
  std::filesystem::remove(path);
}

}  // namespace
}  // namespace ambrisa::ml

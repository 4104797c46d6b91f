/*
 * Builds the descriptors of the face detection and face identity models, decides whether an
 * identity profile is acceptable, and checks a model file on disk against an expected size and
 * digest. The pack's sizes and digests come from the model pack catalogue as pins, which the two
 * profile builders write into JSON manifests. Validation runs the other way: it reads a manifest,
 * applies the checks common to all providers, then looks up the provider's contract and applies
 * that contract's own check. The alignment digest joins the two directions, since the identity
 * builder writes it and each contract demands it.
 */
#include "ambrisa/ml/face_profiles.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <vector>

#include "ambrisa/ml/model_packs.hpp"
#include "ambrisa/platform/sha256.hpp"

namespace ambrisa::ml {
namespace {

// Pinned digests of the other approved identity models; compared as exact
// text with the digest of the installed file.
constexpr std::string_view kFaceLivtModelSha256 = "0000000000000000000000000000000000000000000000000000000000000000";
constexpr std::string_view kFaceLivtMetadataSha256 = "0000000000000000000000000000000000000000000000000000000000000000";
constexpr std::string_view kSfaceSha256 = "0000000000000000000000000000000000000000000000000000000000000000";

// The contract the digest covers: template points, crop size and layout, sampling.
constexpr std::string_view kAlignmentContract =
    "five-point-similarity-112\n"
    "template 38.2946 51.6963 73.5318 51.5014 56.0252 71.7366 41.5493 92.3655 70.7299 92.2041\n"
    "crop 112x112 rgb8 rows-top-down\n"
    "sampling inverse-similarity bilinear edge-clamp round-half-away\n";

// Blank or empty input leaves through the npos branch, so the second search always finds a
// character. For " v1 \n" first is 1 and last is 2, which gives the two characters "v1".
std::string trimmed(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(" \t\r\n\f\v");
  return std::string(s.substr(first, last - first + 1));
}

// A missing key or a value of another type counts as a mismatch instead of throwing, so manifests
// from outside can be tested field by field.
bool text_is(const nlohmann::json& m, const char* key, std::string_view want) {
  const auto it = m.find(key);
  return it != m.end() && it->is_string() && it->get_ref<const std::string&>() == want;
}

// The JSON library keeps signed and unsigned integers apart, so both forms are accepted: 512
// matches whether it was stored as int or unsigned. The sign test comes before the cast because -1
// would otherwise turn into the largest 64-bit value. A floating-point 512.0 does not match.
bool unsigned_is(const nlohmann::json& m, const char* key, std::uint64_t want) {
  const auto it = m.find(key);
  if (it == m.end()) return false;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>() == want;
  if (it->is_number_integer()) return it->get<std::int64_t>() >= 0 && static_cast<std::uint64_t>(it->get<std::int64_t>()) == want;
  return false;
}

bool positive_unsigned(const nlohmann::json& m, const char* key) {
  const auto it = m.find(key);
  if (it == m.end()) return false;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>() > 0;
  if (it->is_number_integer()) return it->get<std::int64_t>() > 0;
  return false;
}

// Tests only the form of a digest: exactly 64 hexadecimal digits in either letter case.
bool hex64(const nlohmann::json& m, const char* key) {
  const auto it = m.find(key);
  if (it == m.end() || !it->is_string()) return false;
  const auto& s = it->get_ref<const std::string&>();
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

// One approved provider: its exact manifest name, the check of its own fields, and the error text
// used when that check fails. The check is a plain function pointer, so the lambdas in the table
// cannot capture anything.
struct Contract {
  std::string_view provider;
  bool (*provenance)(const nlohmann::json&);
  std::string_view refusal;
};

// Provider names must stay distinct, because the lookup in validate_face_identity_manifest goes
// through the whole table and would keep the last match.
const Contract kContracts[] = {
    {"facelivtv2-s-onnx",
     [](const nlohmann::json& m) {
       return text_is(m, "modelSha256", kFaceLivtModelSha256) && text_is(m, "modelMetadataSha256", kFaceLivtMetadataSha256) &&
              text_is(m, "alignmentContractSha256", face_alignment_contract_sha256()) &&
              text_is(m, "weightLicense", "evaluation-only");
     },
     "profile provenance does not match the pinned FaceLiVTv2-S artifact"},
    {"opencv-zoo-sface-onnx",
     [](const nlohmann::json& m) {
       // This model's own vectors have 128 values, while the common check asks for 512 dimensions;
       // the storage transform accounts for the difference. Padding with zeros changes neither the
       // L2 length nor the cosine between two vectors padded the same way.
       return text_is(m, "modelSha256", kSfaceSha256) && unsigned_is(m, "modelSizeBytes", 38696353) &&
              text_is(m, "weightLicense", "Apache-2.0") && unsigned_is(m, "nativeDimensions", 128) &&
              text_is(m, "storageTransform", "l2_zero_pad_128_to_512") &&
              text_is(m, "alignmentContractSha256", face_alignment_contract_sha256());
     },
     "profile provenance does not match the pinned OpenCV Zoo SFace artifact"},
    {"insightface-buffalo-l-onnx",
     [](const nlohmann::json& m) {
       // Here the digest and size may have any well-formed value, unlike the two entries above,
       // which compare the digest with a constant. The licence and the alignment digest must still
       // match exactly.
       return hex64(m, "modelSha256") && positive_unsigned(m, "modelSizeBytes") &&
              text_is(m, "weightLicense", "evaluation-only") &&
              text_is(m, "alignmentContractSha256", face_alignment_contract_sha256());
     },
     "profile provenance does not match the staged Buffalo-L artifact"},
    {"opencv-zoo-arcface-resnet100-onnx",
     [](const nlohmann::json& m) {
       return hex64(m, "modelSha256") && positive_unsigned(m, "modelSizeBytes") &&
              text_is(m, "weightLicense", "Apache-2.0") &&
              text_is(m, "alignmentContractSha256", face_alignment_contract_sha256());
     },
     "profile provenance does not match the pinned ArcFace ResNet100 artifact"},
};

}  // namespace

FaceModelPins buffalo_model_pins() {
  // The faces pack's own pins, from the one table of pinned model files.
  const auto& catalogue = ModelPackCatalogue::shipped();
  FaceModelPins pins;
  // A path that the catalogue does not list leaves its two pins at the defaults of FaceModelPins;
  // no error is reported from here.
  if (const auto* detector = catalogue.find(kBuffaloDetectorPath)) {
    pins.detector_size = detector->size;
    pins.detector_sha256 = detector->sha256;
  }
  if (const auto* identity = catalogue.find(kBuffaloIdentityPath)) {
    pins.identity_size = identity->size;
    pins.identity_sha256 = identity->sha256;
  }
  return pins;
}

std::string face_alignment_contract_sha256() {
  // Computed on the first call and kept; initialisation of a function-local static is thread-safe.
  // Changing a single byte of the contract text, even a line break, gives another digest, and
  // identity manifests that carry the old one are then refused.
  static const std::string digest = [] {
    platform::Sha256 sha;
    sha.update(kAlignmentContract);
    return sha.hex();
  }();
  return digest;
}

ModelProfileDescriptor face_curation_profile(const FaceModelPins& pins) {
  // The parse result is dereferenced without a test, so the profile id constant must be a
  // well-formed UUID.
  return {*platform::Uuid::parse(kFaceCurationProfileId), "face_curation", "insightface-scrfd10g-five-point-v1",
          nlohmann::json{{"provider", "insightface-scrfd-buffalo-l"},
                         {"modelSha256", pins.detector_sha256},
                         {"scoreThreshold", 0.5},
                         {"nmsThreshold", 0.4},
                         {"landmarksPerFace", 5U},
                         {"input", "640-top-left-letterbox-rgb-scrfd"},
                         {"comparisonRequired", true}}};
}

// The manifest is laid out to satisfy validate_face_identity_manifest through the
// "insightface-buffalo-l-onnx" contract. That holds only for filled pins: an identity size of 0,
// or a digest that is not 64 hex digits, produces a profile that validation refuses.
ModelProfileDescriptor face_identity_profile(const FaceModelPins& pins) {
  return {*platform::Uuid::parse(kFaceIdentityProfileId), "face_identity_embedding",
          "insightface-arcface-resnet50-five-point-v1",
          nlohmann::json{{"provider", "insightface-buffalo-l-onnx"},
                         {"modelSha256", pins.identity_sha256},
                         {"modelSizeBytes", pins.identity_size},
                         {"weightLicense", "evaluation-only"},
                         {"upstreamWeightLicense", "InsightFace non-commercial research"},
                         {"compatibleFaceProfileId", std::string(kFaceCurationProfileId)},
                         {"alignmentContractSha256", face_alignment_contract_sha256()},
                         {"alignment", "five-point-similarity-112"},
                         {"dimensions", 512U},
                         {"elementType", "float32"},
                         {"byteOrder", "little_endian"},
                         {"normalization", "l2"},
                         {"distance", "cosine"},
                         {"orientation", "same_oriented_preview_as_scrfd"}}};
}

std::expected<ValidatedFaceIdentityProfile, MlError> validate_face_identity_manifest(
    const ModelProfileDescriptor& identity_profile, const platform::Uuid& face_profile_id) {
  // The version is trimmed only for this test, so one made of spaces counts as missing while an
  // accepted one keeps its original spacing. The face_identity_profile called with a text is the
  // overload that makes an error, not the profile builder above.
  if (identity_profile.capability != "face_identity_embedding" || trimmed(identity_profile.profile_version).empty()) {
    return std::unexpected(face_identity_profile("capability and profile version are required"));
  }
  const auto& m = identity_profile.manifest;
  // The object test comes first so that the field lookups work on a real JSON object. These four
  // fields are demanded of each provider before its own contract is consulted.
  if (!m.is_object() || !unsigned_is(m, "dimensions", 512) || !text_is(m, "elementType", "float32") ||
      !text_is(m, "normalization", "l2") || !text_is(m, "distance", "cosine")) {
    return std::unexpected(face_identity_profile("profile must pin a 512D float32 L2/cosine face identity contract"));
  }
  const auto provider = m.find("provider");
  // Stays null when the provider is missing, is not a string or is not in the table; all three
  // cases end in the same error. Otherwise it points into the static table, so it cannot dangle.
  const Contract* contract = nullptr;
  if (provider != m.end() && provider->is_string()) {
    for (const auto& c : kContracts) {
      if (provider->get_ref<const std::string&>() == c.provider) contract = &c;
    }
  }
  if (contract == nullptr) {
    return std::unexpected(face_identity_profile("profile provider is not an approved face identity contract"));
  }
  if (!contract->provenance(m)) return std::unexpected(face_identity_profile(std::string(contract->refusal)));
  // The profile is passed on unchanged together with the face profile id, which is stored as
  // given.
  return ValidatedFaceIdentityProfile{identity_profile, face_profile_id};
}

// Views the bytes as characters without copying them, so an empty span is hashed as empty text.
std::string sha256_hex(std::span<const std::uint8_t> bytes) {
  return platform::sha256_hex(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::expected<std::string, MlError> verify_face_model_file(const std::filesystem::path& path,
                                                             std::uint64_t expected_size,
                                                             std::string_view expected_sha256) {
  // Streamed through the digest in 1 MiB pieces; the file is never held whole.
  auto file = platform::sha256_file(path);
  if (!file) return std::unexpected(face_provider_failure("failed to read face model: " + file.error().message()));
  const std::uint64_t size = file->size;
  // The digest has already been computed by now; testing the size first gives a truncated or
  // wrong-length file its own message.
  if (size != expected_size) return std::unexpected(face_provider_failure("face model size verification failed"));
  std::string digest = std::move(file->sha256);
  // The digests are compared as text, so the expected one must use the same letter case as the
  // computed one. On success the caller receives the digest computed from the file.
  if (digest != expected_sha256) return std::unexpected(face_provider_failure("face model SHA-256 verification failed"));
  return digest;
}

}  // namespace ambrisa::ml

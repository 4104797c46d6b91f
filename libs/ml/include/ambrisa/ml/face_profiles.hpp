#pragma once

// The two face model profiles that travel together (face detection with five
// keypoints, 512-d identity embeddings), the check every identity profile
// must pass before identities are computed or compared, and the integrity
// checks of the face weight files.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "ambrisa/ml/face_error.hpp"
#include "ambrisa/ml/model_profile.hpp"

namespace ambrisa::ml {

inline constexpr std::string_view kFaceCurationProfileId = "8e63731c-25b2-42cd-9fb9-c623fa540191";
inline constexpr std::string_view kFaceIdentityProfileId = "e844e780-8079-46b1-999d-2e3a27078a50";

// The face weights under the runtime root.
inline constexpr std::string_view kBuffaloDetectorPath = "models/face-identity/buffalo-l/det_10g.onnx";
inline constexpr std::string_view kBuffaloIdentityPath = "models/face-identity/buffalo-l/w600k_r50.onnx";

// Sizes and digests the installed face weights must have.
struct FaceModelPins {
  std::uint64_t detector_size = 0;
  std::string detector_sha256;
  std::uint64_t identity_size = 0;
  std::string identity_sha256;
};

// The pins of the buffalo_l detector and identity weights of the faces pack.
[[nodiscard]] FaceModelPins buffalo_model_pins();

// Digest of the five-point alignment contract (template, crop size, sampling)
// that every approved identity model is trained for.
[[nodiscard]] std::string face_alignment_contract_sha256();

[[nodiscard]] ModelProfileDescriptor face_curation_profile(const FaceModelPins& pins);
[[nodiscard]] ModelProfileDescriptor face_identity_profile(const FaceModelPins& pins);

struct ValidatedFaceIdentityProfile {
  ModelProfileDescriptor profile;
  // The face-curation profile the identity profile is paired with.
  platform::Uuid face_profile_id;
};

[[nodiscard]] std::expected<ValidatedFaceIdentityProfile, MlError> validate_face_identity_manifest(
    const ModelProfileDescriptor& identity_profile, const platform::Uuid& face_profile_id);

// Reads the whole file, checks its size and SHA-256 (exact lower-case text);
// returns the digest.
[[nodiscard]] std::expected<std::string, MlError> verify_face_model_file(const std::filesystem::path& path,
                                                                           std::uint64_t expected_size,
                                                                           std::string_view expected_sha256);

[[nodiscard]] std::string sha256_hex(std::span<const std::uint8_t> bytes);

}  // namespace ambrisa::ml

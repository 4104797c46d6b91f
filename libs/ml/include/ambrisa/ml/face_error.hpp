#pragma once

// Failures of the face models, one kind per way the model layer reports
// them; each kind renders with its own fixed prefix.
#include <string>

namespace ambrisa::ml {

enum class FaceErrorKind {
  ProviderFailure,   // "curation provider failed: " + detail
  IdentityInput,     // "face identity input is invalid: " + detail
  IdentityEmbedding, // "face identity embedding is invalid: " + detail
  IdentityProfile,   // "face identity profile is invalid: " + detail
  ProfileMismatch,   // fixed text
  OutputContract,    // fixed text
  MissingPreview,    // "curation preview is missing: " + path
};

struct FaceError {
  FaceErrorKind kind = FaceErrorKind::ProviderFailure;
  std::string detail;

  [[nodiscard]] std::string message() const;
};

[[nodiscard]] inline FaceError face_provider_failure(std::string detail) {
  return {FaceErrorKind::ProviderFailure, std::move(detail)};
}
[[nodiscard]] inline FaceError face_identity_input(std::string detail) {
  return {FaceErrorKind::IdentityInput, std::move(detail)};
}
[[nodiscard]] inline FaceError face_identity_embedding(std::string detail) {
  return {FaceErrorKind::IdentityEmbedding, std::move(detail)};
}
[[nodiscard]] inline FaceError face_identity_profile(std::string detail) {
  return {FaceErrorKind::IdentityProfile, std::move(detail)};
}
[[nodiscard]] inline FaceError face_profile_mismatch() { return {FaceErrorKind::ProfileMismatch, {}}; }
[[nodiscard]] inline FaceError face_output_contract() { return {FaceErrorKind::OutputContract, {}}; }

}  // namespace ambrisa::ml

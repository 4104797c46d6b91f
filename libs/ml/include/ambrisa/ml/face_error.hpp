#pragma once

// The MlError kinds the face models report, one helper per kind.
#include <string>

#include "ambrisa/ml/error.hpp"

namespace ambrisa::ml {

// "curation provider failed: " + detail
[[nodiscard]] inline MlError face_provider_failure(std::string detail) { return MlError::message(std::move(detail)); }
// "face identity input is invalid: " + detail
[[nodiscard]] inline MlError face_identity_input(std::string detail) {
  return MlError::with_detail(MlErrorKind::FaceIdentityInputInvalid, std::move(detail));
}
// "face identity embedding is invalid: " + detail
[[nodiscard]] inline MlError face_identity_embedding(std::string detail) {
  return MlError::with_detail(MlErrorKind::FaceIdentityEmbeddingInvalid, std::move(detail));
}
// "face identity profile is invalid: " + detail
[[nodiscard]] inline MlError face_identity_profile(std::string detail) {
  return MlError::with_detail(MlErrorKind::FaceIdentityProfileInvalid, std::move(detail));
}
// "face identity profile does not match the face detection profile"
[[nodiscard]] inline MlError face_profile_mismatch() { return MlError::fixed(MlErrorKind::FaceIdentityProfileMismatch); }
// "curation provider output violates its model profile contract"
[[nodiscard]] inline MlError face_output_contract() { return MlError::fixed(MlErrorKind::ProviderOutputContract); }

}  // namespace ambrisa::ml

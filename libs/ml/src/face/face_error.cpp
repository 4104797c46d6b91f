/*
 * Turns a FaceError into readable text, with a prefix chosen by its kind.
 */
#include "ambrisa/ml/face_error.hpp"

namespace ambrisa::ml {

// ProfileMismatch and OutputContract return fixed text and drop detail. A kind outside the
// enumerators falls through to the bare detail.
std::string FaceError::message() const {
  switch (kind) {
    case FaceErrorKind::ProviderFailure: return "curation provider failed: " + detail;
    case FaceErrorKind::IdentityInput: return "face identity input is invalid: " + detail;
    case FaceErrorKind::IdentityEmbedding: return "face identity embedding is invalid: " + detail;
    case FaceErrorKind::IdentityProfile: return "face identity profile is invalid: " + detail;
    case FaceErrorKind::ProfileMismatch: return "face identity profile does not match the face detection profile";
    case FaceErrorKind::OutputContract: return "curation provider output violates its model profile contract";
    case FaceErrorKind::MissingPreview: return "curation preview is missing: " + detail;
  }
  return detail;
}

}  // namespace ambrisa::ml

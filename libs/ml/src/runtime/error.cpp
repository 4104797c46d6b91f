/*
 * Builds ML errors and renders them as text. An error has a kind and may carry a payload;
 * message() uses either the payload's own words or a fixed sentence picked by kind. The stored
 * detail is added only when that sentence ends in a colon and a space. Two factories prepare the
 * payload for I/O codes and for missing preview paths, and the built-in profile ids are parsed
 * from text constants.
 */
#include "ambrisa/ml/error.hpp"

#include "ambrisa/platform/environment.hpp"

namespace ambrisa::ml {

namespace {

// The ending of each sentence matters to message(): a trailing ": " makes it append the stored
// detail, and any other ending hides that detail.
std::string_view fixed_message(MlErrorKind kind) {
  switch (kind) {
    case MlErrorKind::NoCapabilities: return "curation provider produced no capabilities";
    case MlErrorKind::OcrProfileInvalid: return "OCR model profile is invalid";
    case MlErrorKind::OcrOutputContract: return "OCR provider output violates its model profile contract";
    case MlErrorKind::SemanticProfileInvalid: return "semantic model profile is invalid: ";
    case MlErrorKind::SemanticQueryInvalid: return "semantic query is invalid: ";
    case MlErrorKind::SemanticEmbeddingInvalid: return "semantic embedding is invalid: ";
    case MlErrorKind::FaceIdentityProfileInvalid: return "face identity profile is invalid: ";
    case MlErrorKind::FaceIdentityInputInvalid: return "face identity input is invalid: ";
    case MlErrorKind::FaceIdentityEmbeddingInvalid: return "face identity embedding is invalid: ";
    case MlErrorKind::FaceIdentityProfileMismatch: return "face identity profile does not match the face detection profile";
    case MlErrorKind::FaceClusteringMixedSpaces: return "face identity clustering cannot mix Spaces";
    case MlErrorKind::DuplicateCapability: return "more than one Provider produced the same curation capability";
    case MlErrorKind::ProviderOutputContract: return "curation provider output violates its model profile contract";
    case MlErrorKind::ProviderOutputContractDetail: return "curation provider output violates its model profile contract: ";
    case MlErrorKind::PreviewMissing: return "curation preview is missing: ";
    case MlErrorKind::Provider: return "curation provider failed: ";
    case MlErrorKind::ResourceRequestEmpty: return "AI resource request must reserve CPU or GPU memory";
    case MlErrorKind::ResourceBudgetExceeded: return "AI resource request exceeds the configured CPU/GPU budget";
    case MlErrorKind::ResourceCancelled: return "AI resource acquisition was cancelled";
    case MlErrorKind::InferenceCancelled: return "ML inference was cancelled";
    case MlErrorKind::CurationJobRequired: return "curation analysis requires a running analyze-curation job";
    case MlErrorKind::SemanticJobRequired: return "semantic indexing requires a running analyze-semantic job";
    // message() renders these three from their payload before it consults this table, so the empty
    // text only completes the switch.
    case MlErrorKind::Io:
    case MlErrorKind::CurationPolicy:
    case MlErrorKind::Json: return {};
  }
  return {};
}

platform::Uuid parse_constant(std::string_view text) {
  // The constants are well-formed; a nil UUID would only come from a typo.
  auto parsed = platform::Uuid::parse(text);
  return parsed ? *parsed : platform::Uuid{};
}

}  // namespace

MlError MlError::io(std::error_code code, std::string text) {
  // A given text replaces the code's own message altogether; the code itself is kept in io_code_
  // in both cases.
  MlError error(MlErrorKind::Io, text.empty() ? code.message() : std::move(text));
  error.io_code_ = code;
  return error;
}

MlError MlError::preview_missing(const std::filesystem::path& path) {
  // Bytes that are not valid UTF-8 show as replacement characters.
  const std::string& native = path.native();
  std::string shown;
  shown.reserve(native.size());
  std::size_t i = 0;
  while (i < native.size()) {
    const auto lead = static_cast<unsigned char>(native[i]);
    // The high bits of the lead byte give the sequence length: 0xxxxxxx is 1, 110xxxxx is 2,
    // 1110xxxx is 3 and 11110xxx is 4. A stray continuation byte such as 0x80 gives 0 and takes
    // the replacement branch.
    std::size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
    // The bounds test comes before substr, which would otherwise clip a sequence cut off at the
    // end of the path.
    if (length > 0 && i + length <= native.size() &&
        platform::is_valid_utf8(std::string_view(native).substr(i, length))) {
      shown.append(native, i, length);
      i += length;
    } else {
      shown += "\xEF\xBF\xBD";
      // Skipping a single byte keeps good text after a bad lead byte: C3 41 is shown as one
      // replacement character followed by "A".
      ++i;
    }
  }
  return MlError(MlErrorKind::PreviewMissing, std::move(shown));
}

std::string MlError::message() const {
  switch (kind_) {
    // std::get throws when the payload holds another type, so kind and payload have to be set as a
    // matching pair.
    case MlErrorKind::Json: return std::get<json::JsonError>(payload_).text();
    case MlErrorKind::CurationPolicy: return std::string(std::get<curation::CurationError>(payload_).message());
    case MlErrorKind::Io: return *text();
    default: break;
  }
  // A Provider error with the detail "timeout" becomes "curation provider failed: timeout", while
  // NoCapabilities would show its sentence alone.
  std::string rendered(fixed_message(kind_));
  // Only the kinds whose words end in ": " show a detail.
  if (const std::string* detail = text(); detail != nullptr && rendered.ends_with(": ")) rendered += *detail;
  return rendered;
}

// Compares with the stored detail, not the rendered message, so the prefix must leave out
// "curation provider failed: ".
bool MlError::is_provider_failure_starting_with(std::string_view prefix) const {
  return kind_ == MlErrorKind::Provider && text() != nullptr && text()->starts_with(prefix);
}

platform::Uuid builtin_face_model_profile_id() { return parse_constant(kBuiltinFaceModelProfileId); }
platform::Uuid builtin_visual_embedding_profile_id() { return parse_constant(kBuiltinVisualEmbeddingProfileId); }

}  // namespace ambrisa::ml

#pragma once

// MlError: the one error of the model layer (model packs, sessions, profiles
// and their contracts, faces, semantic search, OCR, curation analysis and the
// AI resource budget). It is plain data, safe to move between threads; its
// message is the whole of what a caller shows.

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

#include "ambrisa/curation/error.hpp"
#include "ambrisa/json/error.hpp"
#include "ambrisa/platform/uuid.hpp"

namespace ambrisa::ml {

// Every kind of MlError, in declaration order, with its message.
enum class MlErrorKind {
  Io,                               // the I/O error's own text
  NoCapabilities,                   // "curation provider produced no capabilities"
  OcrProfileInvalid,                // "OCR model profile is invalid"
  OcrOutputContract,                // "OCR provider output violates its model profile contract"
  SemanticProfileInvalid,           // "semantic model profile is invalid: {}"
  SemanticQueryInvalid,             // "semantic query is invalid: {}"
  SemanticEmbeddingInvalid,         // "semantic embedding is invalid: {}"
  FaceIdentityProfileInvalid,       // "face identity profile is invalid: {}"
  FaceIdentityInputInvalid,         // "face identity input is invalid: {}"
  FaceIdentityEmbeddingInvalid,     // "face identity embedding is invalid: {}"
  FaceIdentityProfileMismatch,      // "face identity profile does not match the face detection profile"
  FaceClusteringMixedSpaces,        // "face identity clustering cannot mix Spaces"
  DuplicateCapability,              // "more than one Provider produced the same curation capability"
  ProviderOutputContract,           // "curation provider output violates its model profile contract"
  ProviderOutputContractDetail,     // "curation provider output violates its model profile contract: {}"
  PreviewMissing,                   // "curation preview is missing: {}" (a path)
  Provider,                         // "curation provider failed: {}": every model, session, runtime and download failure
  ResourceRequestEmpty,             // "AI resource request must reserve CPU or GPU memory"
  ResourceBudgetExceeded,           // "AI resource request exceeds the configured CPU/GPU budget"
  ResourceCancelled,                // "AI resource acquisition was cancelled"
  InferenceCancelled,               // "ML inference was cancelled"
  CurationJobRequired,              // "curation analysis requires a running analyze-curation job"
  SemanticJobRequired,              // "semantic indexing requires a running analyze-semantic job"
  CurationPolicy,                   // the curation policy error's own message
  Json,                             // the JSON error's own message (with line and column)
};

class MlError {
 public:
  // The general model failure: "curation provider failed: " and the text.
  static MlError message(std::string text) { return MlError(MlErrorKind::Provider, std::move(text)); }
  // An operating-system I/O failure; `text` is what it shows (by default the
  // code's own description).
  static MlError io(std::error_code code, std::string text = {});
  static MlError json(json::JsonError error) { return MlError(MlErrorKind::Json, std::move(error)); }
  static MlError curation_policy(curation::CurationError error) { return MlError(MlErrorKind::CurationPolicy, error); }
  static MlError preview_missing(const std::filesystem::path& path);
  // A kind that carries a detail text (the Semantic*, FaceIdentity*Invalid and
  // ProviderOutputContractDetail kinds, and Provider).
  static MlError with_detail(MlErrorKind kind, std::string detail) { return MlError(kind, std::move(detail)); }
  // A kind with a fixed message and no payload.
  static MlError fixed(MlErrorKind kind) { return MlError(kind, std::monostate{}); }

  MlErrorKind kind() const { return kind_; }
  // The rendered message, exactly as listed on MlErrorKind.
  std::string message() const;

  // The carried text: the detail, the Provider text, the preview path or the
  // I/O text; nullptr for the kinds that carry none.
  const std::string* text() const { return std::get_if<std::string>(&payload_); }
  const json::JsonError* json_error() const { return std::get_if<json::JsonError>(&payload_); }
  const curation::CurationError* curation_error() const { return std::get_if<curation::CurationError>(&payload_); }
  // The I/O kind's code (empty for every other kind).
  std::error_code io_code() const { return io_code_; }

  // Whether this is the general model failure and its text begins with `prefix`.
  bool is_provider_failure_starting_with(std::string_view prefix) const;

 private:
  using Payload = std::variant<std::monostate, std::string, json::JsonError, curation::CurationError>;
  MlError(MlErrorKind kind, Payload payload) : kind_(kind), payload_(std::move(payload)) {}

  MlErrorKind kind_;
  Payload payload_;
  std::error_code io_code_;
};

// The message of an error (the same as error.message()).
inline std::string format_ml_error(const MlError& error) { return error.message(); }

// Built-in model profile identifiers, as 36-character lower-case texts.
inline constexpr std::string_view kBuiltinFaceModelProfileId = "8e63731c-25b2-42cd-9fb9-c623fa540191";
inline constexpr std::string_view kBuiltinVisualEmbeddingProfileId = "85e36577-709f-4be5-9d44-6eb3a36f86bc";

// The face model profile under which face results are found.
platform::Uuid builtin_face_model_profile_id();
// The visual embedding profile of similar-image search and semantic work.
platform::Uuid builtin_visual_embedding_profile_id();

}  // namespace ambrisa::ml

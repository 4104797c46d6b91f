/*
 * Pins the exact words that ML errors show and the accessors that other code can branch on.
 * MlError values are built through their factory functions and rendered both by the message method
 * and by format_ml_error, which must agree. Further tests cover a detail given to a kind that
 * takes none, the prefix test for provider failures and the two built-in profile ids. Changing a
 * text in the library means changing it here too.
 */
#include "ambrisa/ml/error.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using ambrisa::ml::MlError;
using ambrisa::ml::MlErrorKind;

// Pairs a ready-made error with the full text it must render, prefix and detail included.
struct Case {
  MlError error;
  std::string message;
};

TEST(MlErrorMessage, EveryKindRendersItsWords) {
  ambrisa::json::JsonError json_error;
  json_error.message = "path contains invalid UTF-8 characters";
  json_error.line = 3;
  json_error.column = 14;
  // Some rules show only in the expected texts. An io error uses the system's words for its code
  // unless a text is given, which then replaces them. An empty detail still leaves the colon and
  // the space after the prefix. In a preview path, the byte 0xFF, which is not valid UTF-8,
  // becomes the replacement character EF BF BD, so the message stays valid text.
  const std::vector<Case> cases = {
      {MlError::io(std::make_error_code(std::errc::no_such_file_or_directory)), "No such file or directory"},
      {MlError::io(std::make_error_code(std::errc::permission_denied), "disk says no"), "disk says no"},
      {MlError::fixed(MlErrorKind::NoCapabilities), "curation provider produced no capabilities"},
      {MlError::fixed(MlErrorKind::OcrProfileInvalid), "OCR model profile is invalid"},
      {MlError::fixed(MlErrorKind::OcrOutputContract), "OCR provider output violates its model profile contract"},
      {MlError::with_detail(MlErrorKind::SemanticProfileInvalid, "bad dims"),
       "semantic model profile is invalid: bad dims"},
      {MlError::with_detail(MlErrorKind::SemanticQueryInvalid, "empty"), "semantic query is invalid: empty"},
      {MlError::with_detail(MlErrorKind::SemanticEmbeddingInvalid, "not unit"),
       "semantic embedding is invalid: not unit"},
      {MlError::with_detail(MlErrorKind::FaceIdentityProfileInvalid, "x"), "face identity profile is invalid: x"},
      {MlError::with_detail(MlErrorKind::FaceIdentityInputInvalid, "y"), "face identity input is invalid: y"},
      {MlError::with_detail(MlErrorKind::FaceIdentityEmbeddingInvalid, "z"), "face identity embedding is invalid: z"},
      {MlError::fixed(MlErrorKind::FaceIdentityProfileMismatch),
       "face identity profile does not match the face detection profile"},
      {MlError::fixed(MlErrorKind::FaceClusteringMixedSpaces), "face identity clustering cannot mix Spaces"},
      {MlError::fixed(MlErrorKind::DuplicateCapability),
       "more than one Provider produced the same curation capability"},
      {MlError::fixed(MlErrorKind::ProviderOutputContract),
       "curation provider output violates its model profile contract"},
      {MlError::with_detail(MlErrorKind::ProviderOutputContractDetail, ""),
       "curation provider output violates its model profile contract: "},
      {MlError::with_detail(MlErrorKind::ProviderOutputContractDetail, "two faces"),
       "curation provider output violates its model profile contract: two faces"},
      {MlError::preview_missing("/cache/a b.webp"), "curation preview is missing: /cache/a b.webp"},
      {MlError::preview_missing(std::string("/cache/\xff.webp")), "curation preview is missing: /cache/\xEF\xBF\xBD.webp"},
      {MlError::message("RawNIND model: File at `/x` does not exist"),
       "curation provider failed: RawNIND model: File at `/x` does not exist"},
      {MlError::fixed(MlErrorKind::ResourceRequestEmpty), "AI resource request must reserve CPU or GPU memory"},
      {MlError::fixed(MlErrorKind::ResourceBudgetExceeded), "AI resource request exceeds the configured CPU/GPU budget"},
      {MlError::fixed(MlErrorKind::ResourceCancelled), "AI resource acquisition was cancelled"},
      {MlError::fixed(MlErrorKind::InferenceCancelled), "ML inference was cancelled"},
      {MlError::fixed(MlErrorKind::CurationJobRequired), "curation analysis requires a running analyze-curation job"},
      {MlError::fixed(MlErrorKind::SemanticJobRequired), "semantic indexing requires a running analyze-semantic job"},
      {MlError::curation_policy({ambrisa::curation::CurationErrorKind::InvalidPolicy}),
       "the curation policy is invalid"},
      {MlError::json(json_error), "path contains invalid UTF-8 characters at line 3 column 14"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.message(), c.message);
    // The free function must give the same text as the method, so callers may use either.
    EXPECT_EQ(ambrisa::ml::format_ml_error(c.error), c.message);
  }
}

// A kind with a fixed text has no place for a detail, so "extra" is dropped instead of appended.
TEST(MlErrorMessage, FixedKindsIgnoreAStrayDetail) {
  EXPECT_EQ(MlError::with_detail(MlErrorKind::NoCapabilities, "extra").message(),
            "curation provider produced no capabilities");
}

// The prefix is compared with the text as it was passed in, without the "curation provider failed:
// " that message() puts in front. This lets a caller tell which step failed without a separate
// error kind per step.
TEST(MlErrorMessage, ProviderPrefixTellsTheFailingStep) {
  const MlError error = MlError::message("RawNIND inference: out of memory");
  EXPECT_TRUE(error.is_provider_failure_starting_with("RawNIND inference:"));
  // Both texts begin with "RawNIND ", so this case fails only if the whole prefix is compared,
  // colon included.
  EXPECT_FALSE(error.is_provider_failure_starting_with("RawNIND linear inference:"));
  // The detail starts with the right words, but the kind is not Provider, so the answer is no:
  // kind and prefix must both fit.
  EXPECT_FALSE(MlError::with_detail(MlErrorKind::SemanticQueryInvalid, "RawNIND inference: x")
                   .is_provider_failure_starting_with("RawNIND inference:"));
  EXPECT_EQ(error.kind(), MlErrorKind::Provider);
  // text() returns a pointer, so it is checked for null before it is read on the next line.
  ASSERT_NE(error.text(), nullptr);
  EXPECT_EQ(*error.text(), "RawNIND inference: out of memory");
}

// Compares both ids with literal text. They must be the same on each run, unlike the random ids
// used for profiles in other tests, and a changed id fails here.
TEST(MlErrorMessage, BuiltinProfileIdsRoundTrip) {
  EXPECT_EQ(ambrisa::ml::builtin_face_model_profile_id().to_string(), "8e63731c-25b2-42cd-9fb9-c623fa540191");
  EXPECT_EQ(ambrisa::ml::builtin_visual_embedding_profile_id().to_string(), "85e36577-709f-4be5-9d44-6eb3a36f86bc");
}

}  // namespace

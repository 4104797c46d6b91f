#pragma once

// The contract of a semantic-embedding profile and of its vectors: the checks
// a profile passes before an embedder may serve it, and the
// normalisation and checks of every produced vector.

#include <cstddef>
#include <expected>
#include <span>
#include <vector>

#include "ambrisa/ml/error.hpp"
#include "ambrisa/ml/model_profile.hpp"
#include "ambrisa/platform/uuid.hpp"

namespace ambrisa::ml {

inline constexpr std::size_t kMaxSemanticDimensions = 4096;

// A profile that passed validate_semantic_manifest, with its dimension count.
struct SemanticProfile {
  ModelProfileDescriptor descriptor;
  std::size_t dimensions = 0;
};

// Capability "semantic_embedding", a non-blank version, and a manifest with
// dimensions 1..4096, elementType "float32", normalization "l2", distance
// "cosine", textImageAligned true, non-blank provider and architecture, and
// SHA-256 digests modelSha256 and tokenizerSha256. Failures are
// "semantic model profile is invalid: {}".
std::expected<SemanticProfile, MlError> validate_semantic_manifest(ModelProfileDescriptor profile);

// The vector divided by its L2 norm (summed in double), then checked by
// validate_embedding. Failures are "semantic embedding is invalid: {}".
std::expected<std::vector<float>, MlError> normalize_embedding(const SemanticProfile& profile,
                                                               std::span<const float> values);

// The profile's dimension count, finite values, and an L2 norm within 0.0005 of 1.
std::expected<void, MlError> validate_embedding(const SemanticProfile& profile, std::span<const float> values);

}  // namespace ambrisa::ml

#pragma once

// Identity clustering of one space's faces into suggested people (the Tev
// policy): a similarity graph keeping each face's best neighbours, label
// propagation over it, then per group a clean-up that keeps faces with strong
// support from several other photos and at most one face per zevir.
//
// The pair work is split across threads; the result is the same for every
// thread count.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ambrisa/ml/error.hpp"
#include "ambrisa/ml/face_identity.hpp"
#include "ambrisa/platform/uuid.hpp"

namespace ambrisa::ml {

// The five values of the clustering policy. The defaults are what the
// people-suggestion rebuild passes when neither environment setting is set.
struct FaceTevPolicy {
  float similarity = 0.58F;         // least dot product for a graph edge: finite, 0..1
  float core_similarity = 0.7F;     // strong support: finite, similarity..1
  float border_similarity = 0.58F;  // support of a border face: finite, 0..similarity
  std::uint32_t max_neighbours = 80;  // neighbours kept per face: 1..256
  std::uint32_t min_photos = 3;       // least distinct photos among a group's core faces: >= 1
};

inline constexpr std::string_view kFaceTevSimilarityVariable = "AMBRISA_FACE_TEV_SIMILARITY";
inline constexpr std::string_view kFaceTevBorderSimilarityVariable = "AMBRISA_FACE_TEV_BORDER_SIMILARITY";
inline constexpr std::string_view kFaceTevPolicyRangeMessage =
    "Tev face clustering policy is outside its supported range";

// Reads one similarity setting: its text, or "0.58" when it is unset or not
// valid UTF-8 (an empty value counts as set), parsed as a 32-bit float without
// trimming. A text that does not parse gives "<NAME> is invalid: <why>".
[[nodiscard]] std::expected<float, std::string> read_face_tev_setting(std::string_view variable);

// The policy of the people-suggestion rebuild: the similarity from
// AMBRISA_FACE_TEV_SIMILARITY, then (only when that parsed) the border
// similarity from AMBRISA_FACE_TEV_BORDER_SIMILARITY, with 0.7, 80 and 3.
// Only parse failures are reported here; the range is checked by the
// clustering itself.
[[nodiscard]] std::expected<FaceTevPolicy, std::string> face_tev_policy_from_environment();

// Whether every policy value lies in its range.
[[nodiscard]] bool face_tev_policy_in_range(const FaceTevPolicy& policy);

struct FaceIdentityCluster {
  std::vector<std::string> face_instance_ids;  // sorted ascending by bytes
  platform::Uuid space_id;
  platform::Uuid identity_profile_id;
};

struct FaceIdentityClusters {
  std::vector<FaceIdentityCluster> clusters;  // sorted by member lists
  std::vector<std::string> unassigned;        // sorted ascending by bytes
  std::uint64_t compared_pairs = 0;           // n * (n - 1) / 2
};

struct FaceClusteringOptions {
  // Threads for the pair work and the group checks; 0 = one per hardware
  // thread. The result does not depend on it.
  unsigned threads = 0;
};

// Groups `records` (all of one space, every one of `identity_profile_id`, the
// identity engine's profile) into clusters. A face instance id's text before
// the first ':' (all of it when there is none) names the zevir of the face;
// faces of one zevir are never linked. Errors, in this order: the policy out
// of range ("face identity input is invalid: Tev face clustering policy is
// outside its supported range"); the first record (in input order) that
// fails the identity record check, with that check's error; records of more
// than one space (the mixed-spaces kind); a repeated face instance id ("face
// identity input is invalid: face identity input contains a duplicate face
// instance id"). The result does not depend on the order of `records`.
[[nodiscard]] std::expected<FaceIdentityClusters, MlError> cluster_face_identities(
    std::span<const FaceIdentityEmbedding> records, const platform::Uuid& identity_profile_id,
    const FaceTevPolicy& policy, const FaceClusteringOptions& options = {});

// The same with the identity engine whose profile the records must carry.
[[nodiscard]] std::expected<FaceIdentityClusters, MlError> cluster_face_identities(
    std::span<const FaceIdentityEmbedding> records, const FaceIdentityEngine& engine, const FaceTevPolicy& policy,
    const FaceClusteringOptions& options = {});

}  // namespace ambrisa::ml

/*
 * Adapts the face clustering of the ml library to the FaceIdentityGrouping interface of the
 * database catalog. Catalog profiles, inputs and policies are copied into the ml types, the ml
 * call does the work, and its errors come back as plain message strings. The adapter has no data
 * members, so calls share nothing through it.
 */
#include "ambrisa/tessit/face_identity_grouping.hpp"

#include <nlohmann/json.hpp>

#include "ambrisa/ml/face_identity_clustering.hpp"
#include "ambrisa/ml/face_profiles.hpp"
#include "ambrisa/ml/model_profile.hpp"

namespace ambrisa::tessit {
namespace {

namespace catalog = ambrisa::db::catalog;

class ModelFaceIdentityGrouping final : public catalog::FaceIdentityGrouping {
 public:
  // Checks the profile's manifest against its face profile. cluster does not repeat this check, so
  // a caller that depends on a valid manifest has to call this one itself.
  std::expected<void, std::string> check_profile(const catalog::FaceIdentityProfile& profile) const override {
    auto manifest = nlohmann::json::parse(profile.manifest.text, nullptr, false);
    // A manifest that is not valid JSON becomes a JSON null, so the validator judges it like any
    // other value and no discarded value gets into the descriptor.
    if (manifest.is_discarded()) manifest = nlohmann::json();
    const ambrisa::ml::ModelProfileDescriptor descriptor{.model_profile_id = profile.identity_profile_id,
                                                         .capability = profile.capability,
                                                         .profile_version = profile.profile_version,
                                                         .manifest = std::move(manifest)};
    auto validated = ambrisa::ml::validate_face_identity_manifest(descriptor, profile.face_profile_id);
    if (!validated) return std::unexpected(validated.error().message());
    return {};
  }

  // Returns one list of face instance ids per cluster, in the order the ml library gave the
  // clusters. An input's position is not reported, so callers must match faces by id.
  std::expected<std::vector<std::vector<std::string>>, std::string> cluster(
      const catalog::FaceIdentityProfile& profile, const std::vector<catalog::FaceClusteringInput>& inputs,
      const catalog::FaceClusteringPolicy& policy) const override {
    std::vector<ambrisa::ml::FaceIdentityEmbedding> records;
    records.reserve(inputs.size());
    for (const auto& input : inputs) {
      records.push_back({.face_instance_id = input.face_instance_id,
                         .source_blob_hash = input.source_blob_hash,
                         .aligned_input_sha256 = input.aligned_input_sha256,
                         .embedding = input.vector,
                         .space_id = input.space_id,
                         .identity_profile_id = input.identity_profile_id});
    }
    // The two policies use different names for the same slots: similarity_ceiling fills
    // core_similarity and minimum_cluster_size fills min_photos. Check both sides when changing a
    // threshold.
    const ambrisa::ml::FaceTevPolicy tev{.similarity = policy.similarity_threshold,
                                         .core_similarity = policy.similarity_ceiling,
                                         .border_similarity = policy.border_similarity,
                                         .max_neighbours = policy.neighbour_limit,
                                         .min_photos = policy.minimum_cluster_size};
    auto clusters = ambrisa::ml::cluster_face_identities(records, profile.identity_profile_id, tev);
    if (!clusters) return std::unexpected(clusters.error().message());
    std::vector<std::vector<std::string>> out;
    out.reserve(clusters->clusters.size());
    for (auto& cluster : clusters->clusters) out.push_back(std::move(cluster.face_instance_ids));
    return out;
  }
};

}  // namespace

std::shared_ptr<const catalog::FaceIdentityGrouping> make_face_identity_grouping() {
  return std::make_shared<const ModelFaceIdentityGrouping>();
}

}  // namespace ambrisa::tessit

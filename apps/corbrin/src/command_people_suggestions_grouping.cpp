/*
 * Adapts the model layer's manifest check to the grouping interface of the catalog. check_profile
 * rebuilds a model descriptor from the stored profile and has it validated against the profile's
 * face_profile_id, while cluster answers with an error whatever its input. The class holds no
 * state, so one instance can be shared.
 */
#include "command_people_suggestions_grouping.hpp"

#include <nlohmann/json.hpp>

#include "ambrisa/ml/face_profiles.hpp"
#include "ambrisa/ml/model_profile.hpp"

namespace corbrin {
namespace {

namespace catalog = ambrisa::db::catalog;

class ModelFaceIdentityGrouping final : public catalog::FaceIdentityGrouping {
 public:
  std::expected<void, std::string> check_profile(const catalog::FaceIdentityProfile& profile) const override {
    // The false argument turns off parse exceptions; bad text yields a discarded value instead.
    auto manifest = nlohmann::json::parse(profile.manifest.text, nullptr, false);
    // Unparsable text becomes JSON null, so the validator judges it like any other manifest and
    // its message is the one returned.
    if (manifest.is_discarded()) manifest = nlohmann::json();
    const ambrisa::ml::ModelProfileDescriptor descriptor{.model_profile_id = profile.identity_profile_id,
                                                         .capability = profile.capability,
                                                         .profile_version = profile.profile_version,
                                                         .manifest = std::move(manifest)};
    auto validated = ambrisa::ml::validate_face_identity_manifest(descriptor, profile.face_profile_id);
    if (!validated) return std::unexpected(validated.error().message());
    return {};
  }

  std::expected<std::vector<std::vector<std::string>>, std::string> cluster(
      const catalog::FaceIdentityProfile&, const std::vector<catalog::FaceClusteringInput>&,
      const catalog::FaceClusteringPolicy&) const override {
    return std::unexpected(std::string("face identity clustering is not available in this build"));
  }
};

}  // namespace

std::shared_ptr<const catalog::FaceIdentityGrouping> make_face_identity_grouping() {
  return std::make_shared<const ModelFaceIdentityGrouping>();
}

}  // namespace corbrin

#pragma once

// The composite curation provider and the bring-up of the local curation
// services: the visual-embedding (SigLIP2 image tower), face and zevir
// quality providers that the runtime root's files allow, joined into one
// provider that answers analyze_curation_asset work.
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ambrisa/ml/curation_provider.hpp"
#include "ambrisa/ml/face_profiles.hpp"
#include "ambrisa/ml/semantic_siglip2.hpp"

namespace ambrisa::ml {

// Members in order; each answers for its own profiles.
class CompositeCurationProvider final : public CurationProvider {
 public:
  CompositeCurationProvider(std::vector<std::shared_ptr<CurationProvider>> members, std::string version);

  std::string name() const override { return "composite-curation"; }
  std::string version() const override { return version_; }
  // The members' profiles, member after member.
  std::vector<ModelProfileDescriptor> profiles() const override;
  // Every profile requested.
  std::expected<CurationSignalBundle, MlError> analyze(const CurationAnalysisRequest& request) override;
  // Each member serving one of the requested profiles adds its parts (a part
  // two members give is refused); then the faces are renumbered and the
  // bundle validated.
  std::expected<CurationSignalBundle, MlError> analyze_profiles(
      const CurationAnalysisRequest& request, std::span<const platform::Uuid> requested_profiles) override;
  std::expected<std::optional<std::vector<FaceLandmarks>>, MlError> face_landmarks_in_file(
      const std::filesystem::path& path) override;
  void release() override;

  const std::vector<std::shared_ptr<CurationProvider>>& members() const { return members_; }

 private:
  std::vector<std::shared_ptr<CurationProvider>> members_;
  std::string version_;
};

// "curation provider produced no capabilities" for no members; the version
// is each member's name, ':' and version, joined with '+'.
std::expected<std::shared_ptr<CompositeCurationProvider>, MlError> compose_curation_providers(
    std::vector<std::shared_ptr<CurationProvider>> members);

// The four built-in curation profile ids.
struct CurationProfileIds {
  platform::Uuid visual_embedding = *platform::Uuid::parse("d2e6dfb5-2c73-4d1c-a8de-4f9e8a5c6b72");
  platform::Uuid zevir_quality = *platform::Uuid::parse("13000ff7-e66b-441f-ab49-b66375df7ebe");
  platform::Uuid face_curation = *platform::Uuid::parse("8e63731c-25b2-42cd-9fb9-c623fa540191");
  platform::Uuid face_identity_embedding = *platform::Uuid::parse("e844e780-8079-46b1-999d-2e3a27078a50");
};

// What the bring-up reads; pins default to the shipped packs'.
struct LocalAiServiceInputs {
  std::filesystem::path runtime_root;
  std::filesystem::path vips_program;  // the libvips program of the runtime folder
  CurationProfileIds ids;
  Siglip2PinnedDigests siglip2_pins = siglip2_pinned_digests();
  FaceModelPins face_pins = buffalo_model_pins();
};

// Nothing when neither the SigLIP2 files nor the face weights are there;
// else the composite of visual embedding (all four SigLIP2 files), face (both
// weights) and zevir quality, or the first failure's text ("face runtime
// model directory is missing", "InsightFace requires both SCRFD-10G and
// ResNet50 weights", "failed to read SigLIP2 receipt: {}", "invalid SigLIP2
// receipt JSON: {}", the providers' own texts). A failure keeps nothing.
std::expected<std::shared_ptr<CompositeCurationProvider>, std::string> start_local_ai_services(
    const LocalAiServiceInputs& inputs);

}  // namespace ambrisa::ml

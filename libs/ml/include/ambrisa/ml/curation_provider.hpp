#pragma once

// The curation provider interface: every service that contributes a part of
// an asset's curation analysis (the SigLIP2 image tower, the face provider,
// and later the quality measurement) answers through it, shared by reference
// counting between the tasks that run analysis jobs. Analysis blocks: callers
// run it on their blocking pool. Implementations are safe to call from
// several threads at once.

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "ambrisa/ml/curation_signal_bundle.hpp"
#include "ambrisa/ml/error.hpp"
#include "ambrisa/ml/face_analysis.hpp"
#include "ambrisa/ml/model_profile.hpp"
#include "ambrisa/ml/semantic_siglip2.hpp"
#include "ambrisa/platform/uuid.hpp"

namespace ambrisa::ml {

class CurationProvider {
 public:
  virtual ~CurationProvider() = default;

  // A fixed name, part of the analysis job's de-duplication key.
  [[nodiscard]] virtual std::string name() const = 0;
  // The build of the provider's profiles, part of the job's profile revision.
  [[nodiscard]] virtual std::string version() const = 0;
  // The model profiles it serves, in its own order.
  [[nodiscard]] virtual std::vector<ModelProfileDescriptor> profiles() const = 0;

  // Analyses one asset's preview into this provider's parts of the bundle;
  // every other part stays empty.
  [[nodiscard]] virtual std::expected<CurationSignalBundle, MlError> analyze(const CurationAnalysisRequest& request) = 0;
  // Analysis for a set of requested profile ids; by default the whole analysis.
  [[nodiscard]] virtual std::expected<CurationSignalBundle, MlError> analyze_profiles(
      const CurationAnalysisRequest& request, std::span<const platform::Uuid> requested_profiles) {
    (void)requested_profiles;
    return analyze(request);
  }
  // The face meshes of a picture file, for the providers that find faces;
  // by default none.
  [[nodiscard]] virtual std::expected<std::optional<std::vector<FaceLandmarks>>, MlError> face_landmarks_in_file(
      const std::filesystem::path& path) {
    (void)path;
    return std::optional<std::vector<FaceLandmarks>>{};
  }
  // Frees what the provider has loaded; the next use loads it again.
  virtual void release() = 0;
};

// The face provider seen through the interface: name, version (its face
// profile's version), profiles, analysis, landmarks and release forwarded.
[[nodiscard]] std::shared_ptr<CurationProvider> as_curation_provider(std::shared_ptr<FaceCurationProvider> face);

inline constexpr std::string_view kImageTowerProviderName = "siglip2-image-embedder";

// The SigLIP2 image tower as the visual-embedding provider: it shares the
// semantic embedder (its image session and lock) and reports its vectors
// under its own visual_embedding profile.
class Siglip2ImageEmbedder final : public CurationProvider {
 public:
  Siglip2ImageEmbedder(std::shared_ptr<Siglip2Embedder> embedder, ModelProfileDescriptor profile);

  std::string name() const override { return std::string(kImageTowerProviderName); }
  std::string version() const override { return profile_.profile_version; }
  std::vector<ModelProfileDescriptor> profiles() const override { return {profile_}; }
  // Reads the preview's bytes and embeds them; the bundle's visualEmbedding
  // carries the profile, the vector and the evidence {provider, dimensions,
  // source}.
  std::expected<CurationSignalBundle, MlError> analyze(const CurationAnalysisRequest& request) override;
  // Releases the shared embedder's sessions.
  void release() override;

 private:
  std::shared_ptr<Siglip2Embedder> embedder_;
  ModelProfileDescriptor profile_;
};

// Accepts the profile only with capability "visual_embedding", a version
// that is not blank and manifest dimensions the unsigned integer 768; else
// "curation provider output violates its model profile contract".
[[nodiscard]] std::expected<std::shared_ptr<Siglip2ImageEmbedder>, MlError> open_shared_image_tower(
    std::shared_ptr<Siglip2Embedder> embedder, ModelProfileDescriptor profile);

// The visual-embedding profile derived from the SigLIP2 receipt's profile:
// same manifest, the given id, capability "visual_embedding" and "-visual-r1"
// appended to the version.
[[nodiscard]] ModelProfileDescriptor visual_embedding_profile(const ModelProfileDescriptor& receipt_profile,
                                                              const platform::Uuid& visual_profile_id);

}  // namespace ambrisa::ml

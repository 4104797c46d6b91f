#include "ambrisa/ml/semantic_analysis_jobs.hpp"

#include "ambrisa/db/catalog/model_profiles.hpp"
#include "ambrisa/db/enqueue.hpp"
#include "ambrisa/json/error.hpp"

#include <glib.h>

namespace ambrisa::ml {

std::string analysis_input_tier(const std::filesystem::path& preview_path) {
  std::string name = preview_path.filename().string();
  if (name.empty() || g_utf8_validate_len(name.data(), name.size(), nullptr) == 0) return "custom";
  for (char& c : name) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (name == "grid.jpg" || name == "grid.webp") return "grid";
  if (name == "preview.jpg" || name == "preview.webp") return "preview";
  return "custom";
}

std::string curation_profile_revision(std::string_view provider_version, const nlohmann::json& analysis_profiles,
                                      bool repair_missing_results) {
  std::string out(provider_version);
  out += ':';
  out += analysis_profiles.dump();
  if (repair_missing_results) out += ":missing-result-repair-v1";
  return out;
}

std::expected<SemanticJobRequest, MlError> build_analysis_job_payload(const SemanticEncoder& encoder,
                                                                      const AnalysisJobInput& input,
                                                                      std::string_view queue_class) {
  const std::string preview = input.preview_path.string();
  if (g_utf8_validate_len(preview.data(), preview.size(), nullptr) == 0) {
    json::JsonError error;
    error.message = "path contains invalid UTF-8 characters";
    return std::unexpected(MlError::json(std::move(error)));
  }
  const ModelProfileDescriptor& profile = encoder.profile().descriptor;
  nlohmann::json payload = nlohmann::json::object();
  payload["assetId"] = input.asset_id.to_string();
  payload["sourceBlob"] = input.source_blob;
  payload["previewPath"] = preview;
  payload["analysisProfiles"] = nlohmann::json::array({profile.model_profile_id.to_string()});
  payload["profileRevision"] = profile.profile_version;
  payload["sourceRevision"] = input.source_blob;
  payload["queueClass"] = std::string(queue_class);
  std::string key = "asset:" + input.asset_id.to_string() + ":blob:" + input.source_blob +
                    ":provider:" + encoder.name() + ":profile:" + profile.profile_version;
  return SemanticJobRequest{std::move(key), std::move(payload)};
}

std::expected<platform::Uuid, db::DbError> ensure_analysis_model_profiles(const db::Pool& pool,
                                                                          const platform::Uuid& space_id,
                                                                          const ModelProfileDescriptor& profile) {
  return db::catalog::ensure_model_profile(pool, profile.model_profile_id, space_id, profile.capability,
                                           profile.profile_version, db::Json{profile.manifest.dump()});
}

std::expected<platform::Uuid, MlError> enqueue_semantic_analysis(const db::Pool& pool, const SemanticEncoder& encoder,
                                                                 const AnalysisJobInput& input,
                                                                 std::string_view queue_class) {
  if (auto registered = ensure_analysis_model_profiles(pool, input.space_id, encoder.profile().descriptor);
      !registered) {
    return std::unexpected(MlError::catalog(registered.error()));
  }
  auto request = build_analysis_job_payload(encoder, input, queue_class);
  if (!request) return std::unexpected(request.error());
  auto job = db::enqueue_job(pool, input.space_id, db::JobKind::AnalyzeSemanticAsset, request->deduplication_key,
                             db::Json{request->payload.dump()});
  if (!job) return std::unexpected(MlError::catalog(job.error()));
  return *job;
}

}  // namespace ambrisa::ml

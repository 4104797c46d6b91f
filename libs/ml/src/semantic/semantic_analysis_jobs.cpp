/*
 * Builds the requests for analysis, pet and curation jobs, each a text key plus a JSON payload.
 * The key names the asset, its blob and the profile or provider details that set one job apart
 * from another; the queue class goes only into the payload. Preview paths are checked for valid
 * UTF-8 before they enter the JSON, because serialising invalid text throws. Nothing is queued
 * here: the caller gets the finished request or an error.
 */
#include "ambrisa/ml/semantic_analysis_jobs.hpp"
#include "ambrisa/platform/utf8.hpp"

#include "ambrisa/json/error.hpp"
#include "ambrisa/ml/curation_provider.hpp"

#include <algorithm>
#include <system_error>


namespace ambrisa::ml {

namespace {

MlError invalid_path_text() {
  json::JsonError error;
  error.message = "path contains invalid UTF-8 characters";
  return MlError::json(std::move(error));
}

}  // namespace

// Judges by file name alone, ignoring the folder and ASCII case: "Grid.JPG" is grid, while
// "grid.png" is custom. An empty or badly encoded name is custom as well, not an error.
std::string analysis_input_tier(const std::filesystem::path& preview_path) {
  std::string name = preview_path.filename().string();
  if (name.empty() || !platform::is_valid_utf8(name)) return "custom";
  // Changes only ASCII letters, so the bytes of multi-byte characters stay intact whatever the
  // locale.
  for (char& c : name) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (name == "grid.jpg" || name == "grid.webp") return "grid";
  if (name == "preview.jpg" || name == "preview.webp") return "preview";
  return "custom";
}

// The profile list goes in as compact JSON, so its order counts. Version "v2" with profiles a and
// b gives v2:["a","b"], and a repair run adds its suffix to get a revision of its own.
std::string curation_profile_revision(std::string_view provider_version, const nlohmann::json& analysis_profiles,
                                      bool repair_missing_results) {
  std::string out(provider_version);
  out += ':';
  out += analysis_profiles.dump();
  if (repair_missing_results) out += ":missing-result-repair-v1";
  return out;
}

// The preview path is not part of the key, so two previews of the same blob give the same key
// under one provider and profile version.
std::expected<SemanticJobRequest, MlError> build_analysis_job_payload(const SemanticEncoder& encoder,
                                                                      const AnalysisJobInput& input,
                                                                      std::string_view queue_class) {
  const std::string preview = input.preview_path.string();
  if (!platform::is_valid_utf8(preview)) return std::unexpected(invalid_path_text());
  const ModelProfileDescriptor& profile = encoder.profile().descriptor;
  nlohmann::json payload = nlohmann::json::object();
  payload["assetId"] = input.asset_id.to_string();
  payload["sourceBlob"] = input.source_blob;
  payload["previewPath"] = preview;
  // The explicit array call guarantees a list even for one id; a bare brace list with a single
  // element can be taken as the plain string.
  payload["analysisProfiles"] = nlohmann::json::array({profile.model_profile_id.to_string()});
  payload["profileRevision"] = profile.profile_version;
  payload["sourceRevision"] = input.source_blob;
  payload["queueClass"] = std::string(queue_class);
  std::string key = "asset:" + input.asset_id.to_string() + ":blob:" + input.source_blob +
                    ":provider:" + encoder.name() + ":profile:" + profile.profile_version;
  return SemanticJobRequest{std::move(key), std::move(payload)};
}

std::expected<SemanticJobRequest, MlError> build_pet_job_request(const ModelProfileDescriptor& detector,
                                                                 const ModelProfileDescriptor& identity,
                                                                 const AnalysisJobInput& input,
                                                                 std::string_view queue_class) {
  const std::string preview = input.preview_path.string();
  if (!platform::is_valid_utf8(preview)) return std::unexpected(invalid_path_text());
  nlohmann::json payload = nlohmann::json::object();
  payload["assetId"] = input.asset_id.to_string();
  payload["sourceBlob"] = input.source_blob;
  payload["previewPath"] = preview;
  // Two plain strings in braces form a JSON array, detector first.
  payload["analysisProfiles"] = {detector.model_profile_id.to_string(), identity.model_profile_id.to_string()};
  payload["sourceRevision"] = input.source_blob;
  // Both the revision and the key carry the detector's version. The identity profile appears only
  // by its id in the list above.
  payload["profileRevision"] = detector.profile_version;
  payload["queueClass"] = std::string(queue_class);
  std::string key = "asset:" + input.asset_id.to_string() + ":blob:" + input.source_blob + ":pet-profile:" +
                    detector.profile_version;
  return SemanticJobRequest{std::move(key), std::move(payload)};
}

// Refuses a job that could not run: the preview must exist as a regular file, and the provider
// must serve every requested profile. The force and repair flags reach the payload but not the
// key, so a forced request has the same key as a plain one.
std::expected<CurationJobRequest, MlError> build_curation_job_request(const CurationProvider& provider,
                                                                      const AnalysisJobInput& input,
                                                                      const std::vector<platform::Uuid>& requested_profiles,
                                                                      std::string_view queue_class, bool force,
                                                                      bool repair_missing_results) {
  std::error_code ec;
  // The error code overload does not throw, so a failed lookup is reported as a missing preview.
  if (!std::filesystem::is_regular_file(input.preview_path, ec)) {
    return std::unexpected(MlError::preview_missing(input.preview_path));
  }
  if (requested_profiles.empty()) return std::unexpected(MlError::fixed(MlErrorKind::NoCapabilities));
  const std::vector<ModelProfileDescriptor> served = provider.profiles();
  // One unknown id fails the whole request; the list is not trimmed to what the provider serves.
  for (const platform::Uuid& id : requested_profiles) {
    const bool known = std::any_of(served.begin(), served.end(),
                                   [&](const ModelProfileDescriptor& p) { return p.model_profile_id == id; });
    if (!known) return std::unexpected(MlError::fixed(MlErrorKind::NoCapabilities));
  }
  const std::string preview = input.preview_path.string();
  if (!platform::is_valid_utf8(preview)) return std::unexpected(invalid_path_text());

  // Both forms keep the caller's order and any duplicates, so the same profiles in another order
  // give a different key.
  nlohmann::json ids = nlohmann::json::array();
  std::string joined;
  for (const platform::Uuid& id : requested_profiles) {
    ids.push_back(id.to_string());
    if (!joined.empty()) joined += ',';
    joined += id.to_string();
  }
  const std::string tier = analysis_input_tier(input.preview_path);
  nlohmann::json payload = nlohmann::json::object();
  payload["assetId"] = input.asset_id.to_string();
  payload["sourceBlob"] = input.source_blob;
  payload["previewPath"] = preview;
  payload["requestedProfiles"] = ids;
  payload["force"] = force;
  payload["analysisProfiles"] = ids;
  // Reads the list back from the payload, so analysisProfiles must be set by now. Indexing an
  // absent key would insert null and end the revision in ":null".
  payload["profileRevision"] = curation_profile_revision(provider.version(), payload["analysisProfiles"],
                                                         repair_missing_results);
  payload["repairMissingResults"] = repair_missing_results;
  payload["sourceRevision"] = input.source_blob;
  payload["queueClass"] = std::string(queue_class);
  payload["analysisInputTier"] = tier;
  // With the tier in the key, the grid and preview pictures of one blob count as separate jobs.
  std::string key = "asset:" + input.asset_id.to_string() + ":blob:" + input.source_blob +
                    ":provider:" + provider.name() + ":input:" + tier + ":profiles:" + joined;
  return CurationJobRequest{std::move(key), std::move(payload)};
}

}  // namespace ambrisa::ml

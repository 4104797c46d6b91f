/*
 * Queues and runs pet analysis jobs, and holds the budgeted request for larger previews that the
 * curation and face-repair code also use. A job's preview is checked against the thumbnail root,
 * analyzed on a separate thread and turned into detection writes stored for the asset. Detections
 * that are too small then lead to an escalation request, and the job is finished last under its
 * lease. Cancellation is checked once, after the models have run and before the results are
 * stored.
 */
#include "ambrisa/tessit/branches/pet_branch.hpp"
#include "ambrisa/tessit/analysis_previews.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <future>

#include <nlohmann/json.hpp>

#include "ambrisa/db/catalog/originals.hpp"
#include "ambrisa/db/catalog/pet_analysis.hpp"
#include "ambrisa/db/catalog/thumbnail_jobs.hpp"
#include "ambrisa/db/enqueue.hpp"
#include "ambrisa/json/json.hpp"
#include "ambrisa/library/thumbnails.hpp"
#include "ambrisa/ml/semantic_analysis_jobs.hpp"
#include "ambrisa/tessit/analysis_enqueue.hpp"
#include "ambrisa/tessit/branches/preview_files.hpp"

namespace ambrisa::tessit {
namespace {

namespace fs = std::filesystem;

constexpr float kPetMinConfidence = 0.3F;

// The payload of an analyze_pet_asset job; other keys are the queue's.
struct PetJobPayload {
  platform::Uuid asset_id;
  std::string source_blob;
  std::string preview_path;
};
const auto& describe(json::Tag<PetJobPayload>) {
  static const auto d = json::record<PetJobPayload>(
      "PetJobPayload", json::lenient, json::field("assetId", &PetJobPayload::asset_id),
      json::field("sourceBlob", &PetJobPayload::source_blob), json::field("previewPath", &PetJobPayload::preview_path));
  return d;
}

std::string dispatch(std::string_view text) { return "worker dispatch failed: " + std::string(text); }

std::expected<void, std::string> register_profile(const db::Pool& pool, const platform::Uuid& space_id,
                                                  const ml::ModelProfileDescriptor& profile) {
  auto registered = ensure_analysis_model_profiles(pool, space_id, profile);
  if (!registered) return std::unexpected(registered.error().message());
  return {};
}

}  // namespace

PetRuntime::PetRuntime(std::shared_ptr<const ml::PetAnalyzer> analyzer) : analyzer_(std::move(analyzer)) {}

std::expected<ml::PetAnalysisResult, ml::MlError> PetRuntime::analyze_pet_image(const fs::path& path,
                                                                                float min_confidence) const {
  return analyzer_->analyze_pet_image(path, min_confidence);
}

std::expected<std::shared_ptr<PetRuntime>, std::string> start_pet_job_runtime(const fs::path& runtime_root,
                                                                              const ml::PetModelPins& pins) {
  auto runtime = ml::start_pet_runtime(runtime_root, pins);
  if (!runtime) return std::unexpected(runtime.error());
  // No runtime and no error is passed on as a null pointer, kept apart from a failed start.
  if (!*runtime) return std::shared_ptr<PetRuntime>();
  return std::make_shared<PetRuntime>(std::make_shared<const ml::PetAnalyzer>(**runtime));
}

std::expected<void, std::string> enqueue_pet_analysis(const db::Pool& pool, const platform::Uuid& space_id,
                                                      const PetRuntime& runtime, const platform::Uuid& asset_id,
                                                      std::string_view blob_hash, const fs::path& preview,
                                                      std::string_view queue_class) {
  const auto& detector = runtime.detector_profile();
  const auto& identity = runtime.identity_profile();
  // Both profiles are registered before the request is built, and a failure of either ends the
  // call with no job queued.
  if (auto done = register_profile(pool, space_id, detector); !done) return done;
  if (auto done = register_profile(pool, space_id, identity); !done) return done;
  const ml::AnalysisJobInput input{std::string(blob_hash), preview, asset_id, space_id};
  auto request = ml::build_pet_job_request(detector, identity, input, queue_class);
  if (!request) return std::unexpected(request.error().message());
  auto queued = db::enqueue_job(pool, space_id, db::JobKind::AnalyzePetAsset, request->deduplication_key,
                                db::Json{request->payload.dump()});
  if (!queued) return std::unexpected(queued.error().message());
  return {};
}

// One small detection is enough. The shorter side times 500 is held against 72: bounds 0.3 wide
// and 0.1 high give 150 and 50, so a closer look is needed. An empty list needs none.
bool pet_detection_needs_closer_look(const std::vector<ml::PetDetection>& detections) {
  for (const auto& d : detections) {
    const float width = std::max(d.right - d.left, 0.0F) * 500.0F;
    const float height = std::max(d.bottom - d.top, 0.0F) * 500.0F;
    // std::min returns its first argument when the comparison involves NaN: a NaN width stays in m
    // and asks for nothing, while with a NaN height the width decides.
    float m = std::min(width, height);
    if (std::isnan(m)) m = width;
    if (m < 72.0F) return true;  // false for NaN
  }
  return false;
}

// Requests the preview of an asset if its space still has budget for one. A missing asset and a
// used-up budget both return success, so callers cannot take success as a promise of a thumbnail.
std::expected<void, library::LibraryError> request_analysis_escalation(const library::LibraryContext& context,
                                                                       const platform::Uuid& asset_id) {
  const db::Pool* catalog = context.catalog();
  if (catalog == nullptr) return std::unexpected(library::LibraryError::catalog("the library context has no catalog"));
  const db::Pool& pool = *catalog;
  auto asset = db::catalog::fetch_asset_original(pool, asset_id);
  if (!asset) return std::unexpected(library::LibraryError::catalog(asset.error().message()));
  if (!*asset) return {};
  auto budget = analysis_preview_budget(pool, (*asset)->space_id);
  if (!budget) return std::unexpected(library::LibraryError::catalog(budget.error()));
  auto escalated = db::catalog::count_escalated_previews(pool, (*asset)->space_id);
  if (!escalated) return std::unexpected(library::LibraryError::catalog(escalated.error().message()));
  // With a budget of 3, three escalated previews already stop a new request. A negative count is
  // taken as room left.
  if (*escalated >= 0 && static_cast<std::uint64_t>(*escalated) >= *budget) return {};
  return library::request_thumbnail(context, asset_id, "preview", false, true);
}

// Stores detections before it finishes the job, so a failure in between leaves stored results with
// a job that is not completed here.
std::expected<void, std::string> analyze_pet_preview(const PetRuntime& runtime, const db::Job& job,
                                                     const db::Pool& pool, const library::LibraryContext& library,
                                                     const fs::path& thumbnail_root,
                                                     const platform::CancellationToken& signal) {
  if (job.kind != db::JobKind::AnalyzePetAsset || job.state != db::JobState::Running) {
    return std::unexpected(dispatch("pet job has wrong state"));
  }
  auto payload = json::read_text<PetJobPayload>(job.payload.text);
  if (!payload) return std::unexpected(payload.error().text());
  const fs::path preview = payload->preview_path;
  // The path comes from the job payload, so it must pass as a cache file under the thumbnail root
  // before the models open it.
  if (!is_thumbnail_cache_file(preview, thumbnail_root)) {
    return std::unexpected(dispatch(ml::MlError::preview_missing(preview).message()));
  }

  // The models run on a thread of their own; the lane waits for it.
  auto task = std::async(std::launch::async,
                         [&runtime, preview] { return runtime.analyze_pet_image(preview, kPetMinConfidence); });
  // The task above captures the runtime by reference, which holds because this function waits for
  // the task before it returns.
  std::expected<ml::PetAnalysisResult, ml::MlError> result = std::unexpected(ml::MlError::message(""));
  try {
    result = task.get();
  } catch (const std::exception& error) {
    return std::unexpected(dispatch(std::string("pet analysis task failed: ") + error.what()));
  }
  if (!result) return std::unexpected(dispatch(result.error().message()));
  // Last point at which a cancellation keeps the detections out of the catalog.
  if (signal.is_cancelled()) return std::unexpected(dispatch("pet job was canceled before publishing results"));

  const auto writes = db::catalog::pet_detection_writes(
      result->detections, [](const ml::PetDetection& d) { return ml::pet_species_text(d.species); });
  // The profile ids come from the result, so the stored analysis names the models that the
  // analyzer reports.
  auto stored = db::catalog::store_pet_analysis(pool, job.space_id, payload->asset_id, payload->source_blob,
                                                result->detector_profile.model_profile_id,
                                                result->identity_profile.model_profile_id, writes);
  if (!stored) return std::unexpected(stored.error().message());

  // Asked before the job is finished, unlike in the curation branch: an error here returns with
  // the detections stored and the job not yet finished.
  if (pet_detection_needs_closer_look(result->detections)) {
    if (auto asked = request_analysis_escalation(library, payload->asset_id); !asked) {
      return std::unexpected(asked.error().message());
    }
  }

  auto conn = pool.acquire();
  if (!conn) return std::unexpected(conn.error().message());
  auto finished = db::finish_job(**conn, job);
  if (!finished) return std::unexpected(finished.error().message());
  // False means the lease is gone, which is reported as an error although the detections have been
  // stored.
  if (!*finished) return std::unexpected(std::string("pet job lease was lost before completion"));
  return {};
}

JobBranch pet_branch() {
  return [](const ExecutorContext& context, const LaneSet& lanes, const db::Job& job,
            const platform::CancellationToken& signal) -> std::expected<void, std::string> {
    if (!lanes.runtimes.pet) return std::unexpected(std::string("local pet runtime is not configured for the worker"));
    const library::LibraryContext library = context.library ? *context.library : library::LibraryContext(context.pool, {});
    auto root = library.thumbnail_cache_root();
    if (!root) return std::unexpected(root.error().message());
    // The payload path is checked against the thumbnails directory inside the cache root, not the
    // cache root itself.
    return analyze_pet_preview(*lanes.runtimes.pet, job, context.pool, library, *root / "thumbnails", signal);
  };
}

}  // namespace ambrisa::tessit

/*
 * Runs one leased job from its first checks to its kind's branch and returns the failure text, if
 * any. execute_job checks the analysis input, records a first progress report, asks whether the
 * lanes have the runtime the kind needs, and only then looks up the branch. Each step can end the
 * job, so the order decides which message a job with several problems fails with. Most kinds run
 * under a CancelWatch whose signal is handed to the branch.
 */
#include "ambrisa/tessit/executor.hpp"

#include "ambrisa/tessit/cancel_watch.hpp"

#include "ambrisa/library/thumbnails.hpp"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <system_error>

namespace ambrisa::tessit {
namespace {

using db::JobKind;

// The kind's own refusal when this worker lacks what it needs, checked after the first report.
std::optional<std::string> precondition_failure(const LaneSet& lanes, JobKind kind) {
  switch (kind) {
    case JobKind::AnalyzeCurationAsset:
      if (!lanes.runtimes.curation) return "curation provider failed: no curation provider is configured";
      break;
    case JobKind::AnalyzeSemanticAsset:
      if (!lanes.runtimes.semantic) return "local semantic search runtime is not configured for the worker";
      break;
    case JobKind::AnalyzeVideoMomentAsset:
      if (!lanes.runtimes.semantic) return "local semantic runtime is not configured for video moments";
      break;
    case JobKind::AnalyzePetAsset:
      if (!lanes.runtimes.pet) return "local pet runtime is not configured for the worker";
      break;
    // Refused whatever the lanes hold, so even a registered OCR branch is not reached through
    // execute_job.
    case JobKind::AnalyzeOcrAsset: return "OCR jobs are handled by the dedicated OCR worker lane";
    default: break;
  }
  return std::nullopt;
}

bool takes_analysis_input(JobKind kind) {
  return kind == JobKind::AnalyzeCurationAsset || kind == JobKind::AnalyzeSemanticAsset ||
         kind == JobKind::AnalyzePetAsset;
}

// The preview image an analysis reads must exist; when it is gone the
// thumbnail is asked for again and the job fails, so that its retry finds it.
std::optional<std::string> analysis_input_failure(const ExecutorContext& context, const db::Job& job) {
  // With exceptions turned off, a malformed payload comes back as a discarded value and ends below
  // as a missing assetId instead of throwing.
  auto payload = nlohmann::json::parse(job.payload.text, nullptr, false);
  const bool object = !payload.is_discarded() && payload.is_object();
  std::optional<platform::Uuid> asset_id;
  if (object) {
    auto it = payload.find("assetId");
    if (it != payload.end() && it->is_string()) {
      if (auto parsed = platform::Uuid::parse(it->get<std::string>())) asset_id = *parsed;
    }
  }
  if (!asset_id) return "analysis job has no valid assetId";
  std::optional<std::string> preview;
  if (object) {
    auto it = payload.find("previewPath");
    if (it != payload.end() && it->is_string()) preview = it->get<std::string>();
  }
  if (preview) {
    std::error_code ec;
    // The error_code overload does not throw on a file system error; a path that cannot be
    // examined counts as missing and goes on to recovery.
    if (std::filesystem::is_regular_file(*preview, ec) && !ec) return std::nullopt;
  }
  // The file name decides which tier is asked for again: a path ending in "preview.webp" requests
  // "preview", while "grid.webp" or no previewPath at all requests "grid".
  const bool preview_tier = preview && (preview->ends_with("preview.webp") || preview->ends_with("preview.jpg"));
  const std::string tier = preview_tier ? "preview" : "grid";
  const auto library = context.library ? *context.library : library::LibraryContext(context.pool, {});
  auto requested = library::request_thumbnail(library, *asset_id, tier, false, false);
  const auto asset = asset_id->to_string();
  if (!requested) {
    return "analysis input is missing for asset " + asset + "; thumbnail recovery failed: " +
           requested.error().message();
  }
  return "analysis input is missing for asset " + asset + "; queued " + tier + " thumbnail recovery";
}

// Kinds whose branch runs without the frame's cancellation watch.
bool watched(JobKind kind) {
  return kind != JobKind::ImportScan && kind != JobKind::AnalyzeVideoMomentAsset && kind != JobKind::AnalyzeOcrAsset;
}

}  // namespace

// Picks the path recorded with the progress. relativePath wins over path and a value that is not a
// string is passed over, so {"relativePath": 5, "path": "a.jpg"} gives "a.jpg". A broken payload
// gives no detail rather than an error, so it cannot fail the job here.
std::optional<std::string> job_progress_detail(const db::Job& job) {
  auto payload = nlohmann::json::parse(job.payload.text, nullptr, false);
  if (payload.is_discarded() || !payload.is_object()) return std::nullopt;
  for (const char* key : {"relativePath", "path"}) {
    auto it = payload.find(key);
    if (it != payload.end() && it->is_string()) return it->get<std::string>();
  }
  return std::nullopt;
}

std::expected<void, std::string> execute_job(const ExecutorContext& context, const JobBranches& branches,
                                             const LaneSet& lanes, const db::Job& job) {
  if (takes_analysis_input(job.kind)) {
    if (auto missing = analysis_input_failure(context, job)) return std::unexpected(*missing);
  }
  // The first progress report proves that the lease still holds.
  if (job.kind != JobKind::ImportScan && !job.progress_total) {
    // The connection belongs to this block, so it is out of scope before the branch, which may run
    // for long, begins.
    auto conn = context.pool.acquire();
    if (!conn) return std::unexpected(conn.error().message());
    auto updated = db::update_job_progress(**conn, job, 0, 1, job_progress_detail(job));
    if (!updated) return std::unexpected(updated.error().message());
    // An update that succeeds but returns false means the lease is gone. Stopping here keeps this
    // worker from running a job it no longer holds.
    if (!*updated) return std::unexpected(std::string("job lease was lost before progress could be recorded"));
  }
  if (auto refused = precondition_failure(lanes, job.kind)) return std::unexpected(*refused);

  auto branch = branches.find(job.kind);
  if (branch == branches.end()) {
    return std::unexpected("this worker cannot run " + std::string(db::job_kind_text(job.kind)) + " jobs yet");
  }
  // These kinds get a fresh token that no CancelWatch drives, so their branches cannot rely on it
  // to learn that the job was canceled.
  if (!watched(job.kind)) return branch->second(context, lanes, job, platform::CancellationToken());
  // The watch lives exactly as long as the branch.
  CancelWatch watch(context.pool, job.job_id);
  return branch->second(context, lanes, job, watch.signal());
}

}  // namespace ambrisa::tessit

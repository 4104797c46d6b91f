#include "ambrisa/tessit/executor.hpp"

#include "ambrisa/tessit/cancel_watch.hpp"

#include <nlohmann/json.hpp>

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
    case JobKind::AnalyzeOcrAsset: return "OCR jobs are handled by the dedicated OCR worker lane";
    default: break;
  }
  return std::nullopt;
}

// Kinds whose branch runs without the frame's cancellation watch.
bool watched(JobKind kind) {
  return kind != JobKind::ImportScan && kind != JobKind::AnalyzeVideoMomentAsset && kind != JobKind::AnalyzeOcrAsset;
}

}  // namespace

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
  // The first progress report proves that the lease still holds.
  if (job.kind != JobKind::ImportScan && !job.progress_total) {
    auto conn = context.pool.acquire();
    if (!conn) return std::unexpected(conn.error().message());
    auto updated = db::update_job_progress(**conn, job, 0, 1, job_progress_detail(job));
    if (!updated) return std::unexpected(updated.error().message());
    if (!*updated) return std::unexpected(std::string("job lease was lost before progress could be recorded"));
  }
  if (auto refused = precondition_failure(lanes, job.kind)) return std::unexpected(*refused);

  auto branch = branches.find(job.kind);
  if (branch == branches.end()) {
    return std::unexpected("this worker cannot run " + std::string(db::job_kind_text(job.kind)) + " jobs yet");
  }
  if (!watched(job.kind)) return branch->second(context, lanes, job, platform::CancellationToken());
  // The watch lives exactly as long as the branch.
  CancelWatch watch(context.pool, job.job_id);
  return branch->second(context, lanes, job, watch.signal());
}

}  // namespace ambrisa::tessit

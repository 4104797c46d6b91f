/*
 * Runs curation analysis jobs and queues new ones, both for stale assets and for faces that need a
 * larger image. The branch hands a job to run_curation_analysis on a detached thread and waits up
 * to a time limit; the run registers profiles, drops those already complete, calls the provider
 * and stores the signals. After that the branch finishes the job under its lease, then checks the
 * stored faces and may queue or request a closer look. Backfill makes one pass over stale assets
 * and a second over face previews when both face profiles are served.
 */
#include "ambrisa/tessit/branches/curation_branch.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "ambrisa/db/catalog/curation_candidates.hpp"
#include "ambrisa/db/catalog/originals.hpp"
#include "ambrisa/json/json.hpp"
#include "ambrisa/library/thumbnails.hpp"
#include "ambrisa/ml/composite_curation.hpp"
#include "ambrisa/tessit/analysis_backfills.hpp"
#include "ambrisa/tessit/branches/pet_branch.hpp"
#include "ambrisa/tessit/curation_signal_store.hpp"

namespace ambrisa::tessit {
namespace {

namespace fs = std::filesystem;

// A face with a different landmark count asks for a closer look.
constexpr std::uint16_t kFullLandmarks = 478;
constexpr float kReferenceScale = 500.0F;
// Compared with the shorter side of the bounds times kReferenceScale: a side of 0.14 gives 70 and
// is too small, 0.15 gives 75 and passes.
constexpr float kMinimumFaceSide = 72.0F;

// The payload of an analyze_curation_asset job; other keys are the queue's.
struct AnalyzeCurationPayload {
  platform::Uuid asset_id;
  std::string source_blob;
  std::string preview_path;
  // Absent and empty mean the same: every profile the provider serves.
  std::optional<std::vector<platform::Uuid>> requested_profiles;
  std::optional<bool> force;
};
const auto& describe(json::Tag<AnalyzeCurationPayload>) {
  using P = AnalyzeCurationPayload;
  static const auto d = json::record<P>("AnalyzeCurationPayload", json::lenient, json::field("assetId", &P::asset_id),
                                        json::field("sourceBlob", &P::source_blob),
                                        json::field("previewPath", &P::preview_path),
                                        json::field("requestedProfiles", &P::requested_profiles),
                                        json::field("force", &P::force));
  return d;
}

bool regular_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec) && !ec;
}

// "03" and "+3" name face 3; "", "+", "-3", "3a" and "70000" name none.
std::optional<std::uint16_t> named_face(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::uint16_t value = 0;
  // The digit check leaves overflow as the case to catch here: 65535 fits, 65536 is out of range.
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::string failure_text(const AnalysisError& error) { return error.message(); }

// A face closer look on the asset's preview tier (the grid tier of a video):
// a curation job at once when the file exists, else a thumbnail request
// within the escalation budget.
std::expected<void, std::string> escalate_curation_faces(const CurationRuntime& runtime, const db::Job& job,
                                                         const db::Pool& pool, const library::LibraryContext& library,
                                                         const platform::Uuid& asset_id) {
  auto asset = db::catalog::fetch_asset_original(pool, asset_id);
  if (!asset) return std::unexpected(asset.error().message());
  // An asset that no longer exists needs no closer look, so this counts as success.
  if (!*asset) return {};
  const bool video = (*asset)->media_kind == db::catalog::MediaKind::Video;
  auto tier = library::parse_thumbnail_tier(video ? "grid" : "preview");
  if (!tier) return std::unexpected(tier.error().message());
  auto root = library.thumbnail_cache_root();
  if (!root) return std::unexpected(root.error().message());
  const fs::path path = library::thumbnail_cache_path(*root, (*asset)->original_blob_hash.hex, *tier);
  if (regular_file(path)) {
    // The asset is read again just before queueing, so one deleted during the file check ends
    // quietly and the job carries the hash of this second read.
    auto again = db::catalog::fetch_asset_original(pool, asset_id);
    if (!again) return std::unexpected(again.error().message());
    if (!*again) return {};
    const ml::AnalysisJobInput input{(*again)->original_blob_hash.hex, path, asset_id, job.space_id};
    // Limited to the face capabilities, so the other profiles are not asked to run again on this
    // image.
    auto queued = enqueue_curation_capabilities(pool, runtime, input, kFaceCapabilities, "live");
    if (!queued) return std::unexpected(failure_text(queued.error()));
    return {};
  }
  if (auto asked = request_analysis_escalation(library, asset_id); !asked) {
    return std::unexpected(asked.error().message());
  }
  return {};
}

// The run on a thread of its own: the branch stops waiting at the time
// limit and leaves the thread to finish (what it stores stays stored).
struct PendingRun {
  // Guards result, which the thread writes and the waiting branch reads and moves out.
  std::mutex mutex;
  std::condition_variable done;
  std::optional<std::expected<ml::CurationSignalBundle, AnalysisError>> result;
};

// Returns nothing on timeout, and otherwise the run's own result or error, so the caller can tell
// a slow run from a failed one.
std::optional<std::expected<ml::CurationSignalBundle, AnalysisError>> run_with_time_limit(
    std::shared_ptr<const CurationRuntime> runtime, const db::Pool& pool, const db::Job& job,
    const platform::CancellationToken& signal, std::chrono::seconds timeout) {
  auto pending = std::make_shared<PendingRun>();
  // Everything is captured by value because the detached thread may outlive the caller's
  // references. PendingRun is shared, so a late result still has a place to go after the waiter
  // has left.
  std::thread([pending, runtime = std::move(runtime), pool, job, signal]() {
    std::expected<ml::CurationSignalBundle, AnalysisError> result = std::unexpected(ml::MlError::message(""));
    // An exception leaving the thread function would end the process, so a std::exception is
    // turned into an error result.
    try {
      result = run_curation_analysis(*runtime, pool, job, signal);
    } catch (const std::exception& error) {
      result = std::unexpected(ml::MlError::message(std::string("curation analysis task failed: ") + error.what()));
    }
    std::lock_guard lock(pending->mutex);
    pending->result = std::move(result);
    pending->done.notify_all();
  }).detach();
  std::unique_lock lock(pending->mutex);
  // The predicate covers a run that ended before the wait began as well as spurious wakeups.
  if (!pending->done.wait_for(lock, timeout, [&] { return pending->result.has_value(); })) return std::nullopt;
  return std::move(pending->result);
}

}  // namespace

CurationRuntime::CurationRuntime(std::shared_ptr<ml::CurationProvider> provider) : provider_(std::move(provider)) {}

std::expected<std::shared_ptr<CurationRuntime>, std::string> start_curation_job_runtime(const fs::path& runtime_root,
                                                                                        const fs::path& vips_program) {
  ml::LocalAiServiceInputs inputs;
  inputs.runtime_root = runtime_root;
  inputs.vips_program = vips_program;
  auto provider = ml::start_local_ai_services(inputs);
  if (!provider) return std::unexpected(provider.error());
  // Success with a null pointer means there is no provider, which callers must tell apart from a
  // failed start.
  if (!*provider) return std::shared_ptr<CurationRuntime>();
  return std::make_shared<CurationRuntime>(*provider);
}

std::expected<AnalysisEnqueueResult, AnalysisError> enqueue_curation_capabilities(
    const db::Pool& pool, const CurationRuntime& runtime, const ml::AnalysisJobInput& input,
    std::span<const std::string_view> capabilities, std::string_view queue_class) {
  if (!regular_file(input.preview_path)) return std::unexpected(ml::MlError::preview_missing(input.preview_path));
  std::vector<platform::Uuid> ids;
  for (const auto& profile : runtime.model_descriptors()) {
    if (std::find(capabilities.begin(), capabilities.end(), profile.capability) == capabilities.end()) continue;
    ids.push_back(profile.model_profile_id);
  }
  // run_curation_analysis reads an empty list as the full set, so no matching capability has to be
  // an error here.
  if (ids.empty()) return std::unexpected(ml::MlError::fixed(ml::MlErrorKind::NoCapabilities));
  return enqueue_asset_analysis_jobs(pool, runtime.provider(), input, ids, queue_class, false, false);
}

// Accepts whole seconds from 30 to 3600, so "90" gives 90. "29", "60s" and "+60" fall back to 300;
// unlike the preview limit, a leading plus is not accepted.
std::chrono::seconds curation_job_timeout() {
  constexpr std::chrono::seconds fallback(300);
  const char* raw = std::getenv("AMBRISA_CURATION_JOB_TIMEOUT_SECONDS");
  if (raw == nullptr) return fallback;
  const std::string_view text(raw);
  std::uint32_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size() || value < 30 || value > 3600) {
    return fallback;
  }
  return std::chrono::seconds(value);
}

bool face_needs_closer_look(const ml::CurationSignalBundle& result) {
  // Indexes of faces that already have an identity record. They are left out of the checks below,
  // and names that are no index are ignored.
  std::set<std::uint16_t> named;
  if (result.face_identity) {
    for (const auto& record : result.face_identity->value) {
      if (auto index = named_face(record.face_instance_id)) named.insert(*index);
    }
  }
  for (const auto& face : result.face_instances) {
    if (named.contains(face.face_index)) continue;
    if (face.landmark_count != kFullLandmarks) return true;
    float width = std::max(face.bounds_right - face.bounds_left, 0.0F);
    float height = std::max(face.bounds_bottom - face.bounds_top, 0.0F);
    // std::max keeps a NaN given as its first argument, so it is set to 0 here and the face counts
    // as too small.
    if (std::isnan(width)) width = 0.0F;
    if (std::isnan(height)) height = 0.0F;
    if (std::min(width * kReferenceScale, height * kReferenceScale) < kMinimumFaceSide) return true;
  }
  return false;
}

// Works through the job in a fixed order: register, choose profiles, drop the complete ones,
// infer, store. It does not finish the job; analyze_curation_job does that after this returns.
std::expected<ml::CurationSignalBundle, AnalysisError> run_curation_analysis(const CurationRuntime& runtime,
                                                                          const db::Pool& pool, const db::Job& job,
                                                                          const platform::CancellationToken& signal) {
  if (job.kind != db::JobKind::AnalyzeCurationAsset || job.state != db::JobState::Running) {
    return std::unexpected(ml::MlError::fixed(ml::MlErrorKind::CurationJobRequired));
  }
  auto payload = json::read_text<AnalyzeCurationPayload>(job.payload.text);
  if (!payload) return std::unexpected(ml::MlError::json(payload.error()));

  const std::vector<ml::ModelProfileDescriptor> served = runtime.model_descriptors();
  // Registers the full served list, not just the requested profiles, before results are looked up
  // or stored for them.
  for (const auto& profile : served) {
    if (auto registered = ensure_analysis_model_profiles(pool, job.space_id, profile); !registered) {
      return std::unexpected(registered.error());
    }
  }
  std::vector<platform::Uuid> wanted;
  if (payload->requested_profiles && !payload->requested_profiles->empty()) {
    for (const auto& id : *payload->requested_profiles) {
      const bool known = std::any_of(served.begin(), served.end(),
                                     [&](const ml::ModelProfileDescriptor& p) { return p.model_profile_id == id; });
      // One unknown id fails the whole job instead of being dropped, so a request is not half
      // answered in silence.
      if (!known) return std::unexpected(ml::MlError::fixed(ml::MlErrorKind::NoCapabilities));
      wanted.push_back(id);
    }
  } else {
    for (const auto& profile : served) wanted.push_back(profile.model_profile_id);
  }
  if (wanted.empty()) return std::unexpected(ml::MlError::fixed(ml::MlErrorKind::NoCapabilities));

  // A preview input exists to recompute the faces; a forced job redoes everything.
  const bool preview_input = ml::analysis_input_tier(payload->preview_path) == "preview";
  if (!payload->force.value_or(false) && !preview_input) {
    auto complete =
        db::catalog::complete_curation_profiles(pool, job.space_id, payload->asset_id, payload->source_blob, wanted);
    if (!complete) return std::unexpected(complete.error());
    // Just the missing profiles stay: with two wanted and the first complete, the provider is
    // asked for the second alone.
    std::erase_if(wanted, [&](const platform::Uuid& id) {
      return std::find(complete->begin(), complete->end(), id) != complete->end();
    });
    // An empty bundle is success with no faces, so the caller finishes the job and asks for no
    // closer look.
    if (wanted.empty()) return ml::CurationSignalBundle{};
  }
  // Cancellation is checked on both sides of the provider call: here to save the inference, and
  // again below so that a result canceled meanwhile is not stored.
  if (signal.is_cancelled()) return std::unexpected(ml::MlError::fixed(ml::MlErrorKind::InferenceCancelled));

  const ml::CurationAnalysisRequest request{payload->source_blob, payload->preview_path, job.space_id};
  auto bundle = runtime.provider()->analyze_profiles(request, wanted);
  if (!bundle) return std::unexpected(bundle.error());
  if (signal.is_cancelled()) return std::unexpected(ml::MlError::fixed(ml::MlErrorKind::InferenceCancelled));
  // The bundle is moved into the store, and what the store returns is what the face check sees
  // afterwards.
  auto stored = store_curation_signals(pool, job.space_id, payload->asset_id, payload->source_blob,
                                           std::move(*bundle), kLocalIdentityOrigin);
  if (!stored) return std::unexpected(ml::MlError::message(stored.error()));
  return std::move(*stored);
}

// Completion is written by this function and not by the detached run, so a run that ends after the
// time limit can store signals but does not finish the job.
std::expected<void, std::string> analyze_curation_job(const CurationRuntime& runtime, const db::Job& job,
                                                      const db::Pool& pool, const library::LibraryContext& library,
                                                      const platform::CancellationToken& signal,
                                                      std::chrono::seconds timeout) {
  // The detached run keeps the runtime alive past the branch.
  auto shared = std::shared_ptr<const CurationRuntime>(std::make_shared<CurationRuntime>(runtime.provider()));
  auto outcome = run_with_time_limit(shared, pool, job, signal, timeout);
  if (!outcome) {
    return std::unexpected("curation job timed out after " + std::to_string(timeout.count()) +
                           "s; source/model was not completed");
  }
  if (!*outcome) return std::unexpected(failure_text(outcome->error()));

  {
    // The block gives the connection back before the escalation, which goes to the pool again for
    // its own queries.
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(conn.error().message());
    auto finished = db::finish_job(**conn, job);
    if (!finished) return std::unexpected(finished.error().message());
    // False from finish_job means the lease is gone, so no follow-up work is started for this job.
    if (!*finished) return std::unexpected(std::string("curation job lease was lost before completion"));
  }

  if (!face_needs_closer_look(**outcome)) return {};
  // The job is already finished at this point, so a payload without a readable asset id ends in
  // success without a closer look.
  auto payload = json::parse(job.payload.text);
  if (!payload || !payload->is_object()) return {};
  const auto id = payload->find("assetId");
  if (id == payload->end() || !id->is_string()) return {};
  auto asset_id = platform::Uuid::parse(id->get<std::string>());
  if (!asset_id) return {};
  return escalate_curation_faces(runtime, job, pool, library, *asset_id);
}

JobBranch curation_branch() {
  return [](const ExecutorContext& context, const LaneSet& lanes, const db::Job& job,
            const platform::CancellationToken& signal) -> std::expected<void, std::string> {
    if (!lanes.runtimes.curation) {
      return std::unexpected(ml::MlError::message("no curation provider is configured").message());
    }
    const library::LibraryContext library = context.library ? *context.library : library::LibraryContext(context.pool, {});
    return analyze_curation_job(*lanes.runtimes.curation, job, context.pool, library, signal, curation_job_timeout());
  };
}

std::expected<std::uint64_t, std::string> backfill_stale_curation(
    const db::Pool& pool, const platform::Uuid& space_id, const CurationRuntime& runtime, std::uint16_t batch,
    const std::function<void(const std::string&)>& log_line) {
  // Order matters: the position is the slot index, and slots 2 and 3 are used below as the two
  // face profiles.
  constexpr std::string_view kSlots[] = {"visual_embedding", "zevir_quality", "face_curation",
                                         "face_identity_embedding"};
  const std::vector<ml::ModelProfileDescriptor> descriptors = runtime.model_descriptors();
  db::catalog::CurationProfileSlots slots;
  for (std::size_t i = 0; i < std::size(kSlots); ++i) {
    const auto found = std::find_if(descriptors.begin(), descriptors.end(),
                                    [&](const ml::ModelProfileDescriptor& p) { return p.capability == kSlots[i]; });
    if (found == descriptors.end()) continue;
    auto registered = ensure_analysis_model_profiles(pool, space_id, *found);
    if (!registered) return std::unexpected(registered.error().message());
    slots[i] = found->model_profile_id;
  }
  auto queued = queue_candidates(
      db::catalog::stale_curation_candidates(pool, space_id, slots, batch),
      [&](const db::catalog::CurationCandidate& candidate) -> std::expected<bool, std::string> {
    if (!regular_file(candidate.cache_path)) return false;  // found again once the thumbnail is back
    std::vector<platform::Uuid> ids;
    for (const auto& profile : runtime.model_descriptors()) ids.push_back(profile.model_profile_id);
    const ml::AnalysisJobInput input{candidate.original_blob_hash, candidate.cache_path, candidate.asset_id, space_id};
    auto enqueued = enqueue_asset_analysis_jobs(pool, runtime.provider(), input, ids, "backfill", false, true);
    // One candidate that cannot be queued is logged and passed over, so it does not stop the
    // batch.
    if (!enqueued) {
      log_line("curation backfill candidate skipped: " + enqueued.error().message());
      return false;
    }
    return true;
  });
  if (!queued) return queued;

  // Without both face profiles, or with a zero batch, the first pass's count is the answer.
  if (!slots[2] || !slots[3] || batch == 0) return queued;
  // At most 64 candidates a pass: a batch of 200 lists up to 64, a batch of 10 up to 10.
  auto repairs = queue_candidates(
      db::catalog::face_preview_candidates(pool, space_id, *slots[2], *slots[3], std::min<std::int64_t>(batch, 64)),
      [&](const db::catalog::CurationCandidate& candidate) -> std::expected<bool, std::string> {
    if (!regular_file(candidate.cache_path)) return false;  // the face-preview repair brings the file back
    const ml::AnalysisJobInput input{candidate.original_blob_hash, candidate.cache_path, candidate.asset_id, space_id};
    // Queued as live work and for the two face profiles alone, unlike the first pass.
    auto enqueued =
        enqueue_asset_analysis_jobs(pool, runtime.provider(), input, {*slots[2], *slots[3]}, "live", false, true);
    if (!enqueued) {
      log_line("high-resolution face candidate skipped: " + enqueued.error().message());
      return false;
    }
    return true;
  });
  if (!repairs) return repairs;
  return *queued + *repairs;
}

}  // namespace ambrisa::tessit

/*
 * Works through queued OCR jobs one by one: each is claimed under a lease, its preview image is
 * recognized, the text is stored and the job is finished. The claiming loop in run_ocr_jobs hands
 * a job to process_ocr_job and gets back either success or a failure text, which it then settles
 * as canceled, paused or failed. A failure inside a job stays with that job, but a database error
 * in the loop itself ends the run. The start functions build the runtime that both share, with a
 * null pointer standing for a model pack that is not installed.
 */
#include "ambrisa/tessit/ocr_jobs.hpp"

#include <exception>
#include <functional>
#include <future>

#include "ambrisa/db/catalog/ocr_observations.hpp"
#include "ambrisa/json/json.hpp"
#include "ambrisa/tessit/job_lane.hpp"

namespace ambrisa::tessit {
namespace {

namespace fs = std::filesystem;

// The payload of an analyze_ocr_asset job; other keys are ignored.
struct OcrJobPayload {
  platform::Uuid asset_id;
  std::string source_blob;
  std::string preview_path;
  platform::Uuid model_profile_id;
};
// The reader finds this description through the Tag argument. It is built on the first call and
// handed out by reference afterwards, so it must stay static.
const auto& describe(json::Tag<OcrJobPayload>) {
  static const auto d = json::record<OcrJobPayload>(
      "OcrJobPayload", json::lenient, json::field("assetId", &OcrJobPayload::asset_id),
      json::field("sourceBlob", &OcrJobPayload::source_blob), json::field("previewPath", &OcrJobPayload::preview_path),
      json::field("modelProfileId", &OcrJobPayload::model_profile_id));
  return d;
}

WorkerJobError database_error(const db::DbError& error) { return {WorkerJobError::Kind::Database, error.message()}; }

// Borrows a connection for one statement and keeps two kinds of failure apart: an error means the
// database could not do the work, while a plain false is passed on for the caller to read as a
// lost lease.
std::expected<bool, std::string> with_connection(const db::Pool& pool,
                                                 const std::function<std::expected<bool, db::DbError>(db::Connection&)>& run) {
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(conn.error().message());
  auto done = run(**conn);
  if (!done) return std::unexpected(done.error().message());
  return *done;
}

}  // namespace

// Has three outcomes: an error for a manifest that cannot be read, a null pointer when there is no
// manifest, and otherwise a running runtime. Callers must test the pointer as well as the
// expected.
std::expected<std::shared_ptr<OcrRuntime>, std::string> start_ocr_runtime(const db::Pool& pool,
                                                                          const fs::path& runtime_root) {
  auto engine = ml::read_ocr_model_manifest(runtime_root);
  if (!engine) return std::unexpected(engine.error());
  if (!*engine) return std::shared_ptr<OcrRuntime>();
  return std::make_shared<OcrRuntime>(pool, std::move(*engine));
}

// Folds the error and the null pointer into one null result, so the caller simply goes on without
// OCR; only the log line tells the two cases apart.
std::shared_ptr<OcrRuntime> start_ocr_runtime_or_report(const db::Pool& pool, const fs::path& runtime_root,
                                                        const std::string& program,
                                                        const std::function<void(const std::string&)>& log_line) {
  auto runtime = start_ocr_runtime(pool, runtime_root);
  if (!runtime) {
    log_line(program + " OCR runtime is unavailable: " + runtime.error());
    return nullptr;
  }
  if (!*runtime) log_line(program + " OCR runtime is unavailable: the OCR model pack is not installed");
  return *runtime;
}

// Checks the job, its payload, its profile and its preview in that order, before recognition is
// started. Every failure comes back as text, which run_ocr_jobs may record on the job.
std::expected<void, std::string> process_ocr_job(const OcrRuntime& runtime, const db::Job& job) {
  if (job.kind != db::JobKind::AnalyzeOcrAsset || job.state != db::JobState::Running) {
    return std::unexpected(std::string("OCR job is not running"));
  }
  auto payload = json::read_text<OcrJobPayload>(job.payload.text);
  if (!payload) return std::unexpected("invalid OCR job payload: " + payload.error().text());
  // A job can wait in the queue while the engine changes; without this test its result would be
  // stored under a profile that did not produce it.
  if (runtime.provider().profile().model_profile_id != payload->model_profile_id) {
    return std::unexpected(std::string("OCR job profile does not match the loaded engine"));
  }
  const fs::path preview = payload->preview_path;
  std::error_code ec;
  if (!fs::is_regular_file(preview, ec)) return std::unexpected("OCR preview is missing: " + payload->preview_path);

  // Recognition runs on a thread of its own, holding its own reference to the recognizer.
  auto task = std::async(std::launch::async, [provider = runtime.shared_provider(), preview] {
    return provider->recognize(preview, 0);
  });
  // A starting value only, needed because the result is assigned inside the try block; it is
  // either overwritten by get() or never read.
  std::expected<ml::OcrEvidence, ml::MlError> evidence = std::unexpected(ml::MlError::message(""));
  try {
    // Blocks until recognition ends and rethrows what the thread threw. Catching it here turns an
    // exception into a failure of this one job instead of letting it leave the claiming loop.
    evidence = task.get();
  } catch (const std::exception& error) {
    return std::unexpected(std::string("OCR recognition task failed: ") + error.what());
  }
  if (!evidence) return std::unexpected(evidence.error().message());
  if (auto checked = ml::check_ocr_evidence(*evidence); !checked) return std::unexpected(checked.error().message());

  const db::Pool& pool = runtime.pool();
  // Either text or blocks alone is enough to count as an observation; only evidence with neither
  // takes the no-text path below.
  if (!evidence->text.empty() || !evidence->blocks.empty()) {
    // Stored before the job is finished, so a finished job with text has its observation. The two
    // steps use separate connections: if the lease is lost in between, the observation remains
    // although the job reports a failure.
    auto stored = db::catalog::record_ocr_observation(pool, payload->asset_id, job.space_id, payload->model_profile_id,
                                                      payload->source_blob, evidence->language,
                                                      evidence->rotation_degrees, evidence->text,
                                                      db::Json{ml::ocr_blocks_to_json(evidence->blocks).dump()});
    if (!stored) return std::unexpected(stored.error().message());
    auto finished = with_connection(pool, [&](db::Connection& c) { return db::finish_job(c, job); });
    if (!finished) return std::unexpected(finished.error());
    if (!*finished) return std::unexpected(std::string("OCR job lease was lost before completion"));
    return {};
  }
  const std::string lost = "OCR job lease was lost before no-text completion";
  // The no-text mark has to be written while the job is still held, hence before finish_job. It
  // sets progress to 1 of 1, which tells an image without text from one that was not processed.
  auto marked = with_connection(pool, [&](db::Connection& c) {
    return db::update_job_progress(c, job, 1, 1, std::string("ocr:no_text"));
  });
  if (!marked) return std::unexpected(marked.error());
  if (!*marked) return std::unexpected(lost);
  auto finished = with_connection(pool, [&](db::Connection& c) { return db::finish_job(c, job); });
  if (!finished) return std::unexpected(finished.error());
  if (!*finished) return std::unexpected(lost);
  return {};
}

// Runs until no job can be claimed and returns how many were finished. Canceled, paused and failed
// jobs are not counted, and an error return drops the count reached so far.
std::expected<std::uint64_t, WorkerJobError> run_ocr_jobs(const OcrRuntime& runtime,
                                                          const std::optional<platform::Uuid>& space_id) {
  db::ClaimOptions claim;
  // A new owner id for each call keeps the leases of two runs apart, even within one process.
  claim.lease_owner = platform::Uuid::random_v4();
  claim.lease_seconds = 600;
  claim.space_id = space_id;
  claim.allow_ocr = true;
  claim.catalog_lane = false;
  const db::Pool& pool = runtime.pool();
  std::uint64_t completed = 0;
  for (;;) {
    std::optional<db::Job> claimed;
    {
      // The connection goes back before the job runs: the processing takes its own.
      auto conn = pool.acquire();
      if (!conn) return std::unexpected(database_error(conn.error()));
      auto next = db::claim_next_job(**conn, claim);
      if (!next) return std::unexpected(database_error(next.error()));
      claimed = std::move(*next);
    }
    // An empty claim is the normal end of the loop, not an error.
    if (!claimed) return completed;
    const db::Job& job = *claimed;

    auto processed = process_ocr_job(runtime, job);
    if (processed) {
      ++completed;
      continue;
    }
    const std::string& failure = processed.error();
    auto settle = pool.acquire();
    if (!settle) return std::unexpected(database_error(settle.error()));
    db::Connection& c = **settle;
    // The state is read again because the job may have been canceled while it was being processed.
    // A canceled job keeps that state and its failure text is dropped.
    auto state = db::fetch_job_state(c, job.job_id);
    if (!state) return std::unexpected(database_error(state.error()));
    if (*state == db::JobState::Canceled) continue;
    auto pause = db::job_pause_requested(c, job.job_id);
    if (!pause) return std::unexpected(database_error(pause.error()));
    // A missing answer counts as no pause request. A requested pause comes before the failure, so
    // the job is not marked failed for work that was interrupted on purpose.
    if (pause->value_or(false)) {
      if (job.lease_owner) {
        if (auto paused = db::pause_job_on_request(c, job); !paused) return std::unexpected(database_error(paused.error()));
      }
      continue;
    }
    // The failure text is cut to 4096 characters before it is stored.
    auto recorded = db::fail_job(c, job, cut_to_characters(failure, 4096));
    if (!recorded) return std::unexpected(database_error(recorded.error()));
    // An empty result means this run no longer holds the job. The whole run stops and hands up the
    // original failure text, since it was not recorded.
    if (!*recorded) return std::unexpected(WorkerJobError{WorkerJobError::Kind::LeaseLost, failure});
    // After a recorded failure the job may be queued again or failed for good; with either the
    // loop goes on to the next claim.
    if (**recorded != db::JobState::Queued && **recorded != db::JobState::Failed) {
      return std::unexpected(WorkerJobError{WorkerJobError::Kind::UnexpectedState, {}});
    }
  }
}

}  // namespace ambrisa::tessit

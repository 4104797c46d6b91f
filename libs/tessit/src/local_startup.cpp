/*
 * Assembles a local worker: it opens the database, loads the model runtimes the config allows, and
 * wraps the pool, library and runtimes in closures for lanes, maintenance and projections. Which
 * runtimes loaded decides which steps and hooks exist, so loading has to come before the
 * registrations. A model that cannot load costs its own features and a log line, while a database
 * that cannot be opened fails the start. The closures hold copies and shared pointers, not
 * references to the worker, which is moved out to the caller at the end.
 */
#include "ambrisa/tessit/local_startup.hpp"

#include "ambrisa/db/catalog/people_suggestions.hpp"
#include "ambrisa/db/catalog/pet_identities.hpp"
#include "ambrisa/db/open.hpp"
#include "ambrisa/library/credential_store.hpp"
#include "ambrisa/ml/composite_curation.hpp"
#include "ambrisa/ml/semantic_siglip2.hpp"
#include "ambrisa/tessit/analysis_backfills.hpp"
#include "ambrisa/tessit/analysis_previews.hpp"
#include "ambrisa/tessit/face_identity_grouping.hpp"
#include "ambrisa/tessit/branches/curation_branch.hpp"
#include "ambrisa/tessit/branches/pet_branch.hpp"
#include "ambrisa/tessit/ocr_jobs.hpp"
#include "ambrisa/tessit/processing_staging_cleanup.hpp"
#include "ambrisa/tessit/thumbnail_backfill.hpp"
#include "ambrisa/tessit/branches/semantic_branch.hpp"

namespace ambrisa::tessit {
namespace {

// The curation runtime of a local mode, absent (with its line) when the files
// are not there or cannot be opened.
std::shared_ptr<CurationRuntime> start_local_curation_runtime(const WorkerToolPaths& tools,
                                                              const std::filesystem::path& runtime_root,
                                                              const std::function<void(const std::string&)>& log_line) {
  // The start has three outcomes: an error when loading failed, a null pointer when the files are
  // not installed, and otherwise a runtime. The first two get different log lines, but both reach
  // the caller as null.
  auto runtime = start_curation_job_runtime(runtime_root, tools.vips);
  if (!runtime) {
    log_line("tessit curation runtime is unavailable: " + runtime.error());
    return nullptr;
  }
  if (!*runtime) log_line("tessit curation runtime is unavailable: the curation model files are not installed");
  return *runtime;
}

// The semantic runtime of a local mode, absent (with its line) when the files
// are not there or cannot be opened.
std::shared_ptr<SemanticRuntime> start_local_semantic_runtime(const std::filesystem::path& runtime_root,
                                                              const std::function<void(const std::string&)>& log_line) {
  // Error and null are told apart only for the log line, as with curation; the caller sees null
  // for both.
  auto runtime = start_semantic_runtime(runtime_root);
  if (!runtime) {
    log_line("tessit semantic runtime is unavailable: " + runtime.error());
    return nullptr;
  }
  if (!*runtime) {
    log_line("tessit semantic runtime is unavailable: the semantic model files are not installed");
    return nullptr;
  }
  return *runtime;
}

// The pet runtime of a local mode, absent (with its line) when the files are
// not there or cannot be used.
std::shared_ptr<PetRuntime> start_local_pet_runtime(const std::filesystem::path& runtime_root,
                                                    const std::function<void(const std::string&)>& log_line) {
  auto runtime = start_pet_job_runtime(runtime_root);
  if (!runtime) {
    log_line("tessit pet runtime is unavailable: " + runtime.error());
    return nullptr;
  }
  // Not an error: the null pointer is returned below and simply leaves the pet features out.
  if (!*runtime) log_line("tessit pet runtime is unavailable: the pet model files are not installed");
  return *runtime;
}

}  // namespace

// Keeps "not installed" apart from "failed": an empty pointer inside a good result means there are
// no model files, while an error says why loading them failed. Callers must check both before
// using the runtime.
std::expected<std::shared_ptr<SemanticRuntime>, std::string> start_semantic_runtime(
    const std::filesystem::path& runtime_root, const ml::Siglip2PinnedDigests& pins) {
  auto embedder = ml::start_semantic_embedder(runtime_root, ml::builtin_visual_embedding_profile_id(), pins);
  if (!embedder) return std::unexpected(embedder.error());
  if (!*embedder) return std::shared_ptr<SemanticRuntime>();
  return std::make_shared<SemanticRuntime>(*embedder, ml::AiResourceBudget(ml::kDefaultAiCpuBudget, 0));
}

// Opening the database is the one step that can fail the start. The branches and the log function
// are taken by value because the closures made here go on using them after the call.
std::expected<LocalWorker, WorkerError> start_local_worker(WorkerMode mode, const WorkerHostContract& contract,
                                                           const EnvReader& env, JobBranches branches,
                                                           std::function<void(const std::string&)> log_line) {
  auto pool = db::open_database(contract.database_url);
  if (!pool) return std::unexpected(WorkerError::database(pool.error().message()));

  LocalWorker worker;
  worker.contract = contract;
  worker.tools = tool_paths(contract.runtime_root);
  worker.catalog = *pool;
  // Shared, because the executor and several steps below hold the library too and use it after the
  // worker has been returned.
  worker.library = std::make_shared<library::LibraryContext>(*pool, contract.cache_root);
  // Without this variable the library simply gets no credential store attached here.
  if (auto credentials = env("AMBRISA_CREDENTIALS_FILE")) {
    worker.library->attach_credentials(std::make_shared<library::CredentialStore>(*credentials));
  }
  worker.config = read_local_config(mode, env);
  worker.log_line = log_line;

  const auto& config = worker.config;
  // A catalog watch loads no runtime, so the registrations below that depend on one are skipped as
  // well. What remains is staging cleanup, lease recovery and the thumbnail backfill.
  if (!config.catalog_watch) {
    // Each runtime is attempted under its own switch, in this order; one that
    // cannot load is reported and stays absent, with its job kinds unclaimed.
    if (config.analysis_enabled) {
      worker.runtimes.curation = start_local_curation_runtime(worker.tools, contract.runtime_root, log_line);
    }
    // Video moments use the semantic model too, so either switch loads it. With analysis off and
    // video moments on, the semantic runtime is tried while curation and OCR stay absent.
    if (config.analysis_enabled || config.video_moments_enabled) {
      worker.runtimes.semantic = start_local_semantic_runtime(contract.runtime_root, log_line);
    }
    if (config.pet_enabled) worker.runtimes.pet = start_local_pet_runtime(contract.runtime_root, log_line);
    if (config.analysis_enabled) worker.runtimes.ocr = start_ocr_runtime_or_report(*pool, contract.runtime_root, "tessit", log_line);
  }

  // A copy of the pool handle for the closures to capture, so that none of them has to reach back
  // into the worker.
  const db::Pool catalog = *pool;
  // The context and the branches sit behind shared pointers because execute is copied into every
  // lane set; all copies then work on the same two objects. Lanes run on separate threads, so both
  // must bear concurrent use.
  const auto context = std::make_shared<ExecutorContext>(ExecutorContext{*pool, worker.library, worker.tools});
  const auto shared_branches = std::make_shared<JobBranches>(std::move(branches));
  const JobExecutor execute = [context, shared_branches](const db::Job& job, const LaneSet& lanes) {
    return execute_job(*context, *shared_branches, lanes, job);
  };
  // Builds an independent set on each call. The runtimes come from the argument, not from the
  // worker, so a caller can pass fewer than were loaded; the lane then claims only the analysis
  // groups whose runtime it was given. The space is fixed to the one in the contract.
  worker.make_lane_set = [catalog, execute, space = contract.space_id](std::size_t lanes, bool catalog_class,
                                                                       const AnalysisRuntimes& runtimes) {
    LaneSet set;
    set.lanes = lanes;
    set.catalog_class = catalog_class;
    set.space_id = space;
    set.runtimes = runtimes;
    set.run_lane = catalog_lane(catalog, execute);
    return set;
  };
  // Kept as a hook of its own and also wrapped in a maintenance step below, so recovery can be run
  // outside a maintenance pass.
  worker.recover_expired_jobs = [catalog](const platform::Uuid& space) -> std::expected<void, std::string> {
    auto conn = catalog.acquire();
    if (!conn) return std::unexpected(conn.error().message());
    auto recovered = db::recover_expired_leases(**conn, space);
    if (!recovered) return std::unexpected(recovered.error().message());
    return {};
  };
  // This step ignores its space argument and so is marked as not needing one. The steps marked
  // true dereference the optional without a check, so whoever runs them must pass a value.
  worker.maintenance_steps.push_back(MaintenanceStep{
      .failure_prefix = "tessit could not clean processing staging: ",
      .needs_space = false,
      .run = [library = worker.library, env](const std::optional<platform::Uuid>&) -> std::expected<void, std::string> {
        auto root = library->thumbnail_cache_root();
        if (!root) return std::unexpected(root.error().message());
        // The clock is read on each run, not when the step is registered, so that ages are
        // measured against the present.
        auto cleaned = clean_processing_staging(*root, env, std::chrono::system_clock::now());
        if (!cleaned) return std::unexpected(cleaned.error());
        return {};
      },
  });
  worker.maintenance_steps.push_back(MaintenanceStep{
      .failure_prefix = "tessit could not recover expired jobs: ",
      .needs_space = true,
      .run = [recover = worker.recover_expired_jobs](const std::optional<platform::Uuid>& space) {
        return recover(*space);
      },
  });
  if (worker.runtimes.curation) {
    // The escalated previews held to the space's budget; each half has its own line.
    worker.maintenance_steps.push_back(MaintenanceStep{
        .failure_prefix = "",
        .needs_space = true,
        .run = [catalog, library = worker.library, log_line](
                   const std::optional<platform::Uuid>& space) -> std::expected<void, std::string> {
          // The budget is read again on every run, and a failure here skips the pruning. The
          // failure prefix is empty because the two messages below already name the half that
          // failed.
          auto budget = analysis_preview_budget(catalog, *space);
          if (!budget) return std::unexpected("tessit skipped analysis preview budget: " + budget.error());
          auto pruned = prune_analysis_previews(catalog, *library, *space, *budget, log_line);
          if (!pruned) return std::unexpected("tessit skipped analysis preview cache pruning: " + pruned.error());
          return {};
        },
    });
    worker.maintenance_steps.push_back(MaintenanceStep{
        .failure_prefix = "tessit skipped missing face preview repair: ",
        .needs_space = true,
        .run = [catalog, library = worker.library](
                   const std::optional<platform::Uuid>& space) -> std::expected<void, std::string> {
          auto repaired = repair_missing_face_previews(catalog, *library, *space);
          if (!repaired) return std::unexpected(repaired.error());
          return {};
        },
    });
  }
  // The model backfills, after the housekeeping, each under its runtime.
  if (auto curation = worker.runtimes.curation) {
    // The captured pointer keeps the curation runtime alive for as long as the step exists, even
    // if the worker's own pointer is reset.
    worker.drain_backfills.push_back(MaintenanceStep{
        .failure_prefix = "tessit skipped stale curation backfill: ",
        .needs_space = true,
        .run = [catalog, curation, batch = config.backfill_batch_size,
                log_line](const std::optional<platform::Uuid>& space) -> std::expected<void, std::string> {
          auto queued = backfill_stale_curation(catalog, *space, *curation, batch, log_line);
          if (!queued) return std::unexpected(queued.error());
          return {};
        },
    });
    // The same step goes into both lists. It is copied from the back of the drain list, so this
    // line must directly follow the push; with another push in between, the wrong step would be
    // copied.
    worker.maintenance_steps.push_back(worker.drain_backfills.back());
    // After a sweep that completed curation jobs: the space's people suggested again from the stored faces.
    worker.refresh_people_projection = [catalog](const platform::Uuid& space) -> std::expected<void, std::string> {
      // Made on the first rebuild and then reused by all later ones in the process.
      static const auto grouping = make_face_identity_grouping();
      const ml::CurationProfileIds ids;
      // The rebuild is tied to the built-in face curation and face embedding profile ids, not to
      // values read from the loaded runtime.
      auto rebuilt = db::catalog::run_people_suggestion_rebuild(catalog, space, ids.face_curation,
                                                                ids.face_identity_embedding, std::nullopt,
                                                                grouping.get());
      if (!rebuilt) return std::unexpected(rebuilt.error().message);
      return {};
    };
  }
  // After the curation backfill, before the other model backfills.
  worker.drain_backfills.push_back(MaintenanceStep{
      .failure_prefix = "tessit skipped missing-thumbnail backfill: ",
      .needs_space = true,
      .run = [catalog, library = worker.library, batch = config.backfill_batch_size](
                 const std::optional<platform::Uuid>& space) -> std::expected<void, std::string> {
        auto queued = backfill_missing_thumbnails(catalog, *library, *space, batch);
        if (!queued) return std::unexpected(queued.error());
        return {};
      },
  });
  // No runtime guards this step, so thumbnails are backfilled even when no model is loaded.
  worker.maintenance_steps.push_back(worker.drain_backfills.back());
  if (auto semantic = worker.runtimes.semantic) {
    // Like the curation backfill, this step holds the runtime itself, and its batch size is fixed
    // at startup.
    worker.drain_backfills.push_back(MaintenanceStep{
        .failure_prefix = "tessit skipped stale semantic backfill: ",
        .needs_space = true,
        .run = [catalog, semantic, batch = config.backfill_batch_size](
                   const std::optional<platform::Uuid>& space) -> std::expected<void, std::string> {
          auto queued = backfill_stale_semantic(catalog, *space, *semantic, batch);
          if (!queued) return std::unexpected(queued.error());
          return {};
        },
    });
    worker.maintenance_steps.push_back(worker.drain_backfills.back());
  }
  // Registered for maintenance only: the drain list gets no video moment step, unlike the stale
  // semantic backfill above.
  if (auto semantic = worker.runtimes.semantic) {
    // The video moments are embedded with the semantic model.
    worker.maintenance_steps.push_back(MaintenanceStep{
        .failure_prefix = "tessit skipped video moment backfill: ",
        .needs_space = true,
        .run = [catalog, library = worker.library, semantic, batch = config.backfill_batch_size](
                   const std::optional<platform::Uuid>& space) -> std::expected<void, std::string> {
          auto queued = backfill_video_moments(catalog, *library, *space, *semantic, batch);
          if (!queued) return std::unexpected(queued.error());
          return {};
        },
    });
  }
  if (auto ocr = worker.runtimes.ocr) {
    // The hook stays empty without an OCR runtime, so callers must test it before calling. The
    // lanes do not claim OCR jobs, which is why they have this path of their own.
    worker.run_ocr_jobs = [ocr](const std::optional<platform::Uuid>& space) { return run_ocr_jobs(*ocr, space); };
  }
  if (auto pet = worker.runtimes.pet) {
    // After a sweep that completed pet jobs: the space's pets grouped again from the stored detections.
    worker.refresh_pet_projection = [catalog, identity = pet->identity_profile().model_profile_id](
                                        const platform::Uuid& space) -> std::expected<void, std::string> {
      // The hook captured the profile id and not the runtime, so it groups under the identity
      // profile that was loaded at startup.
      auto clustered = db::catalog::recluster_pets(catalog, space, identity);
      if (!clustered) return std::unexpected(clustered.error());
      return {};
    };
    worker.drain_backfills.push_back(MaintenanceStep{
        .failure_prefix = "tessit skipped stale pet backfill: ",
        .needs_space = true,
        .run = [catalog, pet, batch = config.backfill_batch_size](
                   const std::optional<platform::Uuid>& space) -> std::expected<void, std::string> {
          auto queued = backfill_stale_pets(catalog, *space, *pet, batch);
          if (!queued) return std::unexpected(queued.error());
          return {};
        },
    });
    // Copies the pet step just pushed, so the drain and the maintenance pass queue pets in the
    // same way.
    worker.maintenance_steps.push_back(worker.drain_backfills.back());
  }
  if (auto ocr = worker.runtimes.ocr) {
    // The maintenance pass lists at most 64 OCR candidates; the drain, the whole batch.
    const auto ocr_backfill = [catalog, ocr, batch = config.backfill_batch_size](std::uint16_t most) {
      // Captures by value, because the lambda that makes it is gone by the time the step runs.
      return
          [catalog, ocr, batch, most](const std::optional<platform::Uuid>& space) -> std::expected<void, std::string> {
            auto queued = backfill_ocr(catalog, *space, *ocr, batch, most);
            if (!queued) return std::unexpected(queued.error());
            return {};
          };
    };
    // Pushed as two separate steps and not copied from one list to the other, because the ceiling
    // and the failure prefix differ.
    worker.maintenance_steps.push_back(MaintenanceStep{
        .failure_prefix = "tessit skipped OCR backfill: ", .needs_space = true, .run = ocr_backfill(64)});
    worker.drain_backfills.push_back(MaintenanceStep{.failure_prefix = "tessit skipped stale OCR backfill: ",
                                                     .needs_space = true,
                                                     .run = ocr_backfill(config.backfill_batch_size)});
  }
  return worker;
}

}  // namespace ambrisa::tessit

// The jobs family: the job list, one job's pause, resume and cancellation,
// the cancellation of all outstanding work, a source's scan stop and index
// clearing, and the library pipeline's progress.
#include "ambrisa/db/catalog/job_control.hpp"
#include "common/families.hpp"
#include "common/operation_support.hpp"
#include "jobs/job_records.hpp"

namespace ambrisa::commands {
namespace {

// The hook in the context may be unset, so handlers go through this check instead of calling it
// directly. They do so after their catalog call has succeeded, never before it.
void raise_job_queue_changed(const CommandContext& context) {
  if (context.job_queue_changed) context.job_queue_changed();
}

// The desktop first tidies the queue: import scans and running scans whose
// library the space no longer manages are canceled. The server lists as it is.
CommandResult job_progress_command(const CommandCall& call) {
  COMMAND_TRY(pool, command_pool(call.context));
  if (call.program == Program::desktop) {
    auto conn = (*pool)->acquire();
    if (!conn) return std::unexpected(catalog_failure(conn.error()));
    // Tidying comes before the listing so that the answer already shows its effect, and a failure
    // in either step fails the command instead of answering an untidied list.
    if (auto done = db::cancel_orphaned_scans(**conn, call.context.space); !done) {
      return std::unexpected(catalog_failure(done.error()));
    }
    if (auto done = cancel_orphaned_running_scans(**pool, call.context.space); !done) {
      return std::unexpected(catalog_failure(done.error()));
    }
  }
  auto jobs = list_job_progress(**pool, call.context.space);
  if (!jobs) return std::unexpected(catalog_failure(jobs.error()));
  return ambrisa::json::write_value(*jobs);
}

CommandResult cancel_job_command(const CommandCall& call) {
  COMMAND_TRY(job_id, required_uuid_input(call.input, "jobId"));
  COMMAND_TRY(pool, command_pool(call.context));
  auto canceled = cancel_job_and_scan_work(**pool, call.context.space, *job_id);
  if (!canceled) return std::unexpected(catalog_failure(canceled.error()));
  // No signal when nothing was canceled, so repeating a cancel does not stir the listener; the
  // client still gets the result as its answer.
  if (*canceled) raise_job_queue_changed(call.context);
  return *canceled;
}

// One command serves both directions: paused true pauses the job and false resumes it. As with
// cancel_job, the hook is raised only when something changed.
CommandResult set_job_paused_command(const CommandCall& call) {
  COMMAND_TRY(job_id, required_uuid_input(call.input, "jobId"));
  COMMAND_TRY(paused, required_bool_input(call.input, "paused"));
  COMMAND_TRY(pool, command_pool(call.context));
  auto conn = (*pool)->acquire();
  if (!conn) return std::unexpected(catalog_failure(conn.error()));
  auto changed = db::set_job_paused(**conn, call.context.space, *job_id, *paused);
  if (!changed) return std::unexpected(catalog_failure(changed.error()));
  if (*changed) raise_job_queue_changed(call.context);
  return *changed;
}

CommandResult cancel_queued_jobs_command(const CommandCall& call) {
  COMMAND_TRY(pool, command_pool(call.context));
  auto conn = (*pool)->acquire();
  if (!conn) return std::unexpected(catalog_failure(conn.error()));
  auto canceled = db::cancel_queued_jobs(**conn, call.context.space);
  if (!canceled) return std::unexpected(catalog_failure(canceled.error()));
  // Raised even when nothing was canceled, unlike the single-job commands above, which raise it
  // only for a change.
  raise_job_queue_changed(call.context);
  return *canceled;
}

using SourceRoutine = std::expected<std::uint64_t, db::DbError> (*)(const db::Pool&, const Uuid&, const Uuid&);

// Shared by the scan stop and the index clearing: both take a source's id, run a catalog routine
// within the space, raise the hook whatever the count and answer that count. The key is a
// parameter because one command calls the field libraryId and the other sourceId.
CommandResult source_scan_command(const CommandCall& call, std::string_view key, SourceRoutine routine) {
  COMMAND_TRY(source_id, required_uuid_input(call.input, key));
  COMMAND_TRY(pool, command_pool(call.context));
  auto count = routine(**pool, call.context.space, *source_id);
  if (!count) return std::unexpected(catalog_failure(count.error()));
  raise_job_queue_changed(call.context);
  return *count;
}

CommandResult stop_library_scan_command(const CommandCall& call) {
  return source_scan_command(call, "libraryId", catalog::stop_library_scan);
}

CommandResult clear_source_index_command(const CommandCall& call) {
  return source_scan_command(call, "sourceId", catalog::clear_source_index);
}

// The desktop's pipeline view always gets the six stages; the server answers
// the stages that have counted jobs.
CommandResult library_pipeline_progress_command(const CommandCall& call) {
  COMMAND_TRY(pool, command_pool(call.context));
  auto progress = fetch_pipeline_progress(**pool, call.context.space);
  if (!progress) return std::unexpected(catalog_failure(progress.error()));
  // Filtered after the fetch, so both programs start from the same progress and only the stages
  // list differs.
  if (call.program == Program::server) progress->stages = nonempty_pipeline_stages(progress->stages);
  return ambrisa::json::write_value(*progress);
}

// The handlers live in an unnamed namespace, so this table is their only way out of the source
// file; a new one must be listed here to be reachable.
constexpr Operation kJobsOperations[] = {
    {"job_progress", kEveryProgram, job_progress_command},
    {"cancel_job", kEveryProgram, cancel_job_command},
    {"set_job_paused", kEveryProgram, set_job_paused_command},
    {"cancel_queued_jobs", kEveryProgram, cancel_queued_jobs_command},
    {"stop_library_scan", kEveryProgram, stop_library_scan_command},
    {"clear_source_index", kEveryProgram, clear_source_index_command},
    {"library_pipeline_progress", kEveryProgram, library_pipeline_progress_command},
};

}  // namespace

// The table has static storage, so the Family may go on referring to it after this returns.
Family jobs_family() { return {"jobs", kJobsOperations}; }

}  // namespace ambrisa::commands

/*
 * Reads a job's current state and pause request, so that code working on the job can notice a
 * change.
 */
#include "ambrisa/db/catalog/job_interruption.hpp"

#include "ambrisa/db/row.hpp"

namespace ambrisa::db::catalog {

std::expected<JobInterruption, DbError> fetch_job_interruption(Connection& conn, const platform::Uuid& job_id) {
  auto rows = conn.query_prepared("SELECT state, pause_requested FROM jobs WHERE job_id = $1", {job_id});
  if (!rows) return std::unexpected(rows.error());
  // An unknown job id is no error: the result keeps its default values.
  JobInterruption found;
  for (auto row : *rows) {
    auto state = row.get<std::string>("state");
    if (!state) return std::unexpected(state.error());
    auto parsed = parse_job_state(*state);
    if (!parsed) return std::unexpected(parsed.error());
    found.state = *parsed;
    // The pause flag is read only for a running job; in other states it keeps its default.
    if (*parsed == JobState::Running) {
      auto pause = row.get<bool>("pause_requested");
      if (!pause) return std::unexpected(pause.error());
      found.pause_requested = *pause;
    }
  }
  return found;
}

}  // namespace ambrisa::db::catalog

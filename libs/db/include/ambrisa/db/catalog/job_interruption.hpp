#pragma once

// What a running job looks at between its steps: whether its row was
// canceled and whether a pause was asked of it, read in one statement.

#include "ambrisa/db/connection.hpp"
#include "ambrisa/db/error.hpp"
#include "ambrisa/db/jobs.hpp"
#include "ambrisa/platform/uuid.hpp"

#include <expected>
#include <optional>

namespace ambrisa::db::catalog {

struct JobInterruption {
  // The row's state; none when the row is gone.
  std::optional<JobState> state;
  // Whether a pause was requested; none unless the row is running.
  std::optional<bool> pause_requested;
};

// The same answers as fetch_job_state and job_pause_requested, from one
// reading of the row.
std::expected<JobInterruption, DbError> fetch_job_interruption(Connection& conn, const platform::Uuid& job_id);

}  // namespace ambrisa::db::catalog

#pragma once

#include "ambrisa/db/jobs.hpp"
#include "ambrisa/db/pool.hpp"
#include "ambrisa/library/context.hpp"
#include "ambrisa/platform/process.hpp"
#include "ambrisa/tessit/config.hpp"
#include "ambrisa/tessit/lanes.hpp"

#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace ambrisa::tessit {

// What every branch may use: the catalog, the library context, the tool paths and the runtimes.
struct ExecutorContext {
  db::Pool pool;
  std::shared_ptr<library::LibraryContext> library;
  WorkerToolPaths tools;
};

// One job kind's work. It completes the job itself under its lease on
// success; a failure is the text stored as the job's last error. The signal
// turns true when the job is canceled (it is never raised for import scans).
using JobBranch = std::function<std::expected<void, std::string>(
    const ExecutorContext& context, const LaneSet& lanes, const db::Job& job, const platform::CancellationToken& signal)>;

// The branches this worker has, by kind.
using JobBranches = std::map<db::JobKind, JobBranch>;

// The detail of the first progress report: the payload's relativePath, else
// its path, when the payload is an object holding it as a string.
std::optional<std::string> job_progress_detail(const db::Job& job);

// Runs one claimed job: records the first progress report (proving the
// lease), checks that this worker can run the kind, watches the job for
// cancellation while its branch runs, and turns the branch's result into the
// outcome: success, or the failure's text.
std::expected<void, std::string> execute_job(const ExecutorContext& context, const JobBranches& branches,
                                             const LaneSet& lanes, const db::Job& job);

}  // namespace ambrisa::tessit

#pragma once

#include "ambrisa/db/jobs.hpp"
#include "ambrisa/tessit/config.hpp"
#include "ambrisa/tessit/executor.hpp"
#include "ambrisa/tessit/job_lane.hpp"
#include "ambrisa/tessit/local_worker.hpp"

#include <expected>
#include <functional>
#include <map>
#include <string>

namespace ambrisa::tessit {

// The local modes' start-up over the catalog, in order: open the catalog
// (connect, migrate, repair), build the library context (with the file
// credential store when AMBRISA_CREDENTIALS_FILE is set), read the
// configuration, and attempt the analysis runtimes its switches allow, each
// one that cannot load reported by its line.
std::expected<LocalWorker, WorkerError> start_local_worker(WorkerMode mode, const WorkerHostContract& contract,
                                                           const EnvReader& env, JobBranches branches,
                                                           std::function<void(const std::string&)> log_line);

}  // namespace ambrisa::tessit

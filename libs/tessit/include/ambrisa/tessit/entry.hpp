#pragma once

#include "ambrisa/tessit/config.hpp"
#include "ambrisa/tessit/local_worker.hpp"
#include "ambrisa/tessit/worker_error.hpp"

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace ambrisa::tessit {

// Brings up a local mode: opens the catalog (a failure is WorkerError::Database),
// builds the library context, reads the configuration and attempts the
// analysis runtimes, each unavailable one reported by its line.
using LocalStartup =
    std::function<std::expected<LocalWorker, WorkerError>(WorkerMode, const WorkerHostContract&, const EnvReader&)>;

struct WorkerPrograms {
  LocalStartup start_local;
  std::function<std::expected<void, WorkerError>()> run_remote_worker;
  EnvReader env = process_env();
  std::function<void(const std::string&)> log_line;
};

// How run_worker ended: the error, if any, and whether loops were left
// running (a job mid-way when Ctrl-C came) so that the process must end
// without waiting for them.
struct WorkerEnd {
  std::expected<void, WorkerError> result;
  bool abandon_running_loops = false;
};

// Selects the mode from the first argument and runs it.
WorkerEnd run_worker(std::optional<std::string_view> first_argument, const WorkerPrograms& programs);

// The process entry: runs run_worker on the "tessit-runtime" thread (16 MiB
// stack), writes "tessit: {}" for a failure and returns the exit status
// (0 or 1). Ends the process itself when loops had to be abandoned.
int worker_main(int argc, char** argv, const WorkerPrograms& programs);

}  // namespace ambrisa::tessit

#pragma once

#include "ambrisa/db/jobs.hpp"
#include "ambrisa/ml/semantic_siglip2.hpp"
#include "ambrisa/tessit/branches/semantic_branch.hpp"
#include "ambrisa/tessit/config.hpp"
#include "ambrisa/tessit/executor.hpp"
#include "ambrisa/tessit/job_lane.hpp"
#include "ambrisa/tessit/local_worker.hpp"

#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>

namespace ambrisa::tessit {

// The semantic runtime of a worker, local or remote: the embedder opened
// from the model files under the runtime root (ONNX Runtime resolved from
// there by the model layer) with the worker's AI resource budget. Null when
// none of the semantic files is installed; the model layer's message when
// they are there but cannot be opened.
std::expected<std::shared_ptr<SemanticRuntime>, std::string> start_semantic_runtime(
    const std::filesystem::path& runtime_root, const ml::Siglip2PinnedDigests& pins = ml::siglip2_pinned_digests());

// The local modes' start-up over the catalog, in order: open the catalog
// (connect, migrate, repair), build the library context (with the file
// credential store when AMBRISA_CREDENTIALS_FILE is set), read the
// configuration, and attempt the analysis runtimes its switches allow, each
// one that cannot load reported by its line.
std::expected<LocalWorker, WorkerError> start_local_worker(WorkerMode mode, const WorkerHostContract& contract,
                                                           const EnvReader& env, JobBranches branches,
                                                           std::function<void(const std::string&)> log_line);

}  // namespace ambrisa::tessit

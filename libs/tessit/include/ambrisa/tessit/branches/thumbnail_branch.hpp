#pragma once

#include "ambrisa/media/probe.hpp"
#include "ambrisa/tessit/executor.hpp"

namespace ambrisa::tessit {

// The media engine of a worker: a tool found below the runtime root is used
// from there, else the tool of that name on this system's PATH.
media::MediaEngine media_engine_for(const WorkerToolPaths& tools);

// The generate_thumbnail branch: renders and records the tier, checks that
// the job was not canceled meanwhile, schedules the analyses the tier calls
// for (those whose engine this worker has), and completes the job under its lease.
JobBranch thumbnail_branch();

}  // namespace ambrisa::tessit

#pragma once

// Giving back the memory of the analysis runtimes' loaded model sessions
// after a long idle spell, without tearing the runtimes down: the next job
// that needs a model loads its session again.

#include "ambrisa/tessit/lanes.hpp"

namespace ambrisa::tessit {

// Drops the cached sessions of the curation, semantic and pet runtimes that
// are present, in that order (each waits for an inference in progress to
// end). Never fails; releasing twice changes nothing.
void release_idle_sessions(const AnalysisRuntimes& runtimes);

}  // namespace ambrisa::tessit

#pragma once

// The analyze_video_moment_asset branch: the worker takes still frames inside
// the planned windows of a video, embeds each with its local semantic model
// and stores one row per window and sample, so that search by words finds the
// moment of a video in which something is seen.

#include "ambrisa/tessit/executor.hpp"

namespace ambrisa::tessit {

// The executor branch: checks the payload against the loaded model, indexes
// the video's moments and completes the job under its lease.
JobBranch video_moment_branch();

}  // namespace ambrisa::tessit

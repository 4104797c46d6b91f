#pragma once

// The executor branches of the catalog jobs these handlers run: import_scan,
// hash_asset, extract_metadata, observe_sidecar and observe_media_pairs.

#include "ambrisa/tessit/executor.hpp"

#include <atomic>
#include <memory>

namespace ambrisa::tessit::handlers {

// `group_raw_jpeg_pairs` is the worker's RAW+JPEG pairing switch, read when a
// scan queues its pairs job.
JobBranches catalog_job_branches(std::shared_ptr<std::atomic<bool>> group_raw_jpeg_pairs =
                                     std::make_shared<std::atomic<bool>>(false));

}  // namespace ambrisa::tessit::handlers

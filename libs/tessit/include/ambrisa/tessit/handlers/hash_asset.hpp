#pragma once

// The body of a hash_asset job: hash the discovered file while probing its
// metadata, record the hash on its library file while it is unchanged since
// the scan, then catalogue it as an asset in the same run, under the same
// lease, with the metadata step.

#include "ambrisa/db/jobs.hpp"
#include "ambrisa/library/errors.hpp"
#include "ambrisa/platform/process.hpp"
#include "ambrisa/tessit/handlers/context.hpp"

#include <chrono>
#include <expected>
#include <string>

namespace ambrisa::tessit::handlers {

// How long the hash read of one file may take.
inline constexpr std::chrono::seconds kHashReadLimit{90};

// The file's blob hash. A file whose size or time differs from what the scan
// saw (before or after hashing, or in the catalog) fails with "file changed
// after discovery and must be scanned again: " and its path. The metadata
// step's failures fail the job; on success the job row is complete. The
// signal stops the probe at once ("library job was canceled").
std::expected<std::string, library::LibraryError> run_hash_asset_job(
    const HandlerContext& context, const db::Job& job,
    const platform::CancellationToken& interrupt = platform::CancellationToken());

}  // namespace ambrisa::tessit::handlers

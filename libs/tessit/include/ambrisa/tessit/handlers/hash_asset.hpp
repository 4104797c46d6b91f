#pragma once

// The body of a hash_asset job: read the discovered file (through a local
// copy when it lies on a network location), hash it while probing its
// metadata, record the hash on its library file while the catalog still
// holds the scan's observation, then catalogue it as an asset in the same
// run, under the same lease, with the metadata step.

#include "ambrisa/db/jobs.hpp"
#include "ambrisa/library/errors.hpp"
#include "ambrisa/platform/mounts.hpp"
#include "ambrisa/platform/process.hpp"
#include "ambrisa/tessit/handlers/context.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>

namespace ambrisa::tessit::handlers {

// How long the hash read of one file may take.
inline constexpr std::chrono::seconds kHashReadLimit{90};

struct HashJobSettings {
  std::chrono::seconds hash_read_limit = kHashReadLimit;
  // Which sources lie on a network location; those are hashed and probed
  // from a copy in the cache root's processing staging folder.
  std::function<bool(const std::filesystem::path&)> is_network = &platform::is_network_path;
};

// The file's blob hash. A file whose hashed length differs from the scan's,
// whose library file no longer holds the scan's observation, or that changes
// while it is copied for staging fails with "file changed after discovery and
// must be scanned again: " and its path. A hash read that takes longer than
// the limit fails with "import-scan discovery task failed: hash read timed
// out after N seconds: " and the read path. The metadata step's failures fail
// the job; on success the job row is complete. The signal stops the probe at
// once ("library job was canceled").
std::expected<std::string, library::LibraryError> run_hash_asset_job(
    const HandlerContext& context, const db::Job& job,
    const platform::CancellationToken& interrupt = platform::CancellationToken(),
    const HashJobSettings& settings = HashJobSettings());

}  // namespace ambrisa::tessit::handlers

#pragma once

// The body of a hash_asset job: hash the discovered file, record the hash on
// its library file while it is unchanged since the scan, queue the file's
// extract_metadata job and complete.

#include "ambrisa/db/jobs.hpp"
#include "ambrisa/library/errors.hpp"
#include "ambrisa/tessit/handlers/context.hpp"

#include <expected>
#include <string>

namespace ambrisa::tessit::handlers {

// The file's blob hash. A file whose size or time differs from what the scan
// saw (before or after hashing, or in the catalog) fails with "file changed
// after discovery and must be scanned again: " and its path.
std::expected<std::string, library::LibraryError> run_hash_asset_job(const HandlerContext& context,
                                                                     const db::Job& job);

}  // namespace ambrisa::tessit::handlers

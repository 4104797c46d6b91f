#pragma once

// The body of an import_scan job: the scan row, the source's reachability,
// the discovery walk, the discovery snapshot in library_files and
// library_scan_items, the follow-up jobs, the finalisation that closes the
// scan and marks unseen files missing, the pairs job and the completion.

#include "ambrisa/db/jobs.hpp"
#include "ambrisa/library/errors.hpp"
#include "ambrisa/tessit/discovery.hpp"
#include "ambrisa/tessit/handlers/context.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <unordered_set>
#include <vector>

namespace ambrisa::tessit::handlers {

inline constexpr std::size_t kSnapshotChunk = 256;
inline constexpr std::int64_t kScanLeaseSeconds = 120;

// Runs the scan; the number of discovered files. `canceled` is the job's
// cancellation signal: set from outside, or by the watcher that polls the
// job's state while the walk runs; the walk stops at its next entry.
std::expected<std::uint64_t, library::LibraryError> create_scan_and_discover_files(const HandlerContext& context,
                                                                                   const db::Job& job,
                                                                                   std::atomic<bool>& canceled);

// Newest first; equal times by path, component by component.
void order_discovered_files(std::vector<DiscoveredFile>& files);

// One snapshot statement for a chunk; adds the paths that need processing to `needs_processing`.
std::expected<void, library::LibraryError> record_discovery_snapshot(const db::Pool& pool,
                                                                     const platform::Uuid& library_id,
                                                                     const platform::Uuid& scan_id,
                                                                     const std::filesystem::path& discovery_root,
                                                                     std::span<const DiscoveredFile> chunk,
                                                                     std::unordered_set<std::string>& needs_processing);

}  // namespace ambrisa::tessit::handlers

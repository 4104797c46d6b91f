#pragma once

// What every catalog job handler of the worker shares: its error texts, the
// interruption check between steps, completion with the scan item the job
// stands for, and the path and time conversions of discovered files.

#include "ambrisa/db/jobs.hpp"
#include "ambrisa/db/pool.hpp"
#include "ambrisa/library/errors.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace ambrisa::tessit::handlers {

using library::LibraryError;

inline constexpr std::string_view kExpectedRunningJob = "expected a running import-scan job";
inline constexpr std::string_view kJobCanceled = "library job was canceled";
inline constexpr std::string_view kJobPaused = "library job was paused";
inline constexpr std::string_view kLeaseLost = "the import job lease was lost before completion";
inline constexpr std::string_view kScanAlreadyFinalized = "the library scan was already finalized by another attempt";

// A handler's own failure with a fixed text.
LibraryError job_error(std::string_view text);
// A catalog failure, shown with the catalog's message alone.
LibraryError catalog_error(const db::DbError& error);
bool is_cancellation(const LibraryError& error);

// "library job was canceled" when the job's state is canceled, else "library
// job was paused" when a pause was requested while it runs.
std::expected<void, LibraryError> check_job_interruption(const db::Pool& pool, const db::Job& job);

// The scan item a completed job settles.
struct ScanItemOutcome {
  platform::Uuid scan_id;
  std::string relative_path;
  std::string outcome;  // "merged", "indexed" or "skipped"
};

// Completes the job (succeeded, or paused on request) and, when given, moves
// its pending scan item to the outcome, in one transaction. false: the lease
// was lost and nothing changed. A scan item that is not pending rolls back and
// fails with InvalidLibraryScanOutcome.
std::expected<bool, db::DbError> finish_job(const db::Pool& pool, const db::Job& job,
                                            const std::optional<ScanItemOutcome>& item);

// A running scan becomes canceled; true when it was running.
std::expected<bool, db::DbError> mark_library_scan_canceled(const db::Pool& pool, const platform::Uuid& scan_id,
                                                            const platform::Uuid& library_id);

// The path below `root` as "/"-joined plain components.
std::expected<std::string, LibraryError> relative_library_path(const std::filesystem::path& path,
                                                               const std::filesystem::path& root);

// Nanoseconds since the Unix epoch of a file time; refused before 1970 or
// beyond the signed 64-bit range.
std::expected<std::int64_t, LibraryError> file_modified_unix_nanos(std::filesystem::file_time_type modified,
                                                                   const std::filesystem::path& path);

// A discovered byte length as a signed 64-bit number.
std::expected<std::int64_t, LibraryError> checked_byte_length(std::uint64_t size, const std::filesystem::path& path);

}  // namespace ambrisa::tessit::handlers

#pragma once

// The worker's bookkeeping of a library scan: the scan row opened, closed,
// failed or canceled, the files a walk saw with the items they need, and the
// outcome of each item.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ambrisa/db/connection.hpp"
#include "ambrisa/db/error.hpp"
#include "ambrisa/db/jobs.hpp"
#include "ambrisa/db/value.hpp"
#include "ambrisa/platform/uuid.hpp"

namespace ambrisa::db::catalog {

// Opens the scan row once; a repeated attempt finds it there.
std::expected<void, DbError> open_library_scan(Connection& conn, const platform::Uuid& scan_id,
                                               const platform::Uuid& library_id);
// Each ends a running scan: true when this call ended it.
std::expected<bool, DbError> mark_library_scan_canceled(Connection& conn, const platform::Uuid& scan_id,
                                                        const platform::Uuid& library_id);
std::expected<bool, DbError> mark_library_scan_succeeded(Connection& conn, const platform::Uuid& scan_id,
                                                         const platform::Uuid& library_id);
// Fails the running scan in one transaction while the job is still running
// under the lease (false, changing nothing, when it is not).
std::expected<bool, DbError> mark_library_scan_failed_under_lease(Connection& conn, const platform::Uuid& job_id,
                                                                  const std::optional<platform::Uuid>& lease_owner,
                                                                  const platform::Uuid& scan_id,
                                                                  const platform::Uuid& library_id);
// The scan's state, none when the library has no such scan.
std::expected<std::optional<std::string>, DbError> library_scan_state(Connection& conn, const platform::Uuid& scan_id,
                                                                     const platform::Uuid& library_id);
// Files of the library the scan did not see become missing (the trash folder aside).
std::expected<void, DbError> mark_unseen_library_files_missing(Connection& conn, const platform::Uuid& library_id,
                                                               const platform::Uuid& scan_id);

// One file a walk found.
struct ScannedFile {
  std::string relative_path;
  std::int64_t byte_length = 0;
  std::int64_t modified_unix_nanos = 0;
};
// Records the files as seen by the scan (a changed size or time forgets the
// hash) and their scan items, pending when the file still needs hashing, else
// skipped; the relative paths of the pending ones.
std::expected<std::vector<std::string>, DbError> record_scanned_files(Connection& conn,
                                                                      const platform::Uuid& library_id,
                                                                      const platform::Uuid& scan_id,
                                                                      const std::vector<ScannedFile>& files);

// A pending item's outcome; the number of items changed (0 or 1).
std::expected<std::uint64_t, DbError> settle_pending_scan_item(Connection& conn, const platform::Uuid& scan_id,
                                                              std::string_view relative_path,
                                                              std::string_view outcome);
// finish_job and settle_pending_scan_item as one transaction in one
// statement: the job row (locked first, as finish_job's own transaction
// would), then the pending item; the job finishes only with its item.
// false: the job is no longer this lease's, nothing changed.
// InvalidLibraryScanOutcome: the job is the lease's but the item is not
// pending; nothing changed.
std::expected<bool, DbError> finish_job_settling_scan_item(Connection& conn, const Job& job,
                                                           const platform::Uuid& scan_id,
                                                           std::string_view relative_path, std::string_view outcome);
// A pending item fails with the error text as given.
std::expected<bool, DbError> mark_pending_scan_item_failed(Connection& conn, const platform::Uuid& scan_id,
                                                           std::string_view relative_path, std::string_view error);

}  // namespace ambrisa::db::catalog

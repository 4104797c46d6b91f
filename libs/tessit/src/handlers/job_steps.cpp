/*
 * Shared steps for job handlers: they turn database failures into LibraryError, poll a job's row
 * for cancel and pause requests, close a job, and convert file paths, times and sizes into the
 * forms the catalog takes. Stop requests travel as ordinary errors whose message is a fixed text,
 * so a handler returns them like a failure and is_cancellation tells them apart later. The
 * conversions refuse a value that does not fit instead of clamping it.
 */
#include "ambrisa/tessit/handlers/job_steps.hpp"
#include "ambrisa/db/catalog/job_interruption.hpp"
#include "ambrisa/db/catalog/library_scan_steps.hpp"
#include "ambrisa/platform/utf8.hpp"

#include <chrono>
#include <limits>
#include <utility>

namespace ambrisa::tessit::handlers {

namespace {

using Kind = LibraryError::Kind;

}  // namespace

LibraryError job_error(std::string_view text) { return LibraryError::make(Kind::Io, std::string(text)); }

LibraryError catalog_error(const db::DbError& error) { return LibraryError::catalog(error.message()); }

// Compares the message text, so a cancellation must be raised with exactly kJobCanceled. A pause
// carries kJobPaused and does not match.
bool is_cancellation(const LibraryError& error) { return error.message() == kJobCanceled; }

std::expected<void, LibraryError> check_job_interruption(const db::Pool& pool, const db::Job& job) {
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(catalog_error(conn.error()));
  // The row's state and its pause request in one round trip.
  auto found = db::catalog::fetch_job_interruption(**conn, job.job_id);
  if (!found) return std::unexpected(catalog_error(found.error()));
  // Cancellation is tested before the pause, so a canceled row that also has a pause request
  // reports kJobCanceled. An absent pause flag counts as no request.
  if (found->state == db::JobState::Canceled) return std::unexpected(job_error(kJobCanceled));
  if (found->pause_requested.value_or(false)) return std::unexpected(job_error(kJobPaused));
  return {};
}

// Has three results: true once everything is committed, false when db::finish_job declines and the
// transaction is rolled back, and an error otherwise. The outcome text and the lease are checked
// before a transaction is opened.
std::expected<bool, db::DbError> finish_job(const db::Pool& pool, const db::Job& job,
                                            const std::optional<ScanItemOutcome>& item) {
  if (item && item->outcome != "merged" && item->outcome != "indexed" && item->outcome != "skipped") {
    return std::unexpected(db::DbError(db::DbErrorCode::InvalidLibraryScanOutcome));
  }
  if (!job.lease_owner) return std::unexpected(db::DbError(db::DbErrorCode::JobHasNoLease));
  auto tx = pool.begin();
  if (!tx) return std::unexpected(tx.error());
  auto finished = db::finish_job(**tx, job);
  if (!finished) return std::unexpected(finished.error());
  if (!*finished) {
    auto rolled = tx->rollback();
    if (!rolled) return std::unexpected(rolled.error());
    return false;
  }
  if (item) {
    auto changed = db::catalog::settle_pending_scan_item(**tx, item->scan_id, item->relative_path, item->outcome);
    if (!changed) return std::unexpected(changed.error());
    // Exactly one pending item must change. With 0 or 2 rows the function returns before the
    // commit, so the job is not finished without its scan item being settled.
    if (*changed != 1) return std::unexpected(db::DbError(db::DbErrorCode::InvalidLibraryScanOutcome));
  }
  auto committed = tx->commit();
  if (!committed) return std::unexpected(committed.error());
  return true;
}

std::expected<bool, db::DbError> mark_library_scan_canceled(const db::Pool& pool, const platform::Uuid& scan_id,
                                                            const platform::Uuid& library_id) {
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(conn.error());
  return db::catalog::mark_library_scan_canceled(**conn, scan_id, library_id);
}

std::expected<std::string, LibraryError> relative_library_path(const std::filesystem::path& path,
                                                               const std::filesystem::path& root) {
  const auto escaped = [&] {
    return LibraryError::make(Kind::Io, "discovered path escaped its managed-library root: " + path.string());
  };
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r) {
    if (r->empty()) continue;  // a trailing separator of the root
    if (p == path.end() || *p != *r) return std::unexpected(escaped());
    ++p;
  }
  std::string joined;
  for (; p != path.end(); ++p) {
    const std::string part = p->string();
    // A matching prefix is not enough: in /srv/lib/../x the ".." would climb back out of the root.
    // An empty part, as left by a trailing separator, is refused too.
    if (part.empty() || part == "." || part == ".." || part == "/") return std::unexpected(escaped());
    if (!platform::is_valid_utf8(part)) {
      return std::unexpected(LibraryError::make(Kind::NonUnicodePath, path.string()));
    }
    if (!joined.empty()) joined += '/';
    joined += part;
  }
  // Reached with nothing joined when the path is the root itself.
  if (joined.empty()) return std::unexpected(escaped());
  return joined;
}

std::expected<std::int64_t, LibraryError> file_modified_unix_nanos(std::filesystem::file_time_type modified,
                                                                   const std::filesystem::path& path) {
  using namespace std::chrono;
  // The file clock's epoch differs from the Unix epoch; the sum is checked so
  // that neither end of the range overflows.
  const std::int64_t since_file_epoch = duration_cast<nanoseconds>(modified.time_since_epoch()).count();
  const std::int64_t file_epoch_in_unix =
      duration_cast<nanoseconds>(file_clock::to_sys(file_clock::time_point{}).time_since_epoch()).count();
  std::int64_t nanos = 0;
  // A sum overflows only when both operands have the same sign, so the sign of the first tells
  // which end was passed. With a file epoch at 150, a file time of -100 gives 50, and -200 gives
  // -50, which the check below rejects; exactly 0 is accepted.
  if (__builtin_add_overflow(since_file_epoch, file_epoch_in_unix, &nanos)) {
    return std::unexpected(LibraryError::make(since_file_epoch < 0 ? Kind::TimestampBeforeEpoch : Kind::MetadataOutOfRange,
                                              path.string()));
  }
  if (nanos < 0) return std::unexpected(LibraryError::make(Kind::TimestampBeforeEpoch, path.string()));
  return nanos;
}

std::expected<std::int64_t, LibraryError> checked_byte_length(std::uint64_t size, const std::filesystem::path& path) {
  // The largest accepted size is 2^63 - 1; anything above would not survive the cast to a signed
  // value.
  if (size > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return std::unexpected(LibraryError::make(Kind::MetadataOutOfRange, path.string()));
  }
  return static_cast<std::int64_t>(size);
}

}  // namespace ambrisa::tessit::handlers

/*
 * Runs an import scan from its job row to the follow-up jobs. create_scan_and_discover_files opens
 * the scan record, discovers the files in a local folder or a remote store's mirror, and sorts
 * them newest first. It then goes over the list twice in chunks: the first pass records the
 * snapshot and collects the paths that need processing, the second queues work for those paths.
 * Closing the scan, queueing the pairs job and finishing the job come last, in that order.
 * Progress reports renew the lease along the way, and a lost lease ends the run.
 */
#include "ambrisa/tessit/handlers/import_scan.hpp"

#include "ambrisa/db/catalog/library_scan_steps.hpp"
#include "ambrisa/db/catalog/sources.hpp"
#include "ambrisa/db/enqueue.hpp"
#include "ambrisa/library/catalog.hpp"
#include "ambrisa/library/source_operator.hpp"
#include "ambrisa/tessit/handlers/follow_ups.hpp"
#include "ambrisa/tessit/handlers/job_steps.hpp"
#include "ambrisa/tessit/handlers/payloads.hpp"
#include "ambrisa/tessit/handlers/remote_mirror.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <stop_token>
#include <system_error>
#include <thread>

namespace ambrisa::tessit::handlers {

namespace {

using Kind = LibraryError::Kind;

// The pause between two state reads: at 10 ms there are at most about 100 reads a second while a
// walk runs, and a cancellation is noticed roughly that soon after it is stored.
constexpr auto kCancellationPoll = std::chrono::milliseconds(10);

LibraryError lease_lost() { return job_error(kLeaseLost); }

template <class T>
std::expected<T, LibraryError> from_db(std::expected<T, db::DbError> value) {
  if (!value) return std::unexpected(catalog_error(value.error()));
  return std::move(*value);
}

// The template above moves a value out, which a void result does not have. Overload resolution
// prefers this plain function for void results.
std::expected<void, LibraryError> from_db(std::expected<void, db::DbError> value) {
  if (!value) return std::unexpected(catalog_error(value.error()));
  return {};
}

// Polls the job's state until it reads canceled (then sets the flag), a read
// fails, or the walk is over.
void watch_job_cancellation(const db::Pool& pool, const platform::Uuid& job_id, std::atomic<bool>& canceled,
                            std::stop_token stop) {
  // A failed read ends the watch without setting the flag. The walk then runs to its end, and the
  // interruption check after it has to find a cancellation.
  while (!stop.stop_requested()) {
    auto conn = pool.acquire();
    if (!conn) return;
    auto state = db::fetch_job_state(**conn, job_id);
    if (!state) return;
    if (*state == db::JobState::Canceled) {
      canceled.store(true);
      return;
    }
    std::this_thread::sleep_for(kCancellationPoll);
  }
}

// What a scan found and the folder its relative paths are measured against:
// the source's root for a local folder, the mirror for a remote store.
struct Discovery {
  std::filesystem::path root;
  // Paths are kept as discovered; relative_library_path measures them against root later, so the
  // two must come from the same walk or mirror.
  std::vector<DiscoveredFile> files;
};

// Steps up to the walk: interruption, source row, provider, operator, probe, discovery.
std::expected<Discovery, LibraryError> discover(const HandlerContext& context, const db::Job& job,
                                                const ImportScanPayload& payload, std::atomic<bool>& canceled) {
  const auto& pool = context.pool;
  // The cheap checks come first: a job already interrupted touches neither the source nor its
  // provider.
  if (auto ok = check_job_interruption(pool, job); !ok) return std::unexpected(ok.error());

  auto source = from_db(db::catalog::fetch_managed_library(pool, job.space_id, payload.library_id));
  if (!source) return std::unexpected(source.error());
  if (!*source) return std::unexpected(LibraryError::make(Kind::SourceNotFound, payload.library_id.to_string()));
  const std::string root_path = std::move((*source)->root_path);
  // The walk goes where the catalog says the source lies; a payload that names
  // another folder is refused rather than walked.
  if (root_path != payload.root_path) {
    return std::unexpected(job_error("import scan root does not match its library source: " + payload.root_path));
  }

  auto provider = library::catalog::load_library_provider(pool, job.space_id, payload.library_id);
  if (!provider) return std::unexpected(provider.error());
  if (!*provider) {
    return std::unexpected(LibraryError::make(Kind::ProviderMetadataMissing, payload.library_id.to_string()));
  }
  auto op = library::open_source_operator(context.library,
                                          library::ManagedLibraryRow{payload.library_id, root_path}, **provider);
  if (!op) return std::unexpected(op.error());

  if (op->kind != library::ProviderKind::Filesystem) {
    // A remote root is probed before the download starts. A root that is not found is reported as
    // an offline source, while other storage errors keep their details through the mapping.
    if (auto root = op->storage.stat(""); !root) {
      if (root.error().category == library::storage::StorageError::Category::NotFound) {
        return std::unexpected(LibraryError::make(Kind::SourceOffline, payload.root_path));
      }
      return std::unexpected(LibraryError::cloud(
          library::map_remote_storage_error(op->service, "probe", payload.root_path, root.error())));
    }
    // For a remote store the function ends here: its files are downloaded to a mirror, and the
    // local walk and its watcher below are not used.
    auto mirror = download_remote_source(context, job, *op, payload.library_id);
    if (!mirror) return std::unexpected(mirror.error());
    return Discovery{std::move(mirror->root), std::move(mirror->files)};
  }
  if (auto root = op->storage.stat(""); !root) {
    return std::unexpected(
        LibraryError::cloud(library::map_remote_storage_error(op->service, "stat", payload.root_path, root.error())));
  }
  {
    std::error_code ec;
    const std::filesystem::path folder = op->local_root ? std::filesystem::path(*op->local_root) : ".";
    const auto status = std::filesystem::status(folder, ec);
    // A missing folder may show as an error code or as a status that is no directory, so both lead
    // to SourceOffline below. Other errors, such as denied access, are reported as I/O errors
    // instead. Stopping here matters: an empty list from an absent root would go on to the step
    // that marks unseen files missing.
    if (ec && ec != std::errc::no_such_file_or_directory) {
      return std::unexpected(LibraryError::from_io(library::IoError{ec, ec.message()}));
    }
    if (ec || !std::filesystem::is_directory(status)) {
      return std::unexpected(LibraryError::make(Kind::SourceOffline, payload.root_path));
    }
  }

  // It starts out as a successful empty list, so after an exception it would pass for a walk of an
  // empty folder. That is why task_failure must be tested before it.
  std::expected<std::vector<DiscoveredFile>, IngestError> walked = std::vector<DiscoveredFile>{};
  std::optional<std::string> task_failure;
  {
    // The watcher sets the flag that the walk is given. It lives in its own scope, so it is joined
    // before the results are read and cannot outlast the references it captures. Exceptions are
    // caught inside the scope and turned into an error of this job.
    std::jthread watcher([&](std::stop_token stop) { watch_job_cancellation(pool, job.job_id, canceled, stop); });
    try {
      walked = discover_local_files(std::filesystem::path(payload.root_path), canceled);
    } catch (const std::exception& e) {
      task_failure = e.what();
    } catch (...) {
      task_failure = "unknown failure";
    }
    watcher.request_stop();
  }
  if (task_failure) return std::unexpected(job_error("import-scan discovery task failed: " + *task_failure));
  if (!walked) {
    // A walk stopped by the flag must come back as the job's cancellation error, because the
    // caller uses that to mark the scan canceled.
    if (walked.error().kind == IngestError::Kind::Canceled) return std::unexpected(job_error(kJobCanceled));
    return std::unexpected(job_error(walked.error().message()));
  }
  // This finds a cancellation the watcher missed, either because its reads failed or because the
  // state changed after its last poll.
  if (auto ok = check_job_interruption(pool, job); !ok) return std::unexpected(ok.error());
  return Discovery{std::filesystem::path(payload.root_path), std::move(*walked)};
}

// The finalisation transaction: true when the scan is closed (now or by an earlier attempt).
std::expected<bool, LibraryError> finalize_scan(const db::Pool& pool, const db::Job& job,
                                                const ImportScanPayload& payload) {
  // The lease owner is dereferenced for the lock below, so a job without one is refused before a
  // transaction is opened.
  if (!job.lease_owner) return std::unexpected(catalog_error(db::DbError(db::DbErrorCode::JobHasNoLease)));
  auto tx = from_db(pool.begin());
  if (!tx) return std::unexpected(tx.error());
  // The job row is locked inside the transaction that closes the scan, so that the two belong
  // together. If the lock finds no matching running job, nothing is closed and the result is
  // false.
  auto locked = from_db(db::lock_running_job(**tx, job.job_id, *job.lease_owner));
  if (!locked) return std::unexpected(locked.error());
  if (!*locked) {
    if (auto r = from_db(tx->rollback()); !r) return std::unexpected(r.error());
    return false;
  }
  auto closed = from_db(db::catalog::mark_library_scan_succeeded(**tx, payload.scan_id, payload.library_id));
  if (!closed) return std::unexpected(closed.error());
  if (*closed) {
    // Closing the scan and marking the files it did not see are committed together, so no reader
    // finds a succeeded scan whose missing files are still unmarked.
    auto missing = from_db(db::catalog::mark_unseen_library_files_missing(**tx, payload.library_id, payload.scan_id));
    if (!missing) return std::unexpected(missing.error());
    if (auto c = from_db(tx->commit()); !c) return std::unexpected(c.error());
    return true;
  }
  // No scan was closed by this call. Reading the state tells a repeat run, whose scan already
  // reads "succeeded" and which may go on, from a scan in another state or without a row, which
  // gives false. Nothing was written, so the transaction is rolled back.
  auto state = from_db(db::catalog::library_scan_state(**tx, payload.scan_id, payload.library_id));
  if (!state) return std::unexpected(state.error());
  const bool succeeded = *state == std::optional<std::string>("succeeded");
  if (auto r = from_db(tx->rollback()); !r) return std::unexpected(r.error());
  return succeeded;
}

}  // namespace

void order_discovered_files(std::vector<DiscoveredFile>& files) {
  // Newest first means that recent files are recorded and queued in the earliest chunks. std::sort
  // does not keep the order of equal elements, so the path settles ties: times 5 "b", 9 "c", 5 "a"
  // become "c", "a", "b".
  std::sort(files.begin(), files.end(), [](const DiscoveredFile& a, const DiscoveredFile& b) {
    if (a.modified != b.modified) return a.modified > b.modified;
    return a.path.compare(b.path) < 0;
  });
}

std::expected<void, LibraryError> record_discovery_snapshot(const db::Pool& pool, const platform::Uuid& library_id,
                                                            const platform::Uuid& scan_id,
                                                            const std::filesystem::path& discovery_root,
                                                            std::span<const DiscoveredFile> chunk,
                                                            std::unordered_set<std::string>& needs_processing) {
  // All rows are built before a connection is taken, so one file with a bad path, size or time
  // fails the chunk before any of its rows is written.
  std::vector<db::catalog::ScannedFile> rows;
  rows.reserve(chunk.size());
  for (const auto& file : chunk) {
    auto relative = relative_library_path(file.path, discovery_root);
    if (!relative) return std::unexpected(relative.error());
    auto length = checked_byte_length(file.size, file.path);
    if (!length) return std::unexpected(length.error());
    auto modified = file_modified_unix_nanos(file.modified, file.path);
    if (!modified) return std::unexpected(modified.error());
    rows.push_back({std::move(*relative), *length, *modified});
  }
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(catalog_error(conn.error()));
  auto pending = from_db(db::catalog::record_scanned_files(**conn, library_id, scan_id, rows));
  if (!pending) return std::unexpected(pending.error());
  // Paths are added to what earlier chunks left in the set, which is not cleared here; the caller
  // passes the same set for the whole scan.
  for (auto& path : *pending) needs_processing.insert(std::move(path));
  return {};
}

std::expected<std::uint64_t, LibraryError> create_scan_and_discover_files(const HandlerContext& context,
                                                                          const db::Job& job,
                                                                          std::atomic<bool>& canceled) {
  const auto& pool = context.pool;
  if (job.kind != db::JobKind::ImportScan || job.state != db::JobState::Running) {
    return std::unexpected(job_error(kExpectedRunningJob));
  }
  auto payload = json::read_text<ImportScanPayload>(job.payload.text);
  if (!payload) return std::unexpected(LibraryError::make(Kind::Json, payload.error().text()));

  {
    // The scan record is opened before discovery, so that a cancellation during the walk has a
    // record to be marked on. The inner scope gives the connection back before the long walk.
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(catalog_error(conn.error()));
    auto inserted = from_db(db::catalog::open_library_scan(**conn, payload->scan_id, payload->library_id));
    if (!inserted) return std::unexpected(inserted.error());
  }

  auto discovered = discover(context, job, *payload, canceled);
  if (!discovered) {
    // A cancellation is also written to the scan record. If that write fails, its error is
    // returned in place of the cancellation.
    if (is_cancellation(discovered.error())) {
      auto marked = mark_library_scan_canceled(pool, payload->scan_id, payload->library_id);
      if (!marked) return std::unexpected(catalog_error(marked.error()));
    }
    return std::unexpected(discovered.error());
  }
  auto& files = discovered->files;
  order_discovered_files(files);
  const auto total = static_cast<std::int64_t>(files.size());
  const std::filesystem::path& root = discovered->root;

  // Both calls report false when the job is no longer held, which becomes a lost lease. With renew
  // set, the lease is extended by kScanLeaseSeconds as well, so a long scan keeps its job as long
  // as chunks finish in time.
  auto progress = [&](std::int64_t completed, const char* detail, bool renew) -> std::expected<void, LibraryError> {
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(catalog_error(conn.error()));
    auto kept = renew ? db::report_job_progress(**conn, job, completed, total, std::string(detail), kScanLeaseSeconds)
                      : db::update_job_progress(**conn, job, completed, total, std::string(detail));
    if (!kept) return std::unexpected(catalog_error(kept.error()));
    if (!*kept) return std::unexpected(lease_lost());
    return {};
  };

  if (auto ok = progress(0, "Discovering Library files", false); !ok) return std::unexpected(ok.error());

  // The snapshot pass must be complete before the follow-up pass begins, since this set decides
  // which files get a job.
  std::unordered_set<std::string> needs_processing;
  const std::span<const DiscoveredFile> all(files);
  for (std::size_t start = 0; start < files.size(); start += kSnapshotChunk) {
    if (auto ok = check_job_interruption(pool, job); !ok) return std::unexpected(ok.error());
    const auto chunk = all.subspan(start, std::min(kSnapshotChunk, files.size() - start));
    auto recorded =
        record_discovery_snapshot(pool, payload->library_id, payload->scan_id, root, chunk, needs_processing);
    if (!recorded) return std::unexpected(recorded.error());
    // The last chunk may be short, so the count is capped: with 2500 files and a chunk of 1000,
    // the reports would read 1000, 2000 and 2500. An empty scan skips both loops and is still
    // closed below.
    const auto done = static_cast<std::int64_t>(std::min(files.size(), start + kSnapshotChunk));
    if (auto ok = progress(done, "Recorded discovery snapshot", true); !ok) return std::unexpected(ok.error());
  }

  const FollowUpScan scan{pool, job, *payload, root, files, needs_processing};
  for (std::size_t start = 0; start < files.size(); start += kFollowUpChunk) {
    const auto chunk = all.subspan(start, std::min(kFollowUpChunk, files.size() - start));
    // There is no interruption check in this loop because queue_follow_up_chunk starts with one.
    if (auto queued = queue_follow_up_chunk(scan, chunk); !queued) return std::unexpected(queued.error());
    const auto done = static_cast<std::int64_t>(std::min(files.size(), start + kFollowUpChunk));
    if (auto ok = progress(done, "Queued discovery work", true); !ok) return std::unexpected(ok.error());
  }

  // The scan is closed after the last chunk is queued, so a failure on the way leaves it open and
  // marks no file missing.
  auto closed = finalize_scan(pool, job, *payload);
  if (!closed) return std::unexpected(closed.error());
  if (!*closed) return std::unexpected(job_error(kScanAlreadyFinalized));

  // The pairs job walks the folder the files were found in (for a remote
  // store its mirror), so that its relative paths are the scan's.
  const ObserveMediaPairsPayload pairs{.library_id = payload->library_id,
                                       .scan_id = payload->scan_id,
                                       .root_path = root.string(),
                                       .group_raw_jpeg_pairs = context.group_raw_jpeg_pairs->load()};
  // The key holds the library but not the scan, so the pairs jobs of two scans of one library
  // carry the same key.
  auto enqueued = db::enqueue_job(pool, job.space_id, db::JobKind::ObserveMediaPairs,
                                  "library:" + payload->library_id.to_string() + ":pairs",
                                  db::Json{json::write_text(pairs)});
  if (!enqueued) return std::unexpected(catalog_error(enqueued.error()));

  // The job is finished last: if queueing the pairs job fails, it is still open when the error is
  // returned.
  auto finished = finish_job(pool, job, std::nullopt);
  if (!finished) return std::unexpected(catalog_error(finished.error()));
  if (!*finished) return std::unexpected(lease_lost());
  // The result counts all discovered files, including those that needed no processing.
  return files.size();
}

}  // namespace ambrisa::tessit::handlers

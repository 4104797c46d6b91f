/*
 * Queues import scans for libraries and decides when a library is due for another one.
 * rescan_library_source loads the library and its provider from the catalog, tests whether the
 * source can be reached, records the result as availability and only then hands over to
 * enqueue_import_scan. due_for_rescan touches no catalog and works purely on the times it is
 * given.
 */
#include "ambrisa/library/scans.hpp"

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "ambrisa/library/catalog.hpp"
#include "ambrisa/library/jobs.hpp"
#include "ambrisa/library/remote_files.hpp"
#include "ambrisa/library/source_operator.hpp"

namespace ambrisa::library {

namespace {
constexpr const char* kUnreachable = "Source is not currently reachable";
LibraryError no_catalog() { return LibraryError::catalog("catalog connection pool is unavailable"); }
}  // namespace

std::string import_scan_queued_json(const ImportScanQueued& queued) {
  nlohmann::ordered_json out{{"libraryId", queued.library_id.to_string()},
                             {"scanId", queued.scan_id.to_string()},
                             {"scanJobId", queued.scan_job_id.to_string()}};
  return out.dump();
}

// Depends on the library alone, so every scan job of one library carries the same key, whatever
// its scan id.
std::string import_scan_key(const platform::Uuid& library_id) { return "library:" + library_id.to_string() + ":scan"; }

std::expected<ImportScanQueued, LibraryError> enqueue_import_scan(const LibraryContext& context,
                                                                  const platform::Uuid& space_id,
                                                                  const platform::Uuid& library_id,
                                                                  const std::string& root_path) {
  const db::Pool* pool = context.catalog();
  if (!pool) return std::unexpected(no_catalog());
  const platform::Uuid scan_id = platform::Uuid::random_v4();
  std::string payload;
  try {
    nlohmann::ordered_json body{
        {"libraryId", library_id.to_string()}, {"scanId", scan_id.to_string()}, {"rootPath", root_path}};
    // dump throws when root_path is not valid UTF-8, which a file path may be; the catch turns
    // that into a Json error before any job is queued.
    payload = body.dump();
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(LibraryError::make(LibraryError::Kind::Json, e.what()));
  }
  auto job = jobs::enqueue_job(*pool, space_id, "import_scan", import_scan_key(library_id), payload);
  if (!job) return std::unexpected(job.error());
  return ImportScanQueued{library_id, scan_id, *job};
}

// An unreachable source is both recorded as offline and returned as SourceOffline. A failed
// catalog call or a reachability check that itself fails returns its own error and leaves the
// availability as it was.
std::expected<ImportScanQueued, LibraryError> rescan_library_source(const LibraryContext& context,
                                                                    const platform::Uuid& space_id,
                                                                    const platform::Uuid& library_id) {
  const db::Pool* pool = context.catalog();
  if (!pool) return std::unexpected(no_catalog());
  auto not_found = [&] {
    return std::unexpected(LibraryError::make(LibraryError::Kind::SourceNotFound, library_id.to_string()));
  };
  auto row = catalog::fetch_managed_library(*pool, space_id, library_id);
  if (!row) return std::unexpected(row.error());
  // The outer result reports a failed query, the inner one a library that does not exist in this
  // space; the provider below is tested the same two ways.
  if (!*row) return not_found();
  auto provider = catalog::load_library_provider(*pool, space_id, library_id);
  if (!provider) return std::unexpected(provider.error());
  if (!*provider) {
    return std::unexpected(LibraryError::make(LibraryError::Kind::ProviderMetadataMissing, library_id.to_string()));
  }
  bool reachable = false;
  std::string root_path = (*row)->root_path;
  if ((*provider)->provider_kind == ProviderKind::Filesystem) {
    struct stat st {};
    // A relative path would depend on the process's working directory, so "photos" counts as
    // unreachable, while "/srv/photos" passes if it is a folder.
    reachable = !root_path.empty() && root_path.front() == '/' && ::stat(root_path.c_str(), &st) == 0 &&
                S_ISDIR(st.st_mode);
  } else {
    // The row is read again here, so the operator and the queued job both use this later root
    // path.
    auto again = catalog::fetch_managed_library(*pool, space_id, library_id);
    if (!again) return std::unexpected(again.error());
    if (!*again) return not_found();
    root_path = (*again)->root_path;
    auto op = open_source_operator(context, **again, **provider);
    if (!op) return std::unexpected(op.error());
    auto offline = check_source_reachable(*op);
    if (!offline) return std::unexpected(LibraryError::cloud(offline.error()));
    reachable = !*offline;
  }
  if (!reachable) {
    auto marked = catalog::set_library_availability(*pool, space_id, library_id, "offline", std::string(kUnreachable));
    if (!marked) return std::unexpected(marked.error());
    return std::unexpected(LibraryError::make(LibraryError::Kind::SourceOffline, library_id.to_string()));
  }
  // Set before queueing, so the library stays online even if the job cannot be queued.
  auto marked = catalog::set_library_availability(*pool, space_id, library_id, "online", std::nullopt);
  if (!marked) return std::unexpected(marked.error());
  return enqueue_import_scan(context, space_id, library_id, root_path);
}

// Either of two conditions is enough: a recorded change followed by enough quiet, or the regular
// due time. With a mark at 100 s and an interval of 5 s, 103 s is too early and 105 s is due; if
// next_due is 102 s, 103 s is due as well.
std::optional<platform::Uuid> due_for_rescan(const platform::Uuid& library_id, SteadyInstant next_due,
                                             const std::map<platform::Uuid, SteadyInstant>& change_marks,
                                             std::chrono::nanoseconds quiet_interval, SteadyInstant now) {
  if (auto it = change_marks.find(library_id); it != change_marks.end()) {
    // A mark later than now counts as zero quiet time, not as a negative one.
    auto quiet = it->second > now ? std::chrono::nanoseconds::zero() : now - it->second;
    if (quiet >= quiet_interval) return library_id;
  }
  if (now >= next_due) return library_id;
  return std::nullopt;
}

}  // namespace ambrisa::library

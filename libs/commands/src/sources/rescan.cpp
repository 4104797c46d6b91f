// The sources family: rescans of one source and of every source of the space.
#include <string>
#include <vector>

#include "ambrisa/db/catalog/sources.hpp"
#include "ambrisa/library/catalog.hpp"
#include "ambrisa/library/readiness.hpp"
#include "ambrisa/library/scans.hpp"
#include "common/families.hpp"
#include "common/operation_support.hpp"

namespace ambrisa::commands {
namespace {

namespace library = ambrisa::library;

// The ids let a caller follow the scan and its job after the command has returned.
nlohmann::json receipt_value(const library::ImportScanQueued& queued) {
  return {{"libraryId", queued.library_id.to_string()},
          {"scanId", queued.scan_id.to_string()},
          {"scanJobId", queued.scan_job_id.to_string()}};
}

// The libraryId input names a source here. The reply comes once the scan is queued, not when it
// has finished.
CommandResult rescan_source(const CommandCall& call) {
  COMMAND_TRY(library_id, required_uuid_input(call.input, "libraryId"));
  COMMAND_TRY(context, command_library(call.context));
  auto queued = library::rescan_library_source(**context, call.context.space, *library_id);
  if (!queued) return std::unexpected(library_failure(queued.error()));
  return receipt_value(*queued);
}

// Probes every source of the space and records its availability; the sources
// in registration order afterwards.
std::expected<std::vector<ambrisa::db::catalog::ManagedLibrary>, library::LibraryError> refresh_library_sources(
    const library::LibraryContext& context, const Uuid& space_id) {
  const ambrisa::db::Pool* pool = context.catalog();
  // Without a catalog there is nothing to list or record, so this fails before any source is
  // probed.
  if (!pool) return std::unexpected(library::LibraryError::catalog("the library service has no catalog"));
  auto sources = library::catalog::list_managed_libraries(*pool, space_id);
  if (!sources) return std::unexpected(sources.error());
  for (const auto& source : *sources) {
    auto readiness = library::probe_source_readiness(context, space_id, source.library_id);
    // A source that is not ready is a normal result and is recorded as offline. An error from the
    // probe itself ends the whole refresh, leaving later sources unprobed and earlier records in
    // place.
    if (!readiness) return std::unexpected(readiness.error());
    const bool online = readiness->ready;
    // An online source is recorded with no error, which clears the reason left by an earlier
    // failure; an offline one keeps the reason from this probe.
    auto recorded = library::catalog::set_library_availability(*pool, space_id, source.library_id,
                                                               online ? "online" : "offline",
                                                               online ? std::nullopt : readiness->error);
    if (!recorded) return std::unexpected(recorded.error());
  }
  // The list read before the loop still holds the old availability. Reading it again gives
  // rescan_all_sources the states just recorded.
  auto refreshed = ambrisa::db::catalog::list_managed_libraries(*pool, space_id);
  if (!refreshed) return std::unexpected(library::LibraryError::catalog(refreshed.error().message()));
  return std::move(*refreshed);
}

// Refreshes the availability of all sources first, then queues a scan for each one that is not
// offline. An error in the refresh fails the command, but a failed rescan of one source does not
// stop the others. With five sources, one offline and one failing to queue, the reply is scheduled
// 3 and skipped 2.
CommandResult rescan_all_sources(const CommandCall& call) {
  COMMAND_TRY(context, command_library(call.context));
  auto sources = refresh_library_sources(**context, call.context.space);
  if (!sources) return std::unexpected(library_failure(sources.error()));
  std::uint64_t scheduled = 0;
  std::uint64_t skipped = 0;
  for (const auto& source : *sources) {
    // This must match the text refresh_library_sources records for a source that is not ready.
    if (source.availability == "offline") {
      ++skipped;
      continue;
    }
    auto queued = library::rescan_library_source(**context, call.context.space, source.library_id);
    if (queued) {
      ++scheduled;
    } else {
      // The summary only counts it; the reason is kept in the log.
      ++skipped;
      command_log(call.context, "rescan of source " + source.library_id.to_string() +
                                    " failed: " + library::format_library_error(queued.error()));
    }
  }
  return nlohmann::json{{"scheduled", scheduled}, {"skipped", skipped}};
}

// Ties each operation name to its handler. A handler in this namespace has internal linkage, so it
// is reached from elsewhere through its row here.
constexpr Operation kSourceOperations[] = {
    {"rescan_source", kEveryProgram, rescan_source},
    {"rescan_all_sources", kEveryProgram, rescan_all_sources},
};

}  // namespace

Family sources_family() { return {"sources", kSourceOperations}; }

}  // namespace ambrisa::commands

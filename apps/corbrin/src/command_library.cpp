// The library family: timeline and bucket pages, and source rescans.
#include <chrono>
#include <string>

#include "ambrisa/db/catalog/sources.hpp"
#include "ambrisa/json/json.hpp"
#include "ambrisa/library/catalog.hpp"
#include "ambrisa/library/readiness.hpp"
#include "ambrisa/library/scans.hpp"
#include "command_args.hpp"
#include "command_asset_json.hpp"
#include "command_family.hpp"
#include "command_gallery.hpp"
#include "command_timeline_query.hpp"
#include "log.hpp"

namespace corbrin {
namespace {

namespace library = ambrisa::library;

// Page size when the request names no limit; a given limit is passed on as it is.
constexpr std::uint16_t kDefaultTimelineLimit = 120;

#define COMMAND_TRY(name, expr)                                            \
  auto name = (expr);                                                      \
  if (!name) return std::unexpected(std::move(name.error()))

}  // namespace
}  // namespace corbrin

namespace corbrin {

// Ties the JSON keys to the TimeBucket members, for example start_at to startAt, for the
// write_value call in timeline_buckets. The static is built once, on the first call, so the
// returned reference stays valid for later calls.
inline const auto& describe(ambrisa::json::Tag<TimeBucket>) {
  static const auto d = ambrisa::json::record<TimeBucket>(
      "TimeBucket", ambrisa::json::lenient, ambrisa::json::field("startAt", &TimeBucket::start_at),
      ambrisa::json::field("endAt", &TimeBucket::end_at), ambrisa::json::field("assetCount", &TimeBucket::asset_count),
      ambrisa::json::field("zevirCount", &TimeBucket::zevir_count),
      ambrisa::json::field("videoCount", &TimeBucket::video_count));
  return d;
}

namespace {

// collection, libraryId, startAt, endAt, sourceId, excludedSourceId, in that order.
std::expected<TimelineScope, ServerError> read_scope(const nlohmann::json& input) {
  // Shared by timeline_page and timeline_buckets, so both accept the same filters. The first
  // malformed input in reading order is the one reported, and no scope is returned then.
  TimelineScope scope;
  COMMAND_TRY(collection, optional_string_input(input, "collection"));
  COMMAND_TRY(library_id, optional_uuid_input(input, "libraryId"));
  COMMAND_TRY(start_at, optional_rfc3339_input(input, "startAt"));
  COMMAND_TRY(end_at, optional_rfc3339_input(input, "endAt"));
  COMMAND_TRY(source_id, optional_uuid_input(input, "sourceId"));
  COMMAND_TRY(excluded, optional_uuid_input(input, "excludedSourceId"));
  // collection is assigned only when given, which keeps the default of TimelineScope otherwise.
  // The fields below take the optional itself, so a missing input leaves them empty.
  if (*collection) scope.collection = std::move(**collection);
  scope.library_id = *library_id;
  scope.start_at = *start_at;
  scope.end_at = *end_at;
  scope.source_id = *source_id;
  scope.excluded_source_id = *excluded;
  return scope;
}

// after and limit are read before the scope filters, so their errors come first. Without a limit
// the query gets 120; with a limit of 30 it gets 30.
CommandResult timeline_page(const CommandCall& call) {
  COMMAND_TRY(after, optional_uuid_input(call.input, "after"));
  COMMAND_TRY(limit, optional_u16_input(call.input, "limit"));
  COMMAND_TRY(scope, read_scope(call.input));
  COMMAND_TRY(pool, command_pool(call.state));
  auto page = fetch_asset_page(**pool, call.state.space, *scope, *after, limit->value_or(kDefaultTimelineLimit));
  if (!page) return std::unexpected(catalog_failure(page.error()));
  return asset_summaries_value(*page, call.state.space);
}

CommandResult timeline_buckets(const CommandCall& call) {
  COMMAND_TRY(granularity, required_string_input(call.input, "granularity"));
  COMMAND_TRY(scope, read_scope(call.input));
  COMMAND_TRY(pool, command_pool(call.state));
  // granularity is only required to be present at this level; its text goes to the query
  // unchanged, and a failure there comes back as a catalog error.
  auto buckets = timeline_bucket_counts(**pool, call.state.space, *scope, *granularity);
  if (!buckets) return std::unexpected(catalog_failure(buckets.error()));
  // Made an array up front so that no buckets gives an empty list, not null.
  nlohmann::json out = nlohmann::json::array();
  for (const TimeBucket& b : *buckets) {
    out.push_back(ambrisa::json::write_value(b));
  }
  return out;
}

// Counterpart of command_pool for operations that go through the library service. The state keeps
// ownership, so the pointer is good only as long as the state is.
std::expected<const library::LibraryContext*, ServerError> library_context(const ServerState& state) {
  if (!state.library_context) {
    return std::unexpected(library_failure(library::LibraryError::catalog("the library service is not configured")));
  }
  return state.library_context.get();
}

nlohmann::json receipt_value(const library::ImportScanQueued& queued) {
  return {{"libraryId", queued.library_id.to_string()},
          {"scanId", queued.scan_id.to_string()},
          {"scanJobId", queued.scan_job_id.to_string()}};
}

// Queues a rescan of one source and answers with the ids of the scan and its job. Unlike
// rescan_all_sources it does not probe the source or record its availability first.
CommandResult rescan_source(const CommandCall& call) {
  COMMAND_TRY(library_id, required_uuid_input(call.input, "libraryId"));
  COMMAND_TRY(context, library_context(call.state));
  auto queued = library::rescan_library_source(**context, call.state.space, *library_id);
  if (!queued) return std::unexpected(library_failure(queued.error()));
  return receipt_value(*queued);
}

// Probes every source of the space and records its availability; the sources
// in registration order afterwards.
std::expected<std::vector<ambrisa::db::catalog::ManagedLibrary>, library::LibraryError> refresh_library_sources(
    const library::LibraryContext& context, const Uuid& space_id) {
  const ambrisa::db::Pool* pool = context.catalog();
  if (!pool) return std::unexpected(library::LibraryError::catalog("the library service has no catalog"));
  auto sources = library::catalog::list_managed_libraries(*pool, space_id);
  if (!sources) return std::unexpected(sources.error());
  // A source that is not ready is no error: it is recorded as offline with the probe's reason and
  // the loop goes on. Only a failing probe call or a failing write ends it, and sources handled
  // before that keep what was recorded.
  for (const auto& source : *sources) {
    auto readiness = library::probe_source_readiness(context, space_id, source.library_id);
    if (!readiness) return std::unexpected(readiness.error());
    const bool online = readiness->ready;
    // The reason is passed as empty for a source that is online.
    auto recorded = library::catalog::set_library_availability(*pool, space_id, source.library_id,
                                                               online ? "online" : "offline",
                                                               online ? std::nullopt : readiness->error);
    if (!recorded) return std::unexpected(recorded.error());
  }
  // Read again because the list above was fetched before the probes and still holds the old
  // availability. This call is the database layer's and fails with a DbError, so its message is
  // wrapped in a LibraryError.
  auto refreshed = ambrisa::db::catalog::list_managed_libraries(*pool, space_id);
  if (!refreshed) return std::unexpected(library::LibraryError::catalog(refreshed.error().message()));
  return std::move(*refreshed);
}

CommandResult rescan_all_sources(const CommandCall& call) {
  COMMAND_TRY(context, library_context(call.state));
  // Probing runs to the end before any scan is queued, so a failure here returns with nothing
  // scheduled.
  auto sources = refresh_library_sources(**context, call.state.space);
  if (!sources) return std::unexpected(library_failure(sources.error()));
  std::uint64_t scheduled = 0;
  std::uint64_t skipped = 0;
  for (const auto& source : *sources) {
    // Relies on the exact word that refresh_library_sources records.
    if (source.availability == "offline") {
      ++skipped;
      continue;
    }
    // A source that cannot be queued does not stop the others. With three sources, one offline and
    // one refused here, the reply is scheduled 1 and skipped 2; the two counts add up to the
    // number of sources.
    auto queued = library::rescan_library_source(**context, call.state.space, source.library_id);
    if (queued) {
      ++scheduled;
    } else {
      // The summary only counts it; the reason is kept in the log.
      ++skipped;
      log_line("corbrin rescan of source " + source.library_id.to_string() +
               " failed: " + library::format_library_error(queued.error()));
    }
  }
  return nlohmann::json{{"scheduled", scheduled}, {"skipped", skipped}};
}

// Names must be unique within the table and should not repeat one of the catalog family, which
// find_command asks first.
constexpr NamedOperation kLibraryOperations[] = {
    {"timeline_page", timeline_page},
    {"gallery_page", gallery_page_command},
    {"timeline_buckets", timeline_buckets},
    {"rescan_source", rescan_source},
    {"rescan_all_sources", rescan_all_sources},
};

}  // namespace

const NamedOperation* run_library_commands(std::string_view operation) {
  return find_operation(kLibraryOperations, operation);
}

}  // namespace corbrin

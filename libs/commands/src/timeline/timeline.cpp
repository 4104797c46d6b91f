// The timeline family: timeline, gallery and bucket pages.
#include <chrono>
#include <span>
#include <string>

#include "ambrisa/json/json.hpp"
#include "ambrisa/commands/args.hpp"
#include "common/asset_json.hpp"
#include "common/families.hpp"
#include "common/operation_support.hpp"
#include "common/call_args.hpp"
#include "timeline/gallery.hpp"
#include "ambrisa/db/catalog/timeline_pages.hpp"

namespace ambrisa::db::catalog {

// The description write_value uses for the buckets of timeline_buckets; the static record is built
// once and returned by reference.
inline const auto& describe(ambrisa::json::Tag<TimeBucket>) {
  static const auto d = ambrisa::json::record<TimeBucket>(
      "TimeBucket", ambrisa::json::lenient, ambrisa::json::field("startAt", &TimeBucket::start_at),
      ambrisa::json::field("endAt", &TimeBucket::end_at), ambrisa::json::field("assetCount", &TimeBucket::asset_count),
      ambrisa::json::field("zevirCount", &TimeBucket::zevir_count),
      ambrisa::json::field("videoCount", &TimeBucket::video_count));
  return d;
}

}  // namespace ambrisa::db::catalog

namespace ambrisa::commands {
namespace {

// The server's page size when the caller gives none; the desktop requires one.
constexpr std::uint16_t kServerTimelineLimit = 120;

// The scope's identifiers and times, read in `order` (each a key of the scope).
std::expected<void, CommandError> read_scope_keys(const CommandCall& call, std::span<const std::string_view> order,
                                                  TimelineScope& scope) {
  // The order of the keys decides which bad argument is reported, since reading stops at the first
  // failure. Keys already read stay assigned in scope.
  for (std::string_view key : order) {
    if (key == "startAt" || key == "endAt") {
      COMMAND_TRY(at, optional_rfc3339_arg(call, key));
      (key == "startAt" ? scope.start_at : scope.end_at) = *at;
      continue;
    }
    // A key that was not given yields an empty optional, which is assigned all the same and leaves
    // that part of the scope unset.
    COMMAND_TRY(id, optional_uuid_arg(call, key));
    // The last branch takes whatever key remains, so an order list may hold only the five known
    // keys; another one would land in excluded_source_id.
    if (key == "libraryId") scope.library_id = *id;
    else if (key == "sourceId") scope.source_id = *id;
    else scope.excluded_source_id = *id;
  }
  return {};
}

// When no collection is given, the scope keeps the one it was constructed with.
std::expected<void, CommandError> read_collection(const CommandCall& call, TimelineScope& scope) {
  COMMAND_TRY(collection, optional_string_arg(call, "collection"));
  if (*collection) scope.collection = std::move(**collection);
  return {};
}

// The server reads every argument in its table's order; the desktop's IPC
// layer checks the typed arguments first, then the handler parses the
// identifiers and times in its own order.
std::expected<std::vector<ambrisa::db::catalog::AssetSummary>, CommandError> timeline_page_assets(const CommandCall& call) {
  TimelineScope scope;
  std::optional<Uuid> after;
  std::optional<std::uint16_t> limit;
  // Both branches fill the same three variables but read in a different order, which shows when
  // several arguments are bad. With a malformed "after" and a malformed "limit", the server names
  // "after" and the desktop "limit".
  if (call.program == Program::server) {
    COMMAND_TRY(cursor, optional_uuid_arg(call, "after"));
    COMMAND_TRY(size, optional_u16_arg(call, "limit"));
    if (auto read = read_collection(call, scope); !read) return std::unexpected(read.error());
    static constexpr std::string_view kOrder[] = {"libraryId", "startAt", "endAt", "sourceId", "excludedSourceId"};
    if (auto read = read_scope_keys(call, kOrder, scope); !read) return std::unexpected(read.error());
    after = *cursor;
    // Only an absent limit becomes 120. A limit of 0 is a given value and is passed on as 0.
    limit = size->value_or(kServerTimelineLimit);
  } else {
    // Required here, so a desktop call without a limit fails before its other arguments are looked
    // at.
    COMMAND_TRY(size, required_u16_arg(call, "limit"));
    if (auto read = read_collection(call, scope); !read) return std::unexpected(read.error());
    COMMAND_TRY(cursor, optional_uuid_arg(call, "after"));
    // Unlike the server's list, the times come ahead of libraryId.
    static constexpr std::string_view kOrder[] = {"startAt", "endAt", "libraryId", "sourceId", "excludedSourceId"};
    if (auto read = read_scope_keys(call, kOrder, scope); !read) return std::unexpected(read.error());
    after = *cursor;
    limit = *size;
  }
  // The pool is requested after the arguments are read, so argument errors win over a missing
  // pool.
  COMMAND_TRY(pool, command_pool(call.context));
  // Both branches have set limit by now, so dereferencing it is valid. An empty after means no
  // cursor was given.
  auto page = fetch_asset_page(**pool, call.context.space, scope, after, *limit);
  if (!page) return std::unexpected(catalog_failure(page.error()));
  return std::move(*page);
}

// Renders the page as a JSON value; timeline_page_text gives the same page as text from the same
// fetch.
CommandResult timeline_page(const CommandCall& call) {
  COMMAND_TRY(page, timeline_page_assets(call));
  return asset_summaries_value(*page, call.context.space);
}

CommandTextResult timeline_page_text(const CommandCall& call) {
  COMMAND_TRY(page, timeline_page_assets(call));
  return asset_summaries_value_text(*page, call.context.space);
}

// Counts assets per time bucket within a scope. It shares the scope readers with the page command
// but takes neither a cursor nor a limit.
CommandResult timeline_buckets(const CommandCall& call) {
  TimelineScope scope;
  // Read first for both programs, so a missing granularity hides any scope error. Its text goes to
  // the query as given.
  COMMAND_TRY(granularity, required_string_arg(call, "granularity"));
  if (auto read = read_collection(call, scope); !read) return std::unexpected(read.error());
  static constexpr std::string_view kServerOrder[] = {"libraryId", "startAt", "endAt", "sourceId", "excludedSourceId"};
  // The desktop's order here is not the one it uses for pages: libraryId and sourceId are read
  // before the times.
  static constexpr std::string_view kDesktopOrder[] = {"libraryId", "sourceId", "startAt", "endAt", "excludedSourceId"};
  // std::span deduces a fixed length from each array, so the two lists must stay equally long for
  // the conditional to have one type.
  if (auto read = read_scope_keys(call, call.program == Program::server ? std::span(kServerOrder) : std::span(kDesktopOrder), scope);
      !read) {
    return std::unexpected(read.error());
  }
  COMMAND_TRY(pool, command_pool(call.context));
  auto buckets = timeline_bucket_counts(**pool, call.context.space, scope, *granularity);
  if (!buckets) return std::unexpected(catalog_failure(buckets.error()));
  // An explicit array, so that a scope without buckets answers [].
  nlohmann::json out = nlohmann::json::array();
  for (const TimeBucket& b : *buckets) {
    out.push_back(ambrisa::json::write_value(b));
  }
  return out;
}

// The two page commands also register a text writer as a fourth member; timeline_buckets has just
// the JSON form.
constexpr Operation kTimelineOperations[] = {
    {"timeline_page", kEveryProgram, timeline_page, timeline_page_text},
    {"gallery_page", kEveryProgram, gallery_page_command, gallery_page_text},
    {"timeline_buckets", kEveryProgram, timeline_buckets},
};

}  // namespace

Family timeline_family() { return {"timeline", kTimelineOperations}; }

}  // namespace ambrisa::commands

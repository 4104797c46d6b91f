// The timeline family: timeline, gallery and bucket pages.
#include <chrono>
#include <string>

#include "ambrisa/json/json.hpp"
#include "ambrisa/commands/args.hpp"
#include "common/asset_json.hpp"
#include "common/families.hpp"
#include "common/operation_support.hpp"
#include "timeline/gallery.hpp"
#include "ambrisa/db/catalog/timeline_pages.hpp"

namespace ambrisa::db::catalog {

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

constexpr std::uint16_t kDefaultTimelineLimit = 120;

// collection, libraryId, startAt, endAt, sourceId, excludedSourceId, in that order.
std::expected<TimelineScope, CommandError> read_scope(const nlohmann::json& input) {
  TimelineScope scope;
  COMMAND_TRY(collection, optional_string_input(input, "collection"));
  COMMAND_TRY(library_id, optional_uuid_input(input, "libraryId"));
  COMMAND_TRY(start_at, optional_rfc3339_input(input, "startAt"));
  COMMAND_TRY(end_at, optional_rfc3339_input(input, "endAt"));
  COMMAND_TRY(source_id, optional_uuid_input(input, "sourceId"));
  COMMAND_TRY(excluded, optional_uuid_input(input, "excludedSourceId"));
  if (*collection) scope.collection = std::move(**collection);
  scope.library_id = *library_id;
  scope.start_at = *start_at;
  scope.end_at = *end_at;
  scope.source_id = *source_id;
  scope.excluded_source_id = *excluded;
  return scope;
}

CommandResult timeline_page(const CommandCall& call) {
  COMMAND_TRY(after, optional_uuid_input(call.input, "after"));
  COMMAND_TRY(limit, optional_u16_input(call.input, "limit"));
  COMMAND_TRY(scope, read_scope(call.input));
  COMMAND_TRY(pool, command_pool(call.context));
  auto page = fetch_asset_page(**pool, call.context.space, *scope, *after, limit->value_or(kDefaultTimelineLimit));
  if (!page) return std::unexpected(catalog_failure(page.error()));
  return asset_summaries_value(*page, call.context.space);
}

CommandResult timeline_buckets(const CommandCall& call) {
  COMMAND_TRY(granularity, required_string_input(call.input, "granularity"));
  COMMAND_TRY(scope, read_scope(call.input));
  COMMAND_TRY(pool, command_pool(call.context));
  auto buckets = timeline_bucket_counts(**pool, call.context.space, *scope, *granularity);
  if (!buckets) return std::unexpected(catalog_failure(buckets.error()));
  nlohmann::json out = nlohmann::json::array();
  for (const TimeBucket& b : *buckets) {
    out.push_back(ambrisa::json::write_value(b));
  }
  return out;
}

constexpr Operation kTimelineOperations[] = {
    {"timeline_page", kEveryProgram, timeline_page},
    {"gallery_page", kEveryProgram, gallery_page_command},
    {"timeline_buckets", kEveryProgram, timeline_buckets},
};

}  // namespace

Family timeline_family() { return {"timeline", kTimelineOperations}; }

}  // namespace ambrisa::commands

#pragma once

// The browse statements of the timeline: one keyset page of a collection in
// display-time order and the per-slot counts of the timeline scrubber. Display
// time is the capture's local wall-clock time read as UTC when the original
// records one, else the asset's timeline time.
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "ambrisa/db/catalog/assets.hpp"
#include "ambrisa/db/catalog/query_builder.hpp"
#include "ambrisa/db/error.hpp"
#include "ambrisa/db/pool.hpp"

namespace ambrisa::db::catalog {

using ambrisa::db::Timestamp;
using ambrisa::platform::Uuid;

// Filters shared by pages and buckets; the range includes start_at and excludes end_at.
struct TimelineScope {
  std::string collection = "timeline";
  std::optional<Uuid> library_id;
  std::optional<Uuid> source_id;
  std::optional<Uuid> excluded_source_id;
  std::optional<Timestamp> start_at;
  std::optional<Timestamp> end_at;
};

struct Statement {
  std::string sql;
  ambrisa::db::Params params;
};

// The statement fetch_asset_page runs, after the same checks (for plans).
// The conditions that keep assets to a library's members, to one source, and
// away from an excluded source.
void push_source_scope(ambrisa::db::catalog::QueryBuilder& q, const std::optional<ambrisa::platform::Uuid>& library_id,
                       const std::optional<ambrisa::platform::Uuid>& source_id,
                       const std::optional<ambrisa::platform::Uuid>& excluded_source_id);

std::expected<Statement, ambrisa::db::DbError> asset_page_statement(const Uuid& space_id, const TimelineScope& scope,
                                                                   const std::optional<Uuid>& after,
                                                                   std::uint16_t limit);

// At most `limit` (1 to 500) cards, newest first by display time then asset id
// descending, after the asset `after` (an asset that is not a suitable one
// gives an empty page).
std::expected<std::vector<ambrisa::db::catalog::AssetSummary>, ambrisa::db::DbError> fetch_asset_page(
    const ambrisa::db::Pool& pool, const Uuid& space_id, const TimelineScope& scope, const std::optional<Uuid>& after,
    std::uint16_t limit);

struct TimeBucket {
  Timestamp start_at{};
  Timestamp end_at{};
  std::int64_t asset_count = 0;
  std::int64_t zevir_count = 0;
  std::int64_t video_count = 0;
};

// One bucket per hour, day, month or year slot with a visible asset, newest
// first, at most 500.
std::expected<std::vector<TimeBucket>, ambrisa::db::DbError> timeline_bucket_counts(const ambrisa::db::Pool& pool,
                                                                                   const Uuid& space_id,
                                                                                   const TimelineScope& scope,
                                                                                   const std::string& granularity);

}  // namespace ambrisa::db::catalog

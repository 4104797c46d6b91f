#include "ambrisa/db/catalog/timeline_pages.hpp"

#include <algorithm>
#include <array>
#include <string_view>

#include "ambrisa/db/catalog/query_builder.hpp"

namespace ambrisa::db::catalog {
namespace {

namespace catalog = ambrisa::db::catalog;
using ambrisa::db::DbError;
using ambrisa::db::DbErrorCode;
using catalog::QueryBuilder;

constexpr std::uint16_t kMaxPage = 500;

// The display time of the asset row `a` joined with the capture evidence `evidence` of its current original.
constexpr std::string_view kDisplayAt = "COALESCE(evidence.local_time::timestamp AT TIME ZONE 'UTC', a.timeline_at)";

// The display time of an asset joined with a readable local capture time:
// the cast under the name the capture-time index is made on (NULL where the
// text is no time the timestamp type holds).
constexpr std::string_view kEvidenceDisplayAt = "local_capture_time_utc(evidence.local_time)";

// The page's rule for one asset row `a`, read on its own (the cursor's): an
// unreadable local time leaves the timeline time.
constexpr std::string_view kCursorDisplayAt =
    "COALESCE((SELECT local_capture_time_utc(evidence.local_time) FROM asset_capture_time_evidence evidence "
    "WHERE evidence.asset_id = a.asset_id AND evidence.source_blob_hash = a.original_blob_hash AND "
    "evidence.local_time IS NOT NULL), a.timeline_at)";

constexpr std::string_view kHasLiveFile =
    " AND EXISTS (SELECT 1 FROM asset_sources source JOIN library_files file ON file.library_id = source.library_id "
    "AND file.relative_path = source.relative_path WHERE source.asset_id = a.asset_id AND file.state <> 'missing')";

// An asset whose thumbnail failed and that has no current grid thumbnail is
// left out of every page but the one that lists such problems.
constexpr std::string_view kThumbnailNotBroken =
    " AND NOT (EXISTS (SELECT 1 FROM jobs broken_job WHERE broken_job.space_id = a.space_id AND broken_job.kind = "
    "'generate_thumbnail' AND broken_job.state = 'failed' AND broken_job.payload->>'assetId' = a.asset_id::text) "
    "AND NOT EXISTS (SELECT 1 FROM thumbnail_artifacts current_thumbnail WHERE current_thumbnail.asset_id = "
    "a.asset_id AND current_thumbnail.tier = 'grid' AND current_thumbnail.source_blob_hash = a.original_blob_hash))";

constexpr std::string_view kChosenGridReady =
    "EXISTS (SELECT 1 FROM thumbnail_artifacts grid WHERE grid.asset_id = chosen.asset_id AND grid.tier = 'grid' AND "
    "grid.source_blob_hash = chosen.original_blob_hash)";

// The columns of an asset card, of the asset row `a`, its metadata `m` and its
// shown source `shown` (the asset id and the display time are chosen apart).
constexpr std::string_view kCardColumns =
    "a.original_blob_hash, a.media_kind, a.is_favorite, a.is_archived, a.trashed_at IS NOT NULL AS is_trashed, "
    "a.rating, a.pick_state, a.color_label, m.mime_type, m.pixel_width, m.pixel_height, m.duration_millis, "
    "m.orientation, m.captured_at, m.latitude, m.longitude, m.camera_make, m.camera_model, m.lens_make, "
    "m.lens_model, m.iso, m.f_number, m.focal_length_mm, shown.source_path ";

constexpr std::array<std::string_view, 7> kBucketCollections{"timeline", "archive", "trash", "favorites",
                                                             "rated",    "picks",   "rejects"};
constexpr std::array<std::string_view, 4> kGranularities{"hour", "day", "month", "year"};

// How a statement meets the capture evidence: joined where present (display
// time by kDisplayAt), only assets that have it, or only assets without it
// (whose display time is their timeline time, so the timeline index orders them).
enum class Evidence { any, with, without };

constexpr std::string_view kEvidenceOn =
    "asset_capture_time_evidence evidence ON evidence.asset_id = a.asset_id AND evidence.source_blob_hash = "
    "a.original_blob_hash AND evidence.local_time IS NOT NULL";

// The first live source of the asset row `a` (by root, then path), as the
// card's path; joined LATERAL, an asset without one is no row.
constexpr std::string_view kShownSource =
    " JOIN LATERAL (SELECT library.root_path || '/' || source.relative_path AS source_path FROM asset_sources source "
    "JOIN managed_libraries library ON library.library_id = source.library_id JOIN library_files file ON "
    "file.library_id = source.library_id AND file.relative_path = source.relative_path WHERE source.asset_id = "
    "a.asset_id AND file.state <> 'missing' ORDER BY library.root_path, source.relative_path LIMIT 1) shown ON true";

// FROM and the scope's conditions; fails on an unknown collection. With
// `shown_source` the rows read their shown source (which is their live-file
// test) instead of testing for a live file.
std::expected<void, DbError> push_scope(QueryBuilder& q, const Uuid& space_id, const TimelineScope& scope,
                                        Evidence evidence = Evidence::any, bool shown_source = false) {
  auto view = catalog::asset_view_predicate(scope.collection);
  if (!view) return std::unexpected(view.error());
  q.push("FROM library_presentation_assets a JOIN asset_metadata m ON m.asset_id = a.asset_id ");
  if (evidence == Evidence::any) q.push("LEFT JOIN ").push(kEvidenceOn);
  // The blob test as a plain filter: as a second equality the planner would
  // expect almost no rows and sort them all rather than walk the
  // capture-time index.
  if (evidence == Evidence::with) {
    q.push("JOIN asset_capture_time_evidence evidence ON evidence.asset_id = a.asset_id AND "
           "COALESCE(evidence.source_blob_hash = a.original_blob_hash, false) AND "
           "local_capture_time_utc(evidence.local_time) IS NOT NULL");
  }
  if (shown_source) q.push(kShownSource);
  q.push(" WHERE a.space_id = ")
      .bind(space_id)
      .push(" AND (")
      .push(*view)
      .push(")");
  if (!shown_source) q.push(kHasLiveFile);
  if (evidence == Evidence::without) {
    q.push(" AND NOT EXISTS (SELECT 1 FROM asset_capture_time_evidence evidence WHERE evidence.asset_id = "
           "a.asset_id AND evidence.source_blob_hash = a.original_blob_hash AND "
           "local_capture_time_utc(evidence.local_time) IS NOT NULL)");
  }
  if (scope.collection != "problems") q.push(kThumbnailNotBroken);
  push_source_scope(q, scope.library_id, scope.source_id, scope.excluded_source_id);
  return {};
}

}  // namespace

void push_source_scope(QueryBuilder& q, const std::optional<Uuid>& library_id, const std::optional<Uuid>& source_id,
                       const std::optional<Uuid>& excluded_source_id) {
  // A library lists its members alone: an asset of a bound source that the
  // library does not hold (never imported into it, or removed from it) stays out.
  if (library_id) {
    q.push(" AND EXISTS (SELECT 1 FROM library_asset_memberships membership WHERE membership.asset_id = a.asset_id "
           "AND membership.space_id = a.space_id AND membership.library_id = ")
        .bind(*library_id)
        .push(")");
  }
  if (source_id) {
    q.push(" AND EXISTS (SELECT 1 FROM asset_sources in_source JOIN library_files in_file ON in_file.library_id = "
           "in_source.library_id AND in_file.relative_path = in_source.relative_path WHERE in_source.asset_id = "
           "a.asset_id AND in_file.state <> 'missing' AND in_source.library_id = ")
        .bind(*source_id)
        .push(")");
  }
  if (excluded_source_id) {
    q.push(" AND NOT EXISTS (SELECT 1 FROM asset_sources out_source WHERE out_source.asset_id = a.asset_id AND "
           "out_source.library_id = ")
        .bind(*excluded_source_id)
        .push(")");
  }
}

std::expected<Statement, DbError> asset_page_statement(const Uuid& space_id, const TimelineScope& scope,
                                                      const std::optional<Uuid>& after, std::uint16_t limit) {
  if (limit == 0 || limit > kMaxPage) return std::unexpected(DbError(DbErrorCode::InvalidPageSize));
  // Assets without capture evidence are walked in timeline order (an index
  // walk that stops at the limit); those with evidence are walked in the order
  // of the capture-time index (their id read from the evidence row, the
  // index's second column); the two short lists are merged. Each row is read
  // whole, with its shown source, while it is walked, so the page's rows are
  // not looked up a second time.
  // The page size (checked above) is written as a number: with a bound limit
  // the planner's generic plan guesses a tenth of the set and sorts it, so
  // every call would be planned afresh (tens of milliseconds at a million
  // assets); with the number the cached plan walks the indexes.
  const std::string page_size = std::to_string(limit);
  QueryBuilder q;
  q.push("SELECT page.* FROM (");
  for (const Evidence part : {Evidence::without, Evidence::with}) {
    const std::string_view display = part == Evidence::without ? std::string_view("a.timeline_at") : kEvidenceDisplayAt;
    const std::string_view id = part == Evidence::without ? "a.asset_id" : "evidence.asset_id";
    q.push(part == Evidence::without ? "(" : " UNION ALL (");
    q.push("SELECT ").push(id).push(" AS asset_id, ").push(display).push(" AS gallery_sort_at, ").push(kCardColumns);
    if (auto scoped = push_scope(q, space_id, scope, part, true); !scoped) return std::unexpected(scoped.error());
    if (scope.start_at) q.push(" AND ").push(display).push(" >= ").bind(*scope.start_at);
    if (scope.end_at) q.push(" AND ").push(display).push(" < ").bind(*scope.end_at);
    if (after) {
      // The cursor's own display time, read with the same rule; none gives no rows.
      q.push(" AND (").push(display).push(", ").push(id).push(") < (SELECT ")
          .push(kCursorDisplayAt)
          .push(", a.asset_id FROM assets a WHERE a.space_id = ")
          .bind(space_id)
          .push(" AND a.asset_id = ")
          .bind(*after)
          .push(")");
    }
    q.push(" ORDER BY ").push(display).push(" DESC, ").push(id).push(" DESC LIMIT ").push(page_size);
    q.push(")");
  }
  q.push(") page ORDER BY page.gallery_sort_at DESC, page.asset_id DESC LIMIT ").push(page_size);
  // The outer statement binds nothing, so the inner placeholders stay valid.
  QueryBuilder outer;
  outer.push("SELECT chosen.asset_id, chosen.original_blob_hash, chosen.media_kind, chosen.is_favorite, "
             "chosen.is_archived, chosen.is_trashed, chosen.rating, chosen.pick_state, chosen.color_label, "
             "chosen.mime_type, chosen.pixel_width, chosen.pixel_height, chosen.duration_millis, chosen.orientation, "
             "chosen.captured_at, chosen.latitude, chosen.longitude, chosen.camera_make, chosen.camera_model, "
             "chosen.lens_make, chosen.lens_model, chosen.iso, chosen.f_number, chosen.focal_length_mm, ")
      .push(kChosenGridReady)
      .push(" AS grid_thumbnail_ready, chosen.gallery_sort_at, chosen.source_path FROM (")
      .push(q.sql())
      .push(") chosen ORDER BY chosen.gallery_sort_at DESC, chosen.asset_id DESC");
  return Statement{outer.sql(), q.params()};
}

std::expected<std::vector<catalog::AssetSummary>, DbError> fetch_asset_page(const ambrisa::db::Pool& pool,
                                                                            const Uuid& space_id,
                                                                            const TimelineScope& scope,
                                                                            const std::optional<Uuid>& after,
                                                                            std::uint16_t limit) {
  auto statement = asset_page_statement(space_id, scope, after, limit);
  if (!statement) return std::unexpected(statement.error());
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(conn.error());
  // Prepared once per connection, as the gallery's pages are: planning costs
  // more than reading a page. A page of the whole view runs with its generic
  // plan from the first call; a filtered one leaves PostgreSQL to weigh the
  // filter's values.
  const bool whole_view =
      !scope.library_id && !scope.source_id && !scope.excluded_source_id && !scope.start_at && !scope.end_at;
  auto rows = whole_view ? (*conn)->query_prepared_generic(statement->sql, statement->params)
                         : (*conn)->query_prepared(statement->sql, statement->params);
  if (!rows) return std::unexpected(rows.error());
  return ambrisa::db::read_rows<catalog::AssetSummary>(*rows, catalog::decode_asset_row);
}

std::expected<std::vector<TimeBucket>, DbError> timeline_bucket_counts(const ambrisa::db::Pool& pool,
                                                                      const Uuid& space_id,
                                                                      const TimelineScope& scope,
                                                                      const std::string& granularity) {
  if (std::find(kBucketCollections.begin(), kBucketCollections.end(), std::string_view(scope.collection)) == kBucketCollections.end()) {
    return std::unexpected(DbError(DbErrorCode::InvalidCollection));
  }
  if (std::find(kGranularities.begin(), kGranularities.end(), std::string_view(granularity)) == kGranularities.end()) {
    return std::unexpected(DbError(DbErrorCode::InvalidTimelineGranularity));
  }
  QueryBuilder q;
  q.push("SELECT date_trunc(")
      .bind(granularity)
      .push(", slot.display_at AT TIME ZONE 'UTC') AT TIME ZONE 'UTC' AS start_at, count(*) AS asset_count, "
            "count(*) FILTER (WHERE slot.media_kind <> 'video') AS zevir_count, count(*) FILTER (WHERE "
            "slot.media_kind = 'video') AS video_count FROM (SELECT a.media_kind, ")
      .push(kDisplayAt)
      .push(" AS display_at ");
  if (auto scoped = push_scope(q, space_id, scope); !scoped) return std::unexpected(scoped.error());
  q.push(") slot WHERE true");
  if (scope.start_at) q.push(" AND slot.display_at >= ").bind(*scope.start_at);
  if (scope.end_at) q.push(" AND slot.display_at < ").bind(*scope.end_at);
  q.push(" GROUP BY 1 ORDER BY 1 DESC LIMIT 500");
  QueryBuilder outer;
  outer.push("SELECT buckets.*, buckets.start_at + ('1 ' || ")
      .push("$1")  // the granularity, bound first in the inner statement
      .push(")::interval AS end_at FROM (")
      .push(q.sql())
      .push(") buckets ORDER BY buckets.start_at DESC");
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(conn.error());
  auto rows = (*conn)->query(outer.sql(), q.params());
  if (!rows) return std::unexpected(rows.error());
  std::vector<TimeBucket> buckets;
  buckets.reserve(rows->size());
  for (const auto& row : *rows) {
    TimeBucket bucket;
    auto start = row.get<Timestamp>("start_at");
    auto end = row.get<Timestamp>("end_at");
    auto assets = row.get<std::int64_t>("asset_count");
    auto zevirs = row.get<std::int64_t>("zevir_count");
    auto videos = row.get<std::int64_t>("video_count");
    if (!start) return std::unexpected(start.error());
    if (!end) return std::unexpected(end.error());
    if (!assets) return std::unexpected(assets.error());
    if (!zevirs) return std::unexpected(zevirs.error());
    if (!videos) return std::unexpected(videos.error());
    buckets.push_back({*start, *end, *assets, *zevirs, *videos});
  }
  return buckets;
}

}  // namespace ambrisa::db::catalog

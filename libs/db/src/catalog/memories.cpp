/*
 * Builds memories, groups of a space's assets from earlier years that share today's day or month,
 * and pages through or dismisses them. A memory is not stored: list_memories computes it from
 * asset dates for the day the caller passes, and its key encodes the date. The other two entry
 * points first recompute that list to check the key, then work from it. Only dismissals are kept
 * in a table, and the listing joins them by key.
 */
#include "ambrisa/db/catalog/memories.hpp"

#include <chrono>

namespace ambrisa::db::catalog {
namespace {

using platform::Uuid;

// Largest page list_memory_assets accepts; 0 and 501 are both refused.
constexpr std::uint16_t kMaxPage = 500;

// The calendar day of an asset: its plain local capture time when the current
// original records one, else the UTC date of its timeline time.
constexpr std::string_view kAssetDate =
    "COALESCE(CASE WHEN capture.local_time ~ '^\\d{4}-\\d{2}-\\d{2}T\\d{2}:\\d{2}:\\d{2}(\\.\\d+)?$' THEN "
    "capture.local_time::timestamp::date END, timezone('UTC', a.timeline_at)::date)";

// Refers to the alias a, so the surrounding query must give that name to the asset table.
constexpr std::string_view kLive =
    "EXISTS (SELECT 1 FROM asset_sources source JOIN library_files file ON file.library_id = source.library_id AND "
    "file.relative_path = source.relative_path WHERE source.asset_id = a.asset_id AND file.state <> 'missing')";

// Builds the listing in steps: dated visible assets, then groups by day and by month, then
// dismissals. For today 2025-06-15, an asset of 2020-06-15 counts in both on-this-day:2020-06-15
// and month:2020-06, one of 2020-06-03 only in the month, and one from 2025 in neither. Each cover
// is the group's newest asset, and end_at is the first instant after the period. The key format
// must stay in step with the parsing in list_memory_assets.
std::string list_statement() {
  std::string sql = "WITH visible AS (SELECT a.asset_id, a.timeline_at, ";
  // The date expression needs the aliases a and capture. Joining capture on the original's hash
  // ignores evidence taken from a replaced original; such assets fall back to timeline_at. So does
  // a local time with an offset: 2020-06-15T23:30:00 is used as it stands, but the same text
  // ending in Z does not match the pattern.
  sql.append(kAssetDate)
      .append(" AS asset_date FROM library_presentation_assets a LEFT JOIN asset_capture_time_evidence capture ON "
              "capture.asset_id = a.asset_id AND capture.source_blob_hash = a.original_blob_hash WHERE a.space_id = "
              "$1 AND a.trashed_at IS NULL AND a.is_archived = false AND ")
      .append(kLive)
      .append(
          "), days AS (SELECT 'on_this_day'::text AS kind, 'on-this-day:' || to_char(asset_date, 'YYYY-MM-DD') AS "
          "memory_key, 'On this day \u00b7 ' || to_char(asset_date, 'YYYY') AS title, count(*) AS asset_count, "
          "(array_agg(asset_id ORDER BY timeline_at DESC, asset_id DESC))[1] AS cover_asset_id, "
          "asset_date::timestamp AT TIME ZONE 'UTC' AS start_at, (asset_date + 1)::timestamp AT TIME ZONE 'UTC' AS "
          "end_at FROM visible WHERE extract(month FROM asset_date) = extract(month FROM $2::date) AND extract(day "
          "FROM asset_date) = extract(day FROM $2::date) AND extract(year FROM asset_date) < extract(year FROM "
          "$2::date) GROUP BY asset_date), months AS (SELECT 'month_highlights'::text AS kind, 'month:' || "
          "to_char(month_start, 'YYYY-MM') AS memory_key, to_char(month_start, 'FMMonth YYYY') AS title, count(*) "
          "AS asset_count, (array_agg(asset_id ORDER BY timeline_at DESC, asset_id DESC))[1] AS cover_asset_id, "
          "month_start AT TIME ZONE 'UTC' AS start_at, (month_start + interval '1 month') AT TIME ZONE 'UTC' AS "
          "end_at FROM (SELECT asset_id, timeline_at, date_trunc('month', asset_date::timestamp) AS month_start FROM "
          "visible WHERE extract(month FROM asset_date) = extract(month FROM $2::date) AND extract(year FROM "
          "asset_date) < extract(year FROM $2::date)) month_assets GROUP BY month_start), memories AS (SELECT * "
          "FROM days UNION ALL SELECT * FROM months) SELECT memory.kind, memory.memory_key, memory.title, "
          "memory.asset_count, memory.cover_asset_id, memory.start_at, memory.end_at, dismissal.permanently_hidden, "
          "dismissal.hidden_until::text AS hidden_until, coalesce(dismissal.permanently_hidden OR "
          "dismissal.hidden_until >= $2::date, false) AS hidden FROM memories memory LEFT JOIN memory_dismissals "
          "dismissal ON dismissal.space_id = $1 AND dismissal.memory_key = memory.memory_key WHERE $3::boolean OR NOT "
          "coalesce(dismissal.permanently_hidden OR dismissal.hidden_until >= $2::date, false) ORDER BY CASE "
          "memory.kind WHEN 'on_this_day' THEN 0 ELSE 1 END, memory.start_at DESC, memory.memory_key LIMIT 48");
  return sql;
}

// Reads the columns first and then reports the first failure in the order of the checks.
// permanently_hidden and hidden_until are optional because a memory without a dismissal has nulls
// there from the LEFT JOIN, while hidden is coalesced to false in the query.
std::expected<MemoryRecord, DbError> decode_memory_row(const Row& row) {
  MemoryRecord m;
  auto kind = row.get<std::string>("kind");
  auto key = row.get<std::string>("memory_key");
  auto title = row.get<std::string>("title");
  auto count = row.get<std::int64_t>("asset_count");
  auto cover = row.get<Uuid>("cover_asset_id");
  auto start = row.get<Timestamp>("start_at");
  auto end = row.get<Timestamp>("end_at");
  auto permanent = row.get<std::optional<bool>>("permanently_hidden");
  auto until = row.get<std::optional<std::string>>("hidden_until");
  auto hidden = row.get<bool>("hidden");
  if (!kind) return std::unexpected(kind.error());
  if (!key) return std::unexpected(key.error());
  if (!title) return std::unexpected(title.error());
  if (!count) return std::unexpected(count.error());
  if (!cover) return std::unexpected(cover.error());
  if (!start) return std::unexpected(start.error());
  if (!end) return std::unexpected(end.error());
  if (!permanent) return std::unexpected(permanent.error());
  if (!until) return std::unexpected(until.error());
  if (!hidden) return std::unexpected(hidden.error());
  return MemoryRecord{std::move(*kind), std::move(*key), std::move(*title), *count, *cover, *start, *end,
                      *permanent, std::move(*until), *hidden};
}

// Whether today's list, hidden memories included, holds the key.
std::expected<bool, DbError> offered_today(const Pool& pool, const Uuid& space_id, const std::string& key,
                                           const std::string& today) {
  // Hidden memories are included so that a dismissed one can still be opened, and above all
  // restored.
  auto memories = list_memories(pool, space_id, today, true);
  if (!memories) return std::unexpected(memories.error());
  for (const MemoryRecord& memory : *memories) {
    if (memory.memory_key == key) return true;
  }
  return false;
}

// A YYYY-MM-DD text naming a real calendar day.
bool calendar_date(std::string_view text) {
  // The length test comes first so that the fixed positions read below exist.
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return false;
  int parts[3] = {0, 0, 0};
  const std::size_t starts[3] = {0, 5, 8}, lengths[3] = {4, 2, 2};
  for (int p = 0; p < 3; ++p) {
    for (std::size_t i = starts[p]; i < starts[p] + lengths[p]; ++i) {
      if (text[i] < '0' || text[i] > '9') return false;
      parts[p] = parts[p] * 10 + (text[i] - '0');
    }
  }
  // Two digits give at most 99, which fits the month and day types, and ok() then rejects dates
  // that do not exist: 2024-02-29 passes, 2023-02-29 and 2024-13-01 do not.
  const std::chrono::year_month_day day{std::chrono::year{parts[0]}, std::chrono::month{static_cast<unsigned>(parts[1])},
                                        std::chrono::day{static_cast<unsigned>(parts[2])}};
  return day.ok();
}

}  // namespace

// The caller supplies today as text, which the statement casts to a date, so the selection does
// not depend on the database clock. The 48-row limit applies after the hidden filter, so with
// include_hidden false dismissed memories take up no places.
std::expected<std::vector<MemoryRecord>, DbError> list_memories(const Pool& pool, const Uuid& space_id,
                                                                const std::string& today, bool include_hidden) {
  static const std::string kStatement = list_statement();
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(conn.error());
  auto rows = (*conn)->query(kStatement, {space_id, today, include_hidden});
  if (!rows) return std::unexpected(rows.error());
  return read_rows<MemoryRecord>(*rows, decode_memory_row);
}

// Pages through the assets of one offered memory, newest first. The key is checked before the
// limit, so an unknown key reports MemoryNotFound even when the limit is also invalid.
std::expected<std::vector<AssetSummary>, DbError> list_memory_assets(const Pool& pool, const Uuid& space_id,
                                                                     const std::string& memory_key,
                                                                     const std::optional<Uuid>& after,
                                                                     std::uint16_t limit, const std::string& today) {
  auto offered = offered_today(pool, space_id, memory_key, today);
  if (!offered) return std::unexpected(offered.error());
  if (!*offered) return std::unexpected(DbError(DbErrorCode::MemoryNotFound));
  if (limit == 0 || limit > kMaxPage) return std::unexpected(DbError(DbErrorCode::InvalidPageSize));
  std::string date;
  std::string_view condition;
  // The prefix selects the condition and the remainder becomes the date bound as $4.
  // "on-this-day:2020-06-15" gives 2020-06-15 after 12 characters; "month:2020-06" gives 2020-06
  // after 6, and "-01" completes it to a date whose day the month condition ignores.
  if (memory_key.starts_with("on-this-day:")) {
    date = memory_key.substr(12);
    condition = "asset_date = $4::date";
  } else if (memory_key.starts_with("month:")) {
    date = memory_key.substr(6) + "-01";
    condition =
        "extract(year FROM asset_date)=extract(year FROM $4::date) AND extract(month FROM asset_date)=extract(month "
        "FROM $4::date)";
  }
  if (condition.empty() || !calendar_date(date)) return std::unexpected(DbError(DbErrorCode::MemoryNotFound));
  // The cursor comparison is strict on time and id together, so the last asset of a page is not
  // repeated and equal times are neither skipped nor doubled. A null cursor starts at the top; an
  // id not found in the space makes the comparison null and yields an empty page. The cursor is
  // looked up in assets alone, so it may have been archived since the previous page.
  std::string sql = "WITH visible AS (SELECT a.asset_id, ";
  sql.append(kAssetDate)
      .append(" AS asset_date FROM library_presentation_assets a LEFT JOIN asset_capture_time_evidence capture ON "
              "capture.asset_id = a.asset_id AND capture.source_blob_hash = a.original_blob_hash WHERE a.space_id = "
              "$1 AND a.trashed_at IS NULL AND a.is_archived = false), selected AS (SELECT asset_id FROM visible "
              "WHERE ")
      .append(condition)
      .append(") ")
      .append(asset_summary_select())
      .append("FROM library_presentation_assets a JOIN selected ON selected.asset_id = a.asset_id JOIN asset_metadata m "
              "ON m.asset_id = a.asset_id WHERE ")
      .append(kLive)
      .append(" AND ($2::uuid IS NULL OR (a.timeline_at, a.asset_id) < (SELECT cursor.timeline_at, cursor.asset_id "
              "FROM assets cursor WHERE cursor.asset_id = $2::uuid AND cursor.space_id = $1)) ORDER BY a.timeline_at "
              "DESC, a.asset_id DESC LIMIT $3");
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(conn.error());
  auto rows = (*conn)->query(sql, {space_id, after, static_cast<std::int64_t>(limit), date});
  if (!rows) return std::unexpected(rows.error());
  return read_rows<AssetSummary>(*rows, decode_asset_row);
}

// Hides a memory for a year or for good, or brings it back. An upsert on space and key means a
// later choice replaces the earlier one, and restoring a memory that was not dismissed deletes
// nothing and still succeeds.
std::expected<void, DbError> set_memory_dismissal(const Pool& pool, const Uuid& space_id,
                                                  const std::string& memory_key, const std::string& action,
                                                  const std::string& today) {
  auto offered = offered_today(pool, space_id, memory_key, today);
  if (!offered) return std::unexpected(offered.error());
  if (!*offered) return std::unexpected(DbError(DbErrorCode::MemoryNotFound));
  std::string_view statement;
  // The resulting date is inclusive, since the listing hides while hidden_until >= today:
  // dismissed on 2025-06-15, the memory stays hidden through 2026-06-15.
  if (action == "year") {
    // Twelve calendar months on; a day the month lacks becomes its last day.
    statement =
        "INSERT INTO memory_dismissals (space_id, memory_key, hidden_until, permanently_hidden) VALUES ($1, $2, "
        "($3::date + interval '12 months')::date, false) ON CONFLICT (space_id, memory_key) DO UPDATE SET "
        "hidden_until = EXCLUDED.hidden_until, permanently_hidden = false, updated_at = now()";
  } else if (action == "permanent") {
    statement =
        "INSERT INTO memory_dismissals (space_id, memory_key, hidden_until, permanently_hidden) VALUES ($1, $2, "
        "NULL, true) ON CONFLICT (space_id, memory_key) DO UPDATE SET hidden_until = NULL, permanently_hidden = "
        "true, updated_at = now()";
  } else if (action == "restore") {
    statement = "DELETE FROM memory_dismissals WHERE space_id = $1 AND memory_key = $2";
  } else {
    return std::unexpected(DbError(DbErrorCode::InvalidMemoryAction));
  }
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(conn.error());
  db::Params params{space_id, memory_key};
  // Only the year statement has a $3; PostgreSQL rejects a parameter count that differs from the
  // statement's.
  if (action == "year") params.push_back(today);
  auto done = (*conn)->execute(statement, params);
  if (!done) return std::unexpected(done.error());
  return {};
}

}  // namespace ambrisa::db::catalog

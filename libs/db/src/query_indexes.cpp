#include "ambrisa/db/query_indexes.hpp"

#include <array>
#include <string>

namespace ambrisa::db {
namespace {

// The advisory lock of this step ("ambrisa query indexes" as a fixed key).
constexpr std::int64_t kLockKey = 0x616d62716964780f;

constexpr std::array kIndexes = {
    QueryIndex{"assets_gallery_rating_idx", "assets", "assets (space_id, rating, asset_id)",
               "gallery pages sorted by rating, walked in order from the page's cursor"},
    QueryIndex{"jobs_key_history_idx", "jobs", "jobs (space_id, kind, deduplication_key, updated_at)",
               "the enqueue policy's newest succeeded and newest stopped job of a key"},
    QueryIndex{"jobs_failed_thumbnail_asset_idx", "jobs",
               "jobs (space_id, (payload->>'assetId')) WHERE kind = 'generate_thumbnail' AND state = 'failed'",
               "the failed-thumbnail test of every timeline and gallery row"},
    QueryIndex{"blobs_gallery_size_idx", "blobs", "blobs (byte_length)",
               "gallery pages sorted by size: original sizes in order, and the unknown ones"},
    QueryIndex{"asset_sources_gallery_name_idx", "asset_sources",
               "asset_sources ((COALESCE(lower(regexp_replace(relative_path,'^.*[/\\\\]','')),'') COLLATE \"C\"), "
               "asset_id)",
               "gallery pages sorted by name: the file names of the sources in order, then the asset id"},
};

}  // namespace

std::span<const QueryIndex> query_indexes() { return kIndexes; }

std::expected<void, DbError> ensure_query_indexes(const Pool& pool) {
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(conn.error());
  const auto missing = [&](const QueryIndex& index) -> std::expected<bool, DbError> {
    auto row = (*conn)->query_one(
        "SELECT to_regclass($1) IS NOT NULL AND to_regclass($2) IS NULL AS missing",
        {std::string("public.") + std::string(index.table), std::string("public.") + std::string(index.name)});
    if (!row) return std::unexpected(row.error());
    return row->get<bool>("missing");
  };
  bool any = false;
  for (const QueryIndex& index : kIndexes) {
    auto absent = missing(index);
    if (!absent) return std::unexpected(absent.error());
    any = any || *absent;
  }
  if (!any) return {};
  auto tx = Transaction::begin(**conn);
  if (!tx) return std::unexpected(tx.error());
  if (auto locked = (*tx)->query("SELECT pg_advisory_xact_lock($1)", {kLockKey}); !locked) {
    return std::unexpected(locked.error());
  }
  for (const QueryIndex& index : kIndexes) {
    // Looked at again under the lock: another program may have made it.
    auto absent = missing(index);
    if (!absent) return std::unexpected(absent.error());
    if (!*absent) continue;
    const std::string sql =
        "CREATE INDEX IF NOT EXISTS " + std::string(index.name) + " ON " + std::string(index.definition);
    if (auto made = (*tx)->execute_script(sql); !made) return std::unexpected(made.error());
  }
  return tx->commit();
}

}  // namespace ambrisa::db

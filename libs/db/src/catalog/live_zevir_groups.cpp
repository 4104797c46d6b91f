/*
 * Finds the live_zevir media group whose primary is a given asset in a given space. The query
 * accepts a group only while both of its members still have a source file that is not missing, and
 * read_media_group_row turns the selected row into a MediaGroup.
 */
#include "ambrisa/db/catalog/live_zevir_groups.hpp"

#include <string_view>

#include "ambrisa/db/catalog/pooled_reads.hpp"

namespace ambrisa::db::catalog {
namespace {

// An asset with a source whose library file is not missing.
#define AMBRISA_PRESENT_SOURCE(asset)                                                                          \
  "EXISTS (SELECT 1 FROM asset_sources source JOIN library_files file ON file.library_id = source.library_id " \
  "AND file.relative_path = source.relative_path WHERE source.asset_id = " asset " AND file.state <> 'missing')"

// The presence test is pasted in for each of the two asset columns, so a group with one missing
// member is passed over and a later one can match. Ordering by created_at and then group_id makes
// LIMIT 1 pick the oldest group, with the id settling equal times.
constexpr std::string_view kLiveZevirGroupSql =
    "SELECT g.group_id, g.space_id, g.group_kind, g.primary_asset_id, g.companion_asset_id, "
    "g.pair_observation_digest FROM media_groups g WHERE g.space_id = $1 AND g.primary_asset_id = $2 AND "
    "g.group_kind = 'live_zevir' AND " AMBRISA_PRESENT_SOURCE("g.primary_asset_id") " AND "
    AMBRISA_PRESENT_SOURCE("g.companion_asset_id") " ORDER BY g.created_at, g.group_id LIMIT 1";

#undef AMBRISA_PRESENT_SOURCE

}  // namespace

std::expected<MediaGroup, DbError> read_media_group_row(const Row& row) {
  RowReader r(row);
  MediaGroup group{
      .group_id = r.get<platform::Uuid>("group_id"),
      .space_id = r.get<platform::Uuid>("space_id"),
      .group_kind = r.get<std::string>("group_kind"),
      .primary_asset_id = r.get<platform::Uuid>("primary_asset_id"),
      .companion_asset_id = r.get<platform::Uuid>("companion_asset_id"),
      .pair_observation_digest = r.get<std::string>("pair_observation_digest"),
  };
  // The reader keeps a failed column read until it is asked, so the group must not be used before
  // this check.
  if (!r.ok()) return std::unexpected(r.error());
  return group;
}

std::expected<std::optional<MediaGroup>, DbError> fetch_live_zevir_group(const Pool& pool,
                                                                         const platform::Uuid& space_id,
                                                                         const platform::Uuid& asset_id) {
  return fetch_optional_record<MediaGroup>(pool, kLiveZevirGroupSql, {space_id, asset_id}, read_media_group_row);
}

}  // namespace ambrisa::db::catalog

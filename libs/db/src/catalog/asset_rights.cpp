/*
 * Reads the creator and rights override of one asset, joined through assets so that it is found
 * only in the given space. No matching row gives an empty optional, which differs from a row whose
 * creator and rights are null.
 */
#include "ambrisa/db/catalog/asset_rights.hpp"

#include "ambrisa/db/row.hpp"

namespace ambrisa::db::catalog {

std::expected<std::optional<AssetRightsOverride>, DbError> fetch_asset_rights_override(const Pool& pool,
                                                                                       const platform::Uuid& space_id,
                                                                                       const platform::Uuid& asset_id) {
  auto connection = pool.acquire();
  if (!connection) return std::unexpected(connection.error());
  auto row = (*connection)->query_optional(
      "SELECT o.creator,o.rights,o.updated_at FROM asset_rights_overrides o JOIN assets a ON a.asset_id=o.asset_id "
      "WHERE a.space_id=$1 AND a.asset_id=$2",
      {space_id, asset_id});
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<AssetRightsOverride>{};
  // The reader collects a failure from the reads below, so one check after them covers the three
  // columns; the value must not be used before it.
  RowReader r(**row);
  AssetRightsOverride value{
      .creator = r.get<std::optional<std::string>>("creator"),
      .rights = r.get<std::optional<std::string>>("rights"),
      .updated_at = r.get<Timestamp>("updated_at"),
  };
  if (!r.ok()) return std::unexpected(r.error());
  return std::optional<AssetRightsOverride>{std::move(value)};
}

}  // namespace ambrisa::db::catalog

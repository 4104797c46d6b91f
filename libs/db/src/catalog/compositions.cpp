/*
 * Stores and lists compositions, each a JSON document tied to a primary asset within a space.
 * Saving inserts or overwrites by composition_id and returns the row as the database now holds it.
 * Both paths select the same column list and decode through read_zevir_composition_row, so a
 * stored row is checked the same way whether it was just written or is being listed.
 */
#include "ambrisa/db/catalog/compositions.hpp"

#include <array>
#include <utility>

#include "json_columns.hpp"

namespace ambrisa::db::catalog {
namespace {

constexpr std::array<std::string_view, 4> kKinds{"hdr", "panorama", "hdr_panorama", "focus_stack"};
// Shared by the SELECT and the RETURNING clause; a column read by the row decoder must be listed
// here or both calls fail.
constexpr std::string_view kColumns =
    "composition_id, primary_asset_id, kind, document, output_blob_hash, output_path, state, created_at, updated_at";

}  // namespace

std::expected<ZevirComposition, DbError> read_zevir_composition_row(const Row& row) {
  RowReader r(row);
  ZevirComposition composition;
  composition.composition_id = r.get<platform::Uuid>("composition_id");
  composition.primary_asset_id = r.get<platform::Uuid>("primary_asset_id");
  composition.kind = r.get<std::string>("kind");
  const auto document = r.get<Json>("document");
  const auto output = r.get<std::optional<std::string>>("output_blob_hash");
  composition.output_path = r.get<std::optional<std::string>>("output_path");
  composition.state = r.get<std::string>("state");
  composition.created_at = r.get<Timestamp>("created_at");
  composition.updated_at = r.get<Timestamp>("updated_at");
  // The document and hash are examined only after this check, since they mean nothing if a column
  // failed to read.
  if (!r.ok()) return std::unexpected(r.error());
  if (output) {
    auto blob = parse_blob_hash(*output);
    // A malformed stored hash is reported as an invalid document; the more specific error from
    // parse_blob_hash is dropped.
    if (!blob) return std::unexpected(DbError(DbErrorCode::InvalidEditDocument));
    composition.output_blob = std::move(*blob);
  }
  auto parsed = json_columns::parse(document, "document");
  if (!parsed) return std::unexpected(parsed.error());
  composition.document = std::move(*parsed);
  return composition;
}

std::expected<std::vector<ZevirComposition>, DbError> list_zevir_compositions(const Pool& pool,
                                                                              const platform::Uuid& space_id,
                                                                              const platform::Uuid& asset_id) {
  auto connection = pool.acquire();
  if (!connection) return std::unexpected(connection.error());
  auto rows = (*connection)->query(std::string("SELECT ") + std::string(kColumns) +
                                       " FROM zevir_compositions WHERE space_id = $1 AND primary_asset_id = $2 ORDER "
                                       "BY updated_at DESC, composition_id",
                                   {space_id, asset_id});
  if (!rows) return std::unexpected(rows.error());
  return read_rows<ZevirComposition>(*rows, read_zevir_composition_row);
}

std::expected<ZevirComposition, DbError> save_zevir_composition(const Pool& pool, const platform::Uuid& space_id,
                                                                const platform::Uuid& composition_id,
                                                                const platform::Uuid& primary_asset_id,
                                                                std::string_view kind, const nlohmann::json& document) {
  bool known_kind = false;
  for (auto candidate : kKinds) known_kind = known_kind || candidate == kind;
  // Refused before a connection is taken: nil ids, a kind outside kKinds, and JSON that is not an
  // object, such as an array or null.
  if (composition_id.is_nil() || primary_asset_id.is_nil() || !known_kind || !document.is_object()) {
    return std::unexpected(DbError(DbErrorCode::InvalidEditDocument));
  }
  auto connection = pool.acquire();
  if (!connection) return std::unexpected(connection.error());
  // The WHERE on the conflict branch stops a save from taking over an id that belongs to another
  // space: that row stays untouched and RETURNING yields nothing. Overwriting within the space
  // puts the state back to 'draft' and renews updated_at, while created_at keeps its first value.
  auto row = (*connection)->query_one(
      std::string("INSERT INTO zevir_compositions (composition_id, space_id, primary_asset_id, kind, document) VALUES "
                  "($1, $2, $3, $4, $5) ON CONFLICT (composition_id) DO UPDATE SET primary_asset_id = "
                  "EXCLUDED.primary_asset_id, kind = EXCLUDED.kind, document = EXCLUDED.document, updated_at = now(), "
                  "state = 'draft' WHERE zevir_compositions.space_id = EXCLUDED.space_id RETURNING ") +
          std::string(kColumns),
      {composition_id, space_id, primary_asset_id, kind, json_columns::param(document)});
  if (!row) return std::unexpected(row.error());
  return read_zevir_composition_row(*row);
}

}  // namespace ambrisa::db::catalog

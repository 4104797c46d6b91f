/*
 * Keeps the link between assets and the places found for them: one query lists assets that still
 * lack evidence, an upsert stores it, and a grouped count reads it back. Evidence counts only for
 * the blob hash and the dataset it was made from, so a changed original or a new dataset hash puts
 * the asset back into the first list. Both reads share one visibility condition.
 */
#include "ambrisa/db/catalog/place_evidence.hpp"

#include "ambrisa/db/catalog/blob_hash.hpp"
#include "ambrisa/db/catalog/pooled_reads.hpp"

namespace ambrisa::db::catalog {
namespace {

// A presented asset outside the trash and the archive with a present source file.
constexpr const char* kVisible =
    "a.space_id = $1 AND a.trashed_at IS NULL AND NOT a.is_archived AND EXISTS (SELECT 1 FROM asset_sources source "
    "JOIN library_files file ON file.library_id = source.library_id AND file.relative_path = source.relative_path "
    "WHERE source.asset_id = a.asset_id AND file.state <> 'missing')";

}  // namespace

// Pages by ascending asset id, starting from the beginning when the cursor is null. Assets without
// coordinates, or with a latitude such as 91, drop out, because BETWEEN is not true for them.
std::expected<std::vector<AssetCoordinates>, DbError> list_assets_without_place_evidence(
    const Pool& pool, const platform::Uuid& space_id, const std::string& dataset_sha256,
    const std::optional<platform::Uuid>& after, std::int64_t limit) {
  // The shared condition refers to the alias a and to $1, so each statement using it must name the
  // assets table a and bind the space id first.
  return fetch_records<AssetCoordinates>(
      pool,
      std::string("SELECT a.asset_id, a.original_blob_hash, m.latitude, m.longitude FROM library_presentation_assets a "
                  "JOIN asset_metadata m ON m.asset_id = a.asset_id WHERE ") +
          kVisible +
          " AND m.latitude BETWEEN -90 AND 90 AND m.longitude BETWEEN -180 AND 180 AND ($3::uuid IS NULL OR "
          "a.asset_id > $3) AND NOT EXISTS (SELECT 1 FROM asset_place_evidence p WHERE p.asset_id = a.asset_id AND "
          "p.source_blob_hash = a.original_blob_hash AND p.dataset_sha256 = $2) ORDER BY a.asset_id LIMIT $4",
      {space_id, dataset_sha256, after, limit}, [](const Row& row) -> std::expected<AssetCoordinates, DbError> {
        RowReader r(row);
        AssetCoordinates out{r.get<platform::Uuid>("asset_id"), r.get<std::string>("original_blob_hash"),
                             r.get<double>("latitude"), r.get<double>("longitude")};
        // The reader is asked for all four columns before its state is checked once, so the record
        // must not be used ahead of this test.
        if (!r.ok()) return std::unexpected(r.error());
        // A hash that parse_blob_hash refuses makes this row's decoding fail; otherwise the hex it
        // returns replaces the column text.
        auto hash = parse_blob_hash(out.original_blob_hash);
        if (!hash) return std::unexpected(hash.error());
        out.original_blob_hash = hash->hex;
        return out;
      });
}

// An asset has a single evidence row, keyed by asset_id, so a second write replaces place, hash
// and dataset together. Storing evidence for dataset B therefore drops that for dataset A, and the
// asset can then be listed again as lacking evidence for A.
std::expected<void, DbError> upsert_asset_place_evidence(const Pool& pool, const AssetPlaceEvidence& e) {
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(conn.error());
  auto done = (*conn)->execute(
      "INSERT INTO asset_place_evidence (asset_id, space_id, source_blob_hash, dataset_sha256, place_id, country_code, "
      "admin1, place_name) VALUES ($1, $2, $3, $4, $5, $6, $7, $8) ON CONFLICT (asset_id) DO UPDATE SET space_id = "
      "EXCLUDED.space_id, source_blob_hash = EXCLUDED.source_blob_hash, dataset_sha256 = EXCLUDED.dataset_sha256, "
      "place_id = EXCLUDED.place_id, country_code = EXCLUDED.country_code, admin1 = EXCLUDED.admin1, place_name = "
      "EXCLUDED.place_name, updated_at = now()",
      {e.asset_id, e.space_id, e.source_blob_hash, e.dataset_sha256, e.place_id, e.country_code, e.admin1,
       e.place_name});
  if (!done) return std::unexpected(done.error());
  return {};
}

// Counts the visible assets of each place; the join on the blob hash leaves out evidence made from
// an earlier original. The texts are part of the grouping, so if five rows share a place_id but
// three carry one name and two another, they come back as two groups with counts 3 and 2.
std::expected<std::vector<PlaceGroupCount>, DbError> list_place_groups(const Pool& pool,
                                                                       const platform::Uuid& space_id,
                                                                       const std::string& dataset_sha256) {
  return fetch_records<PlaceGroupCount>(
      pool,
      std::string("SELECT p.place_id, p.country_code, p.admin1, p.place_name, count(*)::bigint AS count FROM "
                  "asset_place_evidence p JOIN library_presentation_assets a ON a.asset_id = p.asset_id AND "
                  "a.space_id = p.space_id AND a.original_blob_hash = p.source_blob_hash WHERE p.dataset_sha256 = $2 "
                  "AND ") +
          kVisible +
          " GROUP BY p.place_id, p.country_code, p.admin1, p.place_name ORDER BY p.country_code, p.admin1, "
          "p.place_name, p.place_id",
      {space_id, dataset_sha256}, [](const Row& row) -> std::expected<PlaceGroupCount, DbError> {
        RowReader r(row);
        PlaceGroupCount out{r.get<std::int64_t>("place_id"), r.get<std::string>("country_code"),
                            r.get<std::string>("admin1"), r.get<std::string>("place_name"),
                            r.get<std::int64_t>("count")};
        if (!r.ok()) return std::unexpected(r.error());
        return out;
      });
}

}  // namespace ambrisa::db::catalog

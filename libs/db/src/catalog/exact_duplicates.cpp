/*
 * Finds assets of a space whose identical content is present at more than one library path, and
 * works out how many bytes the extra copies take. The grouping, counting and ordering are done in
 * one SQL query; the decoder then turns each result row into a typed group. One asset stands for
 * one group, because its copies are separate source rows of the same asset.
 */
#include "ambrisa/db/catalog/exact_duplicates.hpp"

#include "ambrisa/json/json.hpp"

namespace ambrisa::db::catalog {
namespace {

using platform::Uuid;

// Upper bound on returned groups. Since the query sorts by reclaimable bytes, the groups dropped
// are those with the least to gain.
constexpr std::int64_t kMaxGroups = 500;

std::expected<ExactDuplicateGroup, DbError> decode_exact_duplicate_row(const Row& row) {
  auto asset = row.get<Uuid>("asset_id");
  auto hash_text = row.get<std::string>("original_blob_hash");
  auto paths_text = row.get<std::string>("source_paths");
  auto length = row.get<std::int64_t>("byte_length");
  auto reclaimable = row.get<std::int64_t>("reclaimable_bytes");
  if (!asset) return std::unexpected(asset.error());
  if (!hash_text) return std::unexpected(hash_text.error());
  if (!paths_text) return std::unexpected(paths_text.error());
  if (!length) return std::unexpected(length.error());
  if (!reclaimable) return std::unexpected(reclaimable.error());
  auto hash = parse_blob_hash(*hash_text);
  if (!hash) return std::unexpected(hash.error());
  // The paths arrive as JSON text built by array_to_json, so they are parsed here into a list of
  // strings; text of another shape fails the whole row.
  auto paths = ambrisa::json::read_text<std::vector<std::string>>(*paths_text);
  if (!paths) return std::unexpected(DbError(JsonError{paths.error().message}));
  return ExactDuplicateGroup{*asset, *hash, std::move(*paths), *length, *reclaimable};
}

}  // namespace

std::expected<std::vector<ExactDuplicateGroup>, DbError> exact_duplicate_groups(const Pool& pool,
                                                                                const Uuid& space_id) {
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(conn.error());
  // Missing files are left out before counting, so an asset with two paths, one of them missing,
  // is not a duplicate. One copy is counted as kept: three present copies of 10 MB give a
  // reclaimable size of (3 - 1) * 10 = 20 MB. Each path is the library root joined to the relative
  // path, sorted by root and then by path.
  auto rows = (*conn)->query(
      "SELECT a.asset_id, a.original_blob_hash, array_to_json(array_agg(library.root_path || '/' || "
      "source.relative_path ORDER BY library.root_path, source.relative_path))::text AS source_paths, "
      "max(file.observed_byte_length)::bigint AS byte_length, ((count(*) - 1) * max(file.observed_byte_length))::bigint "
      "AS reclaimable_bytes FROM library_presentation_assets a JOIN asset_sources source ON source.asset_id = "
      "a.asset_id JOIN managed_libraries library ON library.library_id = source.library_id JOIN library_files file ON "
      "file.library_id = source.library_id AND file.relative_path = source.relative_path WHERE a.space_id = $1 AND "
      "file.state <> 'missing' GROUP BY a.asset_id, a.original_blob_hash HAVING count(*) > 1 ORDER BY "
      "reclaimable_bytes DESC, a.asset_id ASC LIMIT $2",
      {space_id, kMaxGroups});
  if (!rows) return std::unexpected(rows.error());
  return read_rows<ExactDuplicateGroup>(*rows, decode_exact_duplicate_row);
}

}  // namespace ambrisa::db::catalog

/*
 * Finds the assets whose stored vectors are nearest to that of a seed asset under the same model
 * profile. A first query reads the seed's profile version and vector size, which decide the form
 * of the distance expression in the second. The second query compares vectors inside the database,
 * so no vector passes through this code.
 */
#include "ambrisa/db/catalog/similar_assets.hpp"

#include <cmath>

#include "ambrisa/db/row.hpp"

namespace ambrisa::db::catalog {

using platform::Uuid;

std::expected<SimilarAssets, DbError> find_similar_assets(const Pool& pool, const Uuid& space_id,
                                                         const Uuid& seed_asset_id, const Uuid& profile_id,
                                                         float minimum_similarity, std::uint16_t limit) {
  if (limit < 1 || limit > 100) return std::unexpected(DbError(DbErrorCode::InvalidSimilarLimit));
  // NaN compares false with both bounds, so the finiteness test is what refuses it.
  if (!std::isfinite(minimum_similarity) || minimum_similarity < 0 || minimum_similarity > 1) {
    return std::unexpected(DbError(DbErrorCode::InvalidSimilarity));
  }
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(conn.error());
  auto seed = (*conn)->query_optional(
      "SELECT profile.profile_version, vector_dims(embedding.embedding) AS dimensions FROM asset_visual_embeddings "
      "embedding JOIN model_profiles profile ON profile.model_profile_id = embedding.model_profile_id AND "
      "profile.space_id = embedding.space_id WHERE embedding.space_id = $1 AND embedding.asset_id = $2 AND "
      "embedding.model_profile_id = $3",
      {space_id, seed_asset_id, profile_id});
  if (!seed) return std::unexpected(seed.error());
  SimilarAssets out;
  // A seed without a vector for this profile is not an error: the result has no hits, and its
  // profile_version is left as constructed.
  if (!*seed) return out;
  RowReader r(**seed);
  out.profile_version = r.get<std::string>("profile_version");
  const auto dimensions = r.get<std::int32_t>("dimensions");
  if (!r.ok()) return std::unexpected(r.error());
  // The catalog's HNSW index is over the 1024-dimension cast; other sizes use the plain distance.
  const std::string cast = dimensions == 1024 ? "::vector(1024)" : "";
  // The seed vector is fetched by a subquery on $1, $2 and $3, so those three parameters must keep
  // their places in the statement below. The same text serves as output, similarity and sort key.
  const std::string distance = "candidate.embedding" + cast + " <=> (SELECT seed.embedding" + cast +
                               " FROM asset_visual_embeddings seed WHERE seed.space_id = $1 AND seed.asset_id = $2 "
                               "AND seed.model_profile_id = $3)";
  // Takes the limit * 5 nearest assets, then applies the threshold and the limit: a limit of 20
  // looks at 100 candidates and returns at most 20. The seed itself is left out, as are vectors of
  // another size, which <=> cannot compare. Rounding similarity to real brings it to the precision
  // of the float threshold.
  auto rows = (*conn)->query(
      "WITH nearest AS MATERIALIZED (SELECT candidate.asset_id, " + distance + " AS distance, greatest(0, least(1, 1 - (" +
          distance +
          ")))::real AS similarity FROM asset_visual_embeddings candidate JOIN library_presentation_assets presented "
          "ON presented.asset_id = candidate.asset_id AND presented.space_id = candidate.space_id WHERE "
          "candidate.space_id = $1 AND candidate.model_profile_id = $3 AND candidate.asset_id <> $2 AND "
          "vector_dims(candidate.embedding) = $7 AND presented.trashed_at IS NULL AND presented.is_archived = false "
          "AND EXISTS (SELECT 1 FROM asset_sources source JOIN library_files file ON file.library_id = "
          "source.library_id AND file.relative_path = source.relative_path WHERE source.asset_id = presented.asset_id "
          "AND file.state <> 'missing') ORDER BY " +
          distance +
          ", candidate.asset_id LIMIT $5) SELECT nearest.asset_id, nearest.similarity::float8 AS similarity FROM "
          "nearest WHERE nearest.similarity >= $4 ORDER BY nearest.distance, nearest.asset_id LIMIT $6",
      {space_id, seed_asset_id, profile_id, static_cast<double>(minimum_similarity),
       static_cast<std::int64_t>(limit) * 5, static_cast<std::int64_t>(limit), dimensions});
  if (!rows) return std::unexpected(rows.error());
  for (const Row& row : *rows) {
    RowReader hit(row);
    SimilarAssetHit h{hit.get<Uuid>("asset_id"), static_cast<float>(hit.get<double>("similarity"))};
    // One check covers both reads, and it comes before push_back so that a hit with an unread
    // column is never added.
    if (!hit.ok()) return std::unexpected(hit.error());
    out.hits.push_back(h);
  }
  return out;
}

}  // namespace ambrisa::db::catalog

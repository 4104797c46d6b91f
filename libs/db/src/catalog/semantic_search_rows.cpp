/*
 * Reads the version and manifest of a semantic embedding profile, and ranks video moments by
 * cosine distance to a query vector. The ranking keeps the best sample of a chunk and returns its
 * time range, in the order the SQL gives. The query vector travels as text through vector_literal,
 * and its length is bound separately so that only stored vectors of the same size are compared.
 */
#include "ambrisa/db/catalog/semantic_search_rows.hpp"

#include <cstdint>

#include "ambrisa/db/row.hpp"

namespace ambrisa::db::catalog {
namespace {

// row_number marks the nearest sample of each chunk, but LIMIT $5 cuts the list before sample_rank
// = 1 is applied, so candidates count samples and not chunks. The final cap, $5 / 5, is integer
// division: 50 candidates give at most 10 moments, and fewer than 5 give none. A non-null $7 makes
// the condition false for each row, so a request limited to a library gets no moments.
constexpr std::string_view kMomentQuery =
    "WITH candidates AS (SELECT e.asset_id, e.chunk_ordinal, e.start_seconds, e.end_seconds, "
    "e.representative_seconds, e.embedding <=> $3::vector AS distance, row_number() OVER (PARTITION BY e.asset_id, "
    "e.chunk_ordinal ORDER BY e.embedding <=> $3::vector) AS sample_rank FROM video_moment_embeddings e JOIN "
    "library_presentation_assets a ON a.asset_id = e.asset_id AND a.space_id = e.space_id AND a.original_blob_hash "
    "= e.source_blob_hash WHERE e.space_id = $1 AND e.model_profile_id = $2 AND vector_dims(e.embedding) = $4 AND "
    "a.media_kind = 'video' AND a.trashed_at IS NULL AND a.is_archived = false AND $7::uuid IS NULL AND EXISTS "
    "(SELECT 1 FROM asset_sources source JOIN library_files file ON file.library_id = source.library_id AND "
    "file.relative_path = source.relative_path WHERE source.asset_id = a.asset_id AND file.state <> 'missing') "
    "ORDER BY distance, e.asset_id, e.chunk_ordinal LIMIT $5) SELECT asset_id, LEAST(GREATEST(1 - distance, 0), 1) "
    "AS similarity, start_seconds, end_seconds, representative_seconds FROM candidates WHERE sample_rank = 1 AND "
    "LEAST(GREATEST(1 - distance, 0), 1) >= $6 ORDER BY distance, asset_id, chunk_ordinal LIMIT $5 / 5";

}  // namespace

std::expected<std::optional<SemanticProfileVersion>, DbError> fetch_semantic_profile_version(
    Connection& conn, const Uuid& model_profile_id, const Uuid& space_id) {
  auto rows = conn.query(
      "SELECT profile_version, manifest FROM model_profiles WHERE model_profile_id = $1 AND space_id = $2 AND "
      "capability = 'semantic_embedding'",
      {model_profile_id, space_id});
  if (!rows) return std::unexpected(rows.error());
  if (rows->empty()) return std::optional<SemanticProfileVersion>{};
  auto version = (*rows)[0].get<std::string>("profile_version");
  auto manifest = (*rows)[0].get<Json>("manifest");
  // A column that cannot be read gives the same empty result as a missing profile; only a failed
  // query is returned as an error.
  if (!version || !manifest) return std::optional<SemanticProfileVersion>{};
  return SemanticProfileVersion{std::move(*version), std::move(*manifest)};
}

std::expected<std::vector<SemanticMomentHit>, DbError> rank_semantic_moments(Connection& conn,
                                                                             const SemanticRankingRequest& request) {
  // The parameter order must follow $1 to $7 in kMomentQuery, where $4 is the vector length and $5
  // the candidate count.
  auto rows = conn.query(kMomentQuery,
                         {request.space_id, request.model_profile_id, vector_literal(request.query),
                          static_cast<std::int32_t>(request.query.size()), static_cast<std::int32_t>(request.candidates),
                          request.minimum_similarity, request.library_id});
  if (!rows) return std::unexpected(rows.error());
  std::vector<SemanticMomentHit> hits;
  for (const auto& row : *rows) {
    auto id = row.get<Uuid>("asset_id");
    auto similarity = row.get<double>("similarity");
    auto start = row.get<double>("start_seconds");
    auto end = row.get<double>("end_seconds");
    auto representative = row.get<double>("representative_seconds");
    if (!id) return std::unexpected(id.error());
    if (!similarity) return std::unexpected(similarity.error());
    if (!start || !end || !representative) {
      // Passes on the first failure in the order start, end, representative.
      return std::unexpected(start ? (end ? representative.error() : end.error()) : start.error());
    }
    hits.push_back({*id, *similarity, *start, *end, *representative});
  }
  return hits;
}

}  // namespace ambrisa::db::catalog

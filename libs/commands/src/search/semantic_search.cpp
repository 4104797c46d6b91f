#include "search/semantic_search.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

#include <nlohmann/json.hpp>

#include "ambrisa/db/catalog/semantic_embeddings.hpp"
#include "ambrisa/ml/semantic_query_service.hpp"


namespace ambrisa::commands {
namespace {

using ambrisa::db::DbError;
using ambrisa::platform::Uuid;

constexpr std::string_view kInvalidSearch =
    "semantic search requires a normalized query vector, valid similarity, and result size from 1 through 100";
constexpr std::string_view kUnresolved = "similar-zevir result could not be resolved in the requested Space";

SemanticError refusal(std::string_view message) { return SemanticRefusal{std::string(message)}; }

// A statement failure carries the database's text; the fixed catalog sentences are readable refusals.
SemanticError from_db(const DbError& error) {
  if (error.client()) return error;
  return SemanticRefusal{error.message()};
}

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

std::expected<std::string, std::string> normalize_search_query(std::string_view query) {
  auto text = ambrisa::ml::normalize_semantic_query(query);
  if (!text) return std::unexpected(*text.error().text());
  return std::move(*text);
}

std::expected<SemanticSearchResult, SemanticError> semantic_search(const ambrisa::db::Pool& pool,
                                                            const SemanticRuntime& runtime, const Uuid& space_id,
                                                            SemanticTarget target, const std::string& query,
                                                            float minimum_similarity, std::uint16_t limit,
                                                            const std::optional<Uuid>& library_id) {
  auto text = normalize_search_query(query);
  if (!text) return std::unexpected(refusal("semantic query is invalid: " + text.error()));
  auto embedding = runtime.encode_text(*text);
  if (!embedding) return std::unexpected(refusal(embedding.error()));
  const Uuid profile = runtime.model_profile_id();
  if (limit < 1 || limit > 100 || !std::isfinite(minimum_similarity) || minimum_similarity < 0 ||
      minimum_similarity > 1 || !ambrisa::db::catalog::is_unit_embedding(*embedding)) {
    return std::unexpected(refusal(kInvalidSearch));
  }
  std::vector<Uuid> ids;
  std::vector<SemanticSearchHit> hits;
  std::string profile_version;
  // The ranking holds one pooled connection, returned before the cards are read.
  auto ranked = [&]() -> std::expected<void, SemanticError> {
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(from_db(conn.error()));
  auto profile_rows = (*conn)->query(
      "SELECT profile_version, manifest FROM model_profiles WHERE model_profile_id = $1 AND space_id = $2 AND "
      "capability = 'semantic_embedding'",
      {profile, space_id});
  if (!profile_rows) return std::unexpected(from_db(profile_rows.error()));
  if (profile_rows->empty()) return std::unexpected(refusal(kInvalidSearch));
  auto version = (*profile_rows)[0].get<std::string>("profile_version");
  auto manifest = (*profile_rows)[0].get<ambrisa::db::Json>("manifest");
  if (!version || !manifest) return std::unexpected(refusal(kInvalidSearch));
  if (!ambrisa::db::catalog::semantic_manifest_fits(*manifest, embedding->size())) {
    return std::unexpected(refusal(kInvalidSearch));
  }
  profile_version = std::move(*version);
  if (target == SemanticTarget::assets) {
    auto ranked_assets = ambrisa::db::catalog::rank_semantic_assets(
        **conn, {space_id, profile, *embedding, static_cast<std::size_t>(limit) * 5,
                 static_cast<double>(minimum_similarity), limit, library_id});
    if (!ranked_assets) return std::unexpected(from_db(ranked_assets.error()));
    for (const auto& hit : *ranked_assets) {
      ids.push_back(hit.asset_id);
      hits.push_back({{}, static_cast<float>(hit.similarity), 0, 0, 0});
    }
    return {};
  }
  auto rows = (*conn)->query(kMomentQuery,
                             {space_id, profile, ambrisa::db::catalog::vector_literal(*embedding),
                              static_cast<std::int32_t>(embedding->size()), static_cast<std::int32_t>(limit) * 5,
                              static_cast<double>(minimum_similarity), library_id});
  if (!rows) return std::unexpected(from_db(rows.error()));
  for (const auto& row : *rows) {
    auto id = row.get<Uuid>("asset_id");
    auto similarity = row.get<double>("similarity");
    auto start = row.get<double>("start_seconds");
    auto end = row.get<double>("end_seconds");
    auto representative = row.get<double>("representative_seconds");
    if (!id) return std::unexpected(from_db(id.error()));
    if (!similarity) return std::unexpected(from_db(similarity.error()));
    if (!start || !end || !representative) return std::unexpected(from_db(start ? (end ? representative.error() : end.error()) : start.error()));
    ids.push_back(*id);
    hits.push_back({{}, static_cast<float>(*similarity), *start, *end, *representative});
  }
  return {};
  }();
  if (!ranked) return std::unexpected(std::move(ranked.error()));
  auto cards = ambrisa::db::catalog::fetch_asset_details(pool, space_id, ids);
  if (!cards) return std::unexpected(from_db(cards.error()));
  for (std::size_t i = 0; i < hits.size(); ++i) {
    auto found = std::find_if(cards->begin(), cards->end(), [&](const auto& c) { return c.asset_id == ids[i]; });
    if (found == cards->end()) return std::unexpected(refusal(kUnresolved));
    hits[i].asset = *found;
  }
  return SemanticSearchResult{profile, std::move(profile_version), std::move(hits)};
}

}  // namespace ambrisa::commands

#pragma once

// Visual embeddings for search by words: the acceptance checks, the store of
// one asset's vector for its current original, and the nearest-neighbour
// ranking of a query vector by pgvector's cosine distance.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ambrisa/db/connection.hpp"
#include "ambrisa/db/error.hpp"
#include "ambrisa/db/value.hpp"

namespace ambrisa::db::catalog {

// 1 to 4096 values, all finite, with an L2 norm (summed in double) within 0.001 of 1.
bool is_unit_embedding(std::span<const float> values);

// A semantic profile's manifest fits vectors of `dimensions` values when it
// says: dimensions = that count (a non-negative integer), elementType
// "float32", normalization "l2", distance "cosine", textImageAligned true.
bool semantic_manifest_fits(const Json& manifest, std::size_t dimensions);

// The text pgvector reads back as exactly these floats ("[0.5,-1]").
std::string vector_literal(std::span<const float> values);

// Stores (or replaces) the asset's vector under a semantic_embedding profile
// of the space, only while `source_blob` is still the asset's original. A
// missing profile, a manifest that does not fit, a vector that is not of unit
// length, or an asset that is gone, elsewhere or re-imported is refused with
// InvalidSemanticEmbedding; nothing is written then.
std::expected<void, DbError> store_semantic_embedding(Connection& conn, const Uuid& asset_id, const Uuid& space_id,
                                                      const Uuid& model_profile_id, const std::string& source_blob,
                                                      std::span<const float> embedding);

// One sampled frame of a video window.
struct VideoMomentRecord {
  std::string source_blob;
  std::vector<float> embedding;  // unit length
  Uuid asset_id;
  Uuid space_id;
  Uuid model_profile_id;
  double start_seconds = 0;
  double end_seconds = 0;
  double representative_seconds = 0;
  std::int32_t chunk_ordinal = 0;
  std::int16_t sample_ordinal = 0;
};

// Stores (or replaces) the frame's vector in video_moment_embeddings, only
// while `source_blob` is still the video's original. A negative chunk, a
// window that is not finite, non-negative and non-empty, a representative
// time outside it, a vector that is not of unit length, a missing or unfit
// profile, or an asset that is gone, elsewhere, not a video or re-imported is
// refused with InvalidSemanticEmbedding; nothing is written then.
std::expected<void, DbError> store_video_moment_embedding(Connection& conn, const VideoMomentRecord& moment);

struct SemanticRankingRequest {
  Uuid space_id;
  Uuid model_profile_id;
  std::vector<float> query;  // unit length, of the profile's dimension count
  std::size_t candidates = 500;
  double minimum_similarity = 0.0;
  std::size_t limit = 100;
  // Only assets with a present source in this zevir library.
  std::optional<Uuid> library_id;
};

struct SemanticAssetHit {
  Uuid asset_id;
  double similarity = 0.0;  // 1 - cosine distance, clamped to 0..1
};

// Ranks the visible assets (presentation view, not trashed or archived, with
// a source file that is not missing) whose vector of the profile belongs to
// their current original: the nearest `candidates` by cosine distance then
// asset id, of which those at or above the similarity threshold, cut to
// `limit`. The ordering runs on the profile's partial HNSW index for the
// vector's dimension count where one exists (768 and 1024).
std::expected<std::vector<SemanticAssetHit>, DbError> rank_semantic_assets(Connection& conn,
                                                                           const SemanticRankingRequest& request);

// The ranking statement for vectors of `dimensions` values; parameters:
// $1 space, $2 profile, $3 query vector text, $4 candidates, $5 threshold,
// $6 limit, $7 library (or NULL).
std::string semantic_asset_ranking_statement(std::size_t dimensions);
// The settings the ranking statement runs under, set for the open transaction only.
std::expected<void, DbError> prepare_semantic_ranking(Connection& conn, std::size_t candidates);

}  // namespace ambrisa::db::catalog

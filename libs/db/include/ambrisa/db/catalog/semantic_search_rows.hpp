#pragma once

// The statements of search by words besides the asset ranking: the version
// and manifest of the query's semantic profile, and the ranking of video
// moments by the cosine distance of their sample vectors.
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "ambrisa/db/catalog/semantic_embeddings.hpp"
#include "ambrisa/db/connection.hpp"
#include "ambrisa/db/error.hpp"
#include "ambrisa/db/value.hpp"

namespace ambrisa::db::catalog {

struct SemanticProfileVersion {
  std::string profile_version;
  Json manifest;
};

// The space's semantic_embedding profile of that id; none when there is no
// such profile or its version or manifest cannot be read.
std::expected<std::optional<SemanticProfileVersion>, DbError> fetch_semantic_profile_version(
    Connection& conn, const Uuid& model_profile_id, const Uuid& space_id);

struct SemanticMomentHit {
  Uuid asset_id;
  double similarity = 0.0;  // 1 - cosine distance, clamped to 0..1
  double start_seconds = 0.0;
  double end_seconds = 0.0;
  double representative_seconds = 0.0;
};

// The moments of visible videos with a present file whose vectors of the
// profile belong to their current original: the nearest `candidates` samples,
// the best sample of each moment at or above the threshold, cut to a fifth of
// the candidates. A library filter answers none (moments are not kept per
// library).
std::expected<std::vector<SemanticMomentHit>, DbError> rank_semantic_moments(Connection& conn,
                                                                             const SemanticRankingRequest& request);

}  // namespace ambrisa::db::catalog

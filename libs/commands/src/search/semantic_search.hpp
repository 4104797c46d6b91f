#pragma once

// Search of assets and video moments by the embedding of a text query, ranked
// by pgvector cosine distance within one model profile of the space.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "ambrisa/db/catalog/assets.hpp"
#include "ambrisa/db/error.hpp"
#include "ambrisa/db/pool.hpp"
#include "ambrisa/commands/semantic_runtime.hpp"

namespace ambrisa::commands {

// A failure of the search: a refusal with a readable message (answered as a
// conflict), or a catalog failure whose database text stays in the log.
struct SemanticRefusal {
  std::string message;
};
using SemanticError = std::variant<SemanticRefusal, ambrisa::db::DbError>;

struct SemanticSearchHit {
  ambrisa::db::catalog::AssetSummary asset;
  float similarity = 0;
  // Moments only.
  double start_seconds = 0;
  double end_seconds = 0;
  double representative_seconds = 0;
};

struct SemanticSearchResult {
  ambrisa::platform::Uuid model_profile_id;
  std::string profile_version;
  std::vector<SemanticSearchHit> hits;
};

// Runs of white space become one space, none at either end; empty or over
// 4096 code points is refused.
std::expected<std::string, std::string> normalize_search_query(std::string_view query);

enum class SemanticTarget { assets, video_moments };

std::expected<SemanticSearchResult, SemanticError> semantic_search(const ambrisa::db::Pool& pool,
                                                            const SemanticRuntime& runtime,
                                                            const ambrisa::platform::Uuid& space_id,
                                                            SemanticTarget target, const std::string& query,
                                                            float minimum_similarity, std::uint16_t limit,
                                                            const std::optional<ambrisa::platform::Uuid>& library_id);

}  // namespace ambrisa::commands

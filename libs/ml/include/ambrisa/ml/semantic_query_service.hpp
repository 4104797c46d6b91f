#pragma once

// The query side of search by words: one shared service turns each query
// text into its vector once, keeps the 32 most recently used vectors, lets
// concurrent askers of a text share one model run, and admits every run
// through the shared AI resource budget.

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "ambrisa/ml/ai_resource_budget.hpp"
#include "ambrisa/ml/error.hpp"
#include "ambrisa/ml/semantic_encoder.hpp"

namespace ambrisa::ml {

inline constexpr std::size_t kSemanticQueryCacheEntries = 32;
inline constexpr std::size_t kMaxSemanticQueryCharacters = 4096;

// Runs of white space become one space, none at either end. Blank or longer
// than 4096 characters: "semantic query is invalid: {}".
std::expected<std::string, MlError> normalize_semantic_query(std::string_view query);

// The embedding must be of the encoder's profile and pass validate_embedding.
std::expected<SemanticEmbedding, MlError> check_query_embedding(SemanticEmbedding embedding,
                                                                const SemanticProfile& profile);

class SemanticQueryService {
 public:
  SemanticQueryService(std::shared_ptr<const SemanticEncoder> encoder, AiResourceBudget budget,
                       AiResourceRequest request = kDefaultAiRunRequest);

  // The vector of the text (keyed by its exact bytes): from the cache, from
  // the run already in flight for it, or from a new run. The run goes on to
  // fill the cache even when the asker stops waiting. Blocks the caller.
  std::expected<SemanticEmbedding, MlError> lookup_embedding_cache(const std::string& text) const;

  [[nodiscard]] const SemanticEncoder& encoder() const;
  // The texts cached now, most recently used first.
  [[nodiscard]] std::vector<std::string> cached_texts() const;

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace ambrisa::ml

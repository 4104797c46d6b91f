#pragma once

// A text and image embedder whose vectors share one space: what search and
// indexing use of a loaded semantic model.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ambrisa/ml/error.hpp"
#include "ambrisa/ml/semantic_contract.hpp"
#include "ambrisa/platform/uuid.hpp"

namespace ambrisa::ml {

// A unit-length vector and the profile it belongs to.
struct SemanticEmbedding {
  std::vector<float> vector;
  platform::Uuid model_profile_id;
};

// Shared by every user; every operation is safe to call from several threads.
class SemanticEncoder {
 public:
  virtual ~SemanticEncoder() = default;
  [[nodiscard]] virtual std::string name() const = 0;
  [[nodiscard]] virtual const SemanticProfile& profile() const = 0;
  // Runs on the calling thread.
  virtual std::expected<SemanticEmbedding, MlError> embed_text(std::string_view text) const = 0;
  // Blocking: decodes the bytes (format read from them) and embeds the picture.
  virtual std::expected<SemanticEmbedding, MlError> embed_image_bytes(std::span<const std::uint8_t> bytes) const = 0;
  // Frees the loaded model; the next embedding loads it again.
  virtual void release() const = 0;
};

}  // namespace ambrisa::ml

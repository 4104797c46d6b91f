#pragma once

// Photos found by the text OCR recognised in them.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ambrisa/db/error.hpp"
#include "ambrisa/db/pool.hpp"
#include "ambrisa/platform/uuid.hpp"

namespace ambrisa::db::catalog {

// One asset whose recognised text matches, summed over its observations.
struct OcrHit {
  platform::Uuid asset_id;
  platform::Uuid model_profile_id;
  std::string profile_version;
  std::string language;          // the smallest of the asset's languages
  std::int16_t rotation_degrees = 0;
  std::string text_excerpt;      // the smallest text, cut to 240 characters
  float confidence = 0;          // the best mean block confidence
  float rank = 0;                // the best cover-density rank
};

// The query is trimmed and read as a web-search query; `language`, when given,
// must be 1 to 35 ASCII letters, digits and '-' starting with a letter or
// digit, and `limit` 1 to 500 (else InvalidOcrSearch). Only presented,
// untrashed assets with a file that is not missing are found; best rank
// first, ties by asset id.
std::expected<std::vector<OcrHit>, DbError> ocr_search(const Pool& pool, const platform::Uuid& space_id,
                                                       const platform::Uuid& model_profile_id, std::string_view query,
                                                       const std::optional<std::string>& language,
                                                       std::uint16_t limit);

}  // namespace ambrisa::db::catalog

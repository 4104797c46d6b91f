/*
 * Searches the stored OCR text of one space and one model profile and returns ranked hits, one per
 * asset. The query text is trimmed and the arguments are bounded before a connection is taken. One
 * SQL statement then does the matching, filtering, scoring and limiting, and its rows are decoded
 * in order into OcrHit values. A row that fails to decode fails the whole search instead of being
 * dropped.
 */
#include "ambrisa/db/catalog/ocr_search.hpp"

#include "ambrisa/db/row.hpp"
#include "ambrisa/platform/utf8.hpp"

namespace ambrisa::db::catalog {
namespace {

// Plain range comparisons keep the answer independent of the C locale.
bool ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

bool valid_language(const std::string& language) {
  if (language.empty() || language.size() > 35 || !ascii_alnum(language.front())) return false;
  for (char c : language) {
    if (!ascii_alnum(c) && c != '-') return false;
  }
  return true;
}

}  // namespace

// An asset can have several observations, differing in language and rotation, and GROUP BY folds
// the matching ones into one hit. Each column is aggregated on its own, so the fields of a hit
// need not come from the same observation: matches in "de" at 90 degrees and "en" at 0 give
// language "de" and rotation 0. The limit counts assets, since it applies after grouping.
std::expected<std::vector<OcrHit>, DbError> ocr_search(const Pool& pool, const platform::Uuid& space_id,
                                                       const platform::Uuid& model_profile_id, std::string_view query,
                                                       const std::optional<std::string>& language,
                                                       std::uint16_t limit) {
  const std::string trimmed(platform::trim_unicode_whitespace(query));
  // The 500 limit is in bytes after trimming, so surrounding whitespace does not count, but a
  // query in a non-ASCII script reaches it with fewer characters. An absent language skips the tag
  // check and later matches every language.
  if (trimmed.empty() || trimmed.size() > 500 || limit < 1 || limit > 500 || (language && !valid_language(*language))) {
    return std::unexpected(DbError(DbErrorCode::InvalidOcrSearch));
  }
  // The query text goes to websearch_to_tsquery, which accepts raw user input without syntax
  // errors, and the 'simple' configuration does no stemming. A hit also needs an asset that is not
  // trashed and has at least one source file not marked missing. Equal ranks are ordered by asset
  // id, which keeps the result order stable.
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(conn.error());
  // A block's confidence counts when it is a number; an observation without
  // blocks has confidence 0.
  auto rows = (*conn)->query(
      "SELECT observation.asset_id, observation.model_profile_id, profile.profile_version, min(observation.language) "
      "AS language, min(observation.rotation_degrees) AS rotation_degrees, min(left(observation.text_content, 240)) "
      "AS text_excerpt, max(COALESCE((SELECT avg((block ->> 'confidence')::float8) FROM "
      "jsonb_array_elements(observation.blocks) block WHERE jsonb_typeof(block -> 'confidence') = 'number'), 0))::float4 "
      "AS confidence, max(ts_rank_cd(observation.search_vector, search.query))::float4 AS rank FROM "
      "asset_ocr_observations observation JOIN model_profiles profile ON profile.model_profile_id = "
      "observation.model_profile_id AND profile.space_id = $1 AND profile.capability = 'ocr' JOIN "
      "library_presentation_assets asset ON asset.asset_id = observation.asset_id AND asset.space_id = $1 CROSS JOIN "
      "websearch_to_tsquery('simple', $3) AS search(query) WHERE observation.space_id = $1 AND "
      "observation.model_profile_id = $2 AND observation.search_vector @@ search.query AND ($4::text IS NULL OR "
      "observation.language = $4) AND asset.trashed_at IS NULL AND EXISTS (SELECT 1 FROM asset_sources source JOIN "
      "library_files file ON file.library_id = source.library_id AND file.relative_path = source.relative_path WHERE "
      "source.asset_id = observation.asset_id AND file.state <> 'missing') GROUP BY observation.asset_id, "
      "observation.model_profile_id, profile.profile_version ORDER BY rank DESC, observation.asset_id LIMIT $5",
      {space_id, model_profile_id, trimmed, language, static_cast<std::int32_t>(limit)});
  if (!rows) return std::unexpected(rows.error());
  std::vector<OcrHit> hits;
  hits.reserve(rows->size());
  for (const auto& row : *rows) {
    RowReader read(row);
    OcrHit hit{
        .asset_id = read.get<platform::Uuid>("asset_id"),
        .model_profile_id = read.get<platform::Uuid>("model_profile_id"),
        .profile_version = read.get<std::string>("profile_version"),
        .language = read.get<std::string>("language"),
        .rotation_degrees = read.get<std::int16_t>("rotation_degrees"),
        .text_excerpt = read.get<std::string>("text_excerpt"),
        .confidence = read.get<float>("confidence"),
        .rank = read.get<float>("rank"),
    };
    // Checked once after all the reads, before the hit is added, so a half-decoded hit does not
    // reach the result.
    if (!read.ok()) return std::unexpected(read.error());
    hits.push_back(std::move(hit));
  }
  return hits;
}

}  // namespace ambrisa::db::catalog

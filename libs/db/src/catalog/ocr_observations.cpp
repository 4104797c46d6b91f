/*
 * Stores the text an OCR model read from an asset, keyed by asset, model profile, language and
 * rotation. The arguments are checked before a connection is taken; a single INSERT ... SELECT
 * then checks the asset and the profile against the tables as it writes. Another run for the same
 * key replaces the stored text, blocks and source hash. A bad argument and a failed match both
 * come back as InvalidOcrObservation, while database errors pass through unchanged.
 */
#include "ambrisa/db/catalog/ocr_observations.hpp"

#include <algorithm>
#include <cctype>

#include <nlohmann/json.hpp>

#include "ambrisa/db/connection.hpp"

namespace ambrisa::db::catalog {
namespace {

// Accepts 1 to 35 ASCII letters, digits and hyphens, not starting with a hyphen: "zh-Hant" passes,
// "-en" and "en_US" do not. The check below 0x80 keeps the tag ASCII even in a C locale where
// isalnum accepts higher bytes.
bool valid_language(const std::string& language) {
  const auto allowed = [](unsigned char c) { return std::isalnum(c) || c == '-'; };
  return !language.empty() && language.size() <= 35 && std::isalnum(static_cast<unsigned char>(language[0])) &&
         std::all_of(language.begin(), language.end(), allowed) &&
         std::all_of(language.begin(), language.end(), [](unsigned char c) { return c < 0x80; });
}

// Counts UTF-8 code points by skipping continuation bytes (10xxxxxx): "é" is C3 A9 and only C3
// counts, giving 1.
std::size_t characters(const std::string& text) {
  return static_cast<std::size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xc0) != 0x80; }));
}

}  // namespace

std::expected<void, DbError> record_ocr_observation(const Pool& pool, const Uuid& asset_id, const Uuid& space_id,
                                                    const Uuid& model_profile_id, const std::string& source_blob_hash,
                                                    const std::string& language, std::int16_t rotation_degrees,
                                                    const std::string& text, const Json& blocks) {
  const DbError invalid(DbErrorCode::InvalidOcrObservation);
  const bool rotation = rotation_degrees == 0 || rotation_degrees == 90 || rotation_degrees == 180 ||
                        rotation_degrees == 270;
  // With exceptions turned off, malformed JSON gives a discarded value, which is not an array, so
  // the is_array() test below rejects it too.
  const auto parsed = nlohmann::json::parse(blocks.text, nullptr, false);
  if (!valid_language(language) || !rotation || text.empty() || characters(text) > 1'000'000 || !parsed.is_array()) {
    return std::unexpected(invalid);
  }
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(conn.error());
  // The SELECT yields a row only if the asset is in the space, its current original still has the
  // given hash, and the profile is an 'ocr' profile of the same space. Text read from an original
  // that has since been replaced is therefore not stored.
  auto row = (*conn)->query_optional(
      "INSERT INTO asset_ocr_observations (asset_id, space_id, model_profile_id, source_blob_hash, language, "
      "rotation_degrees, text_content, blocks) SELECT asset.asset_id, asset.space_id, profile.model_profile_id, "
      "asset.original_blob_hash, $5, $6, $7, $8 FROM assets asset JOIN model_profiles profile ON "
      "profile.model_profile_id = $3 AND profile.space_id = asset.space_id WHERE asset.asset_id = $1 AND "
      "asset.space_id = $2 AND asset.original_blob_hash = $4 AND profile.capability = 'ocr' ON CONFLICT (asset_id, "
      "model_profile_id, language, rotation_degrees) DO UPDATE SET source_blob_hash = EXCLUDED.source_blob_hash, "
      "text_content = EXCLUDED.text_content, blocks = EXCLUDED.blocks, computed_at = now() RETURNING asset_id",
      {asset_id, space_id, model_profile_id, source_blob_hash, language, rotation_degrees, text, blocks});
  if (!row) return std::unexpected(row.error());
  // Insert and conflict update both return the id, so an empty result means the SELECT matched
  // nothing.
  if (!*row) return std::unexpected(invalid);
  return {};
}

}  // namespace ambrisa::db::catalog

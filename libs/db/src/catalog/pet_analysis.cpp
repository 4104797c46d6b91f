/*
 * Stores the result of one pet detection run for one asset, replacing what the same detector
 * stored for it before. The input is checked in memory first; then one transaction confirms the
 * asset and the two model profiles, deactivates pets represented by this asset's detections,
 * writes the run and its detections, and deletes detections that the new run no longer has.
 * Detections are keyed by asset, detector profile and index, so storing the same run again
 * overwrites rows and does not add any. The commit is the last step, and a failure on the way
 * returns before it.
 */
#include "ambrisa/db/catalog/pet_analysis.hpp"

#include <charconv>
#include <cmath>
#include <set>

#include "ambrisa/db/connection.hpp"

namespace ambrisa::db::catalog {
namespace {

DbError invalid() { return DbError(DbErrorCode::InvalidPetDetection); }

// Both ends are allowed, so a box may touch the image edge; NaN and infinities fail.
bool unit_bound(float v) { return std::isfinite(v) && v >= 0.0F && v <= 1.0F; }

bool unit_embedding(std::span<const float> values) {
  if (values.size() != kPetEmbeddingDimensions) return false;
  double sum = 0;
  for (const float v : values) {
    if (!std::isfinite(v)) return false;
    sum += static_cast<double>(v) * v;
  }
  const double norm = std::sqrt(sum);
  return std::isfinite(norm) && std::fabs(norm - 1.0) <= 0.001;
}

bool detection_valid(const PetDetectionWrite& d) {
  if (d.species != "cat" && d.species != "dog") return false;
  if (!unit_bound(d.confidence) || !unit_bound(d.left) || !unit_bound(d.top) || !unit_bound(d.right) ||
      !unit_bound(d.bottom)) {
    return false;
  }
  // The comparisons are strict, so a box without area is refused: left 0.4 with right 0.4 fails
  // although both are valid bounds.
  if (!(d.left < d.right) || !(d.top < d.bottom)) return false;
  // The stored index is a signed 16-bit number.
  if (d.detection_index > 32767) return false;
  // An embedding is optional, but one that is present has to be normalised.
  return !d.embedding || unit_embedding(*d.embedding);
}

bool detections_valid(const std::vector<PetDetectionWrite>& detections) {
  if (detections.size() > kMaxPetDetections) return false;
  std::set<std::uint16_t> indexes;
  for (const auto& d : detections) {
    // insert() reports false for an index already seen. Without this check two detections with one
    // index would land on the same row, and the second would silently overwrite the first. An
    // empty list passes and means that the run found nothing.
    if (!indexes.insert(d.detection_index).second || !detection_valid(d)) return false;
  }
  return true;
}

constexpr std::string_view kAssetHasOriginal =
    "SELECT EXISTS(SELECT 1 FROM assets WHERE asset_id = $1 AND space_id = $2 AND original_blob_hash = $3) AS found";
// UNION ALL keeps equal rows, so two profiles with the same capability give two entries and the
// comparison in store_pet_analysis can tell them from a proper pair.
constexpr std::string_view kProfileCapabilities =
    "SELECT capability FROM model_profiles WHERE space_id = $1 AND model_profile_id = $2 "
    "UNION ALL SELECT capability FROM model_profiles WHERE space_id = $1 AND model_profile_id = $3";
// The detection that represents such a pet may be changed or deleted by this run. The row itself
// is kept, and recluster_pets can make the pet active again.
constexpr std::string_view kRetireRepresentedPets =
    "UPDATE pets SET active = false, updated_at = now() "
    "WHERE space_id = $1 AND representative_asset_id = $2 AND representative_detector_profile_id = $3";
// There is one run row per asset and detector profile. A repeated run overwrites it and renews
// computed_at.
constexpr std::string_view kUpsertRun =
    "INSERT INTO asset_pet_analysis_runs (asset_id, space_id, detector_profile_id, identity_profile_id, "
    "source_blob_hash, detected_count) VALUES ($1, $2, $3, $4, $5, $6) "
    "ON CONFLICT (asset_id, detector_profile_id) DO UPDATE SET space_id = EXCLUDED.space_id, "
    "identity_profile_id = EXCLUDED.identity_profile_id, source_blob_hash = EXCLUDED.source_blob_hash, "
    "detected_count = EXCLUDED.detected_count, computed_at = now()";
// $12 is the embedding as array text or null. The two CASE expressions tie the identity profile to
// it: without an embedding both columns are null, even though the caller passes an identity
// profile each time. The update branch copies both, so a new run without an embedding also clears
// an old one.
constexpr std::string_view kUpsertDetection =
    "INSERT INTO asset_pet_detections (asset_id, space_id, detector_profile_id, detection_index, source_blob_hash, "
    "species, confidence, bounds_left, bounds_top, bounds_right, bounds_bottom, identity_profile_id, embedding) "
    "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, "
    "CASE WHEN $12::real[] IS NULL THEN NULL ELSE $13::uuid END, "
    "CASE WHEN $12::real[] IS NULL THEN NULL ELSE ($12::real[])::vector END) "
    "ON CONFLICT (asset_id, detector_profile_id, detection_index) DO UPDATE SET space_id = EXCLUDED.space_id, "
    "source_blob_hash = EXCLUDED.source_blob_hash, species = EXCLUDED.species, confidence = EXCLUDED.confidence, "
    "bounds_left = EXCLUDED.bounds_left, bounds_top = EXCLUDED.bounds_top, bounds_right = EXCLUDED.bounds_right, "
    "bounds_bottom = EXCLUDED.bounds_bottom, identity_profile_id = EXCLUDED.identity_profile_id, "
    "embedding = EXCLUDED.embedding, computed_at = now()";
// $4 lists the indexes to keep. With the empty array {} the ANY test is false for each row, so NOT
// makes it true and all detections of this asset and detector go.
constexpr std::string_view kDeleteDropped =
    "DELETE FROM asset_pet_detections WHERE asset_id = $1 AND space_id = $2 AND detector_profile_id = $3 "
    "AND NOT (detection_index = ANY($4::smallint[]))";

}  // namespace

// Writes floats as a PostgreSQL array literal: 0.5 and -0.25 become {0.5,-0.25}. No values give
// {}.
std::string real_array_text(std::span<const float> values) {
  std::string out = "{";
  char buffer[32];
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i) out += ',';
    // to_chars picks the shortest text that reads back as the same float and ignores the locale,
    // so a decimal comma cannot be mistaken for a separator.
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, values[i]);
    out.append(buffer, ec == std::errc{} ? end : buffer);
  }
  out += '}';
  return out;
}

std::expected<void, DbError> store_pet_analysis(const Pool& pool, const Uuid& space_id, const Uuid& asset_id,
                                                const std::string& source_blob_hash, const Uuid& detector_profile_id,
                                                const Uuid& identity_profile_id,
                                                const std::vector<PetDetectionWrite>& detections) {
  // Checked before a connection is taken, so bad input costs no database work.
  if (!detections_valid(detections)) return std::unexpected(invalid());
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(conn.error());
  auto tx = Transaction::begin(std::move(*conn));
  if (!tx) return std::unexpected(tx.error());

  // Matches the asset, its space and the hash of its original together. If the original has been
  // replaced since the analysis was made, the hash differs and the stale result is refused below.
  auto asset = (*tx)->query_one(kAssetHasOriginal, {asset_id, space_id, source_blob_hash});
  if (!asset) return std::unexpected(asset.error());
  auto asset_found = asset->get<bool>("found");
  if (!asset_found) return std::unexpected(asset_found.error());
  auto capabilities = (*tx)->query(kProfileCapabilities, {space_id, detector_profile_id, identity_profile_id});
  if (!capabilities) return std::unexpected(capabilities.error());
  std::multiset<std::string> found;
  for (const auto& row : *capabilities) {
    auto capability = row.get<std::string>("capability");
    if (!capability) return std::unexpected(capability.error());
    found.insert(*capability);
  }
  const std::multiset<std::string> wanted = {"pet_detection", "pet_identity_embedding"};
  // The multisets compare contents and counts, not order. A missing profile leaves one entry and
  // two detectors give pet_detection twice; both differ from the wanted pair.
  if (!*asset_found || found != wanted) return std::unexpected(invalid());

  if (auto done = (*tx)->execute(kRetireRepresentedPets, {space_id, asset_id, detector_profile_id}); !done) {
    return std::unexpected(done.error());
  }
  if (auto done = (*tx)->execute(kUpsertRun, {asset_id, space_id, detector_profile_id, identity_profile_id,
                                              source_blob_hash, static_cast<std::int16_t>(detections.size())});
      !done) {
    return std::unexpected(done.error());
  }
  // Collects the indexes written by the loop as an array literal: detections 0 and 3 give {0,3}.
  // The size test adds a comma only once something follows the opening brace.
  std::string kept = "{";
  for (const auto& d : detections) {
    std::optional<std::string> embedding;
    if (d.embedding) embedding = real_array_text(*d.embedding);
    const Params params{asset_id,
                        space_id,
                        detector_profile_id,
                        static_cast<std::int16_t>(d.detection_index),
                        source_blob_hash,
                        std::string(d.species),
                        static_cast<double>(d.confidence),
                        static_cast<double>(d.left),
                        static_cast<double>(d.top),
                        static_cast<double>(d.right),
                        static_cast<double>(d.bottom),
                        embedding,
                        identity_profile_id};
    if (auto done = (*tx)->execute(kUpsertDetection, params); !done) return std::unexpected(done.error());
    if (kept.size() > 1) kept += ',';
    kept += std::to_string(d.detection_index);
  }
  kept += '}';
  // Runs after the upserts: if the last run had indexes 0, 1 and 2 and this one has 0 and 1, the
  // loop has rewritten those two and this removes 2.
  if (auto done = (*tx)->execute(kDeleteDropped, {asset_id, space_id, detector_profile_id, kept}); !done) {
    return std::unexpected(done.error());
  }
  return tx->commit();
}

}  // namespace ambrisa::db::catalog

/*
 * Reads the pets detected on an asset, pages through the assets of a pet, and applies two manual
 * corrections: taking an asset away from a pet and merging two pets. The reads run single
 * statements, while each correction runs in one transaction. A correction is written twice, as a
 * row in pet_detection_corrections and as a change to the memberships, and the correction row has
 * to come first because it is selected from the memberships as they were. Corrections return
 * false, after a rollback, when there is nothing they can apply to.
 */
#include "ambrisa/db/catalog/pets.hpp"

#include "ambrisa/db/connection.hpp"
#include "ambrisa/db/row.hpp"

namespace ambrisa::db::catalog {
namespace {

constexpr std::uint16_t kMaxPageSize = 500;

// The reader is checked once after all columns are read, so the struct must not be used before the
// ok() test.
std::expected<PetDetection, DbError> read_detection(const Row& row) {
  RowReader r(row);
  PetDetection detection{.asset_id = r.get<Uuid>("asset_id"),
                         .detection_index = r.get<std::int16_t>("detection_index"),
                         .species = r.get<std::string>("species"),
                         .confidence = r.get<float>("confidence"),
                         .left = r.get<float>("bounds_left"),
                         .top = r.get<float>("bounds_top"),
                         .right = r.get<float>("bounds_right"),
                         .bottom = r.get<float>("bounds_bottom"),
                         .identity_ready = r.get<bool>("identity_ready")};
  if (!r.ok()) return std::unexpected(r.error());
  return detection;
}

}  // namespace

std::expected<std::vector<PetDetection>, DbError> list_pet_detections(const Pool& pool, const Uuid& space_id,
                                                                      const Uuid& asset_id) {
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(std::move(conn.error()));
  auto rows = (*conn)->query(
      "SELECT asset_id, detection_index, species, confidence, bounds_left, bounds_top, bounds_right, bounds_bottom, "
      "embedding IS NOT NULL AS identity_ready FROM asset_pet_detections WHERE space_id = $1 AND asset_id = $2 "
      "ORDER BY detection_index",
      {space_id, asset_id});
  if (!rows) return std::unexpected(std::move(rows.error()));
  // The ORDER BY on detection_index gives callers a stable order between calls.
  return read_rows<PetDetection>(*rows, read_detection);
}

// Pages by asset id, not by offset: the cursor is the last id of the previous page and the query
// asks for ids greater than it. Assets added or removed between two calls therefore don't shift
// the later pages. DISTINCT lists an asset once even if several of its detections belong to the
// pet.
std::expected<PetAssetPage, DbError> pet_asset_page(const Pool& pool, const Uuid& space_id, const Uuid& pet_id,
                                                    const std::optional<std::string>& cursor, std::uint16_t limit) {
  // The lower bound matters further down too: with a limit of 0, ids->back() would be called on an
  // empty vector.
  if (limit < 1 || limit > kMaxPageSize) return std::unexpected(DbError(DbErrorCode::InvalidPageSize));
  std::optional<Uuid> after;
  if (cursor) {
    auto parsed = Uuid::parse(*cursor);
    if (!parsed) return std::unexpected(DbError(DbErrorCode::InvalidPetAssetCursor));
    // Without a cursor, after stays empty and the $3 IS NULL branch of the query lets the first
    // page start at the lowest id.
    after = *parsed;
  }
  // The error is only a placeholder that lets ids be declared outside the block; reaching the end
  // of the block replaces it.
  std::expected<std::vector<Uuid>, DbError> ids = std::unexpected(DbError(DbErrorCode::InvalidPageSize));
  {
    // The block ends the life of this connection before fetch_asset_details is given the pool, so
    // one call doesn't hold a connection while asking for another.
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(std::move(conn.error()));
    // One id more than the page tells whether another page follows.
    auto rows = (*conn)->query(
        "SELECT DISTINCT membership.asset_id FROM pet_detection_memberships membership JOIN pets pet ON pet.pet_id = "
        "membership.pet_id AND pet.space_id = membership.space_id JOIN library_presentation_assets asset ON "
        "asset.asset_id = membership.asset_id AND asset.space_id = membership.space_id WHERE membership.space_id = $1 "
        "AND membership.pet_id = $2 AND membership.state = 'active' AND asset.trashed_at IS NULL AND ($3::uuid IS NULL "
        "OR membership.asset_id > $3) ORDER BY membership.asset_id LIMIT $4",
        {space_id, pet_id, after, static_cast<std::int64_t>(limit) + 1});
    if (!rows) return std::unexpected(std::move(rows.error()));
    ids = read_rows<Uuid>(*rows, [](const Row& row) { return row.get<Uuid>("asset_id"); });
  }
  if (!ids) return std::unexpected(std::move(ids.error()));
  PetAssetPage page;
  // With a limit of 2 and ids A, B, C returned, the page keeps A and B and the cursor becomes B,
  // so the next call starts at C. If just A and B come back, no cursor is set and the paging ends.
  if (ids->size() > limit) {
    ids->resize(limit);
    page.next_cursor = ids->back();
  }
  if (ids->empty()) return page;
  // The cards come back in the order of the ids given, which is the page's order.
  auto cards = fetch_asset_details(pool, space_id, *ids);
  if (!cards) return std::unexpected(std::move(cards.error()));
  page.assets = std::move(*cards);
  return page;
}

// Takes all active detections of the asset away from the pet, not just one. If the pet has no
// active membership left afterwards, the recompute sets it inactive and its representative columns
// to NULL.
std::expected<bool, DbError> remove_pet_asset(const Pool& pool, const Uuid& space_id, const Uuid& pet_id,
                                              const Uuid& asset_id) {
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(std::move(conn.error()));
  auto tx = Transaction::begin(std::move(*conn));
  if (!tx) return std::unexpected(std::move(tx.error()));
  const Params params{space_id, pet_id, asset_id};
  // This has to run before the memberships change, since it picks the rows that are still active.
  // An earlier correction of the same detection is overwritten, and its target pet is cleared.
  auto corrected = (*tx)->execute(
      "INSERT INTO pet_detection_corrections (space_id, asset_id, detector_profile_id, detection_index, action) "
      "SELECT space_id, asset_id, detector_profile_id, detection_index, 'removed' FROM pet_detection_memberships "
      "WHERE space_id = $1 AND pet_id = $2 AND asset_id = $3 AND state = 'active' ON CONFLICT (space_id, asset_id, "
      "detector_profile_id, detection_index) DO UPDATE SET action = 'removed', target_pet_id = NULL, created_at = "
      "now()",
      params);
  if (!corrected) return std::unexpected(std::move(corrected.error()));
  // The recompute below counts active memberships, so it must follow this update or the removed
  // asset could stay the cover.
  auto removed = (*tx)->execute(
      "UPDATE pet_detection_memberships SET origin = 'manual', state = 'removed', updated_at = now() WHERE space_id "
      "= $1 AND pet_id = $2 AND asset_id = $3 AND state = 'active'",
      params);
  if (!removed) return std::unexpected(std::move(removed.error()));
  // Zero rows means that the pet has no active detection on this asset, for instance on a second
  // identical call.
  if (*removed == 0) {
    auto rolled_back = tx->rollback();
    if (!rolled_back) return std::unexpected(std::move(rolled_back.error()));
    return false;
  }
  // The cover is the best remaining detection: highest confidence, then the
  // lowest asset id, then the lowest detection index.
  auto recomputed = (*tx)->execute(
      "UPDATE pets pet SET active = EXISTS (SELECT 1 FROM pet_detection_memberships m WHERE m.pet_id = pet.pet_id "
      "AND m.state = 'active'), representative_asset_id = (SELECT m.asset_id FROM pet_detection_memberships m WHERE "
      "m.pet_id = pet.pet_id AND m.state = 'active' ORDER BY m.confidence DESC, m.asset_id, m.detection_index LIMIT "
      "1), representative_detector_profile_id = (SELECT m.detector_profile_id FROM pet_detection_memberships m WHERE "
      "m.pet_id = pet.pet_id AND m.state = 'active' ORDER BY m.confidence DESC, m.asset_id, m.detection_index LIMIT "
      "1), representative_detection_index = (SELECT m.detection_index FROM pet_detection_memberships m WHERE "
      "m.pet_id = pet.pet_id AND m.state = 'active' ORDER BY m.confidence DESC, m.asset_id, m.detection_index LIMIT "
      "1), updated_at = now() WHERE pet.space_id = $1 AND pet.pet_id = $2",
      {space_id, pet_id});
  if (!recomputed) return std::unexpected(std::move(recomputed.error()));
  auto committed = tx->commit();
  if (!committed) return std::unexpected(std::move(committed.error()));
  return true;
}

// Moves all memberships of the loser to the winner and keeps the loser's row as an inactive pet.
// Returns false if the two can't be merged.
std::expected<bool, DbError> merge_pets(const Pool& pool, const Uuid& space_id, const Uuid& winner_pet_id,
                                        const Uuid& loser_pet_id) {
  // The same id twice is reported as an error; the check below would find one row and merely
  // return false.
  if (winner_pet_id == loser_pet_id) return std::unexpected(DbError(DbErrorCode::InvalidPetProjection));
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(std::move(conn.error()));
  auto tx = Transaction::begin(std::move(*conn));
  if (!tx) return std::unexpected(std::move(tx.error()));
  // Both rows are locked (in id order) before the check, so two corrections
  // of the same pets, such as two opposite merges, run one after the other.
  auto locked =
      (*tx)->execute("SELECT pet_id FROM pets WHERE space_id = $1 AND pet_id IN ($2, $3) ORDER BY pet_id FOR UPDATE",
                     {space_id, winner_pet_id, loser_pet_id});
  if (!locked) return std::unexpected(std::move(locked.error()));
  // Two rows must be active, and min equal to max means that both share one value. If neither pet
  // has an identity profile, the comparison yields NULL, which is why the result is read as an
  // optional and NULL counts as not mergeable.
  auto check = (*tx)->query_one(
      "SELECT count(*) = 2 AND min(species) = max(species) AND min(identity_profile_id::text) = "
      "max(identity_profile_id::text) AS mergeable FROM pets WHERE space_id = $1 AND pet_id IN ($2, $3) AND active = "
      "true",
      {space_id, winner_pet_id, loser_pet_id});
  if (!check) return std::unexpected(std::move(check.error()));
  auto mergeable = check->get<std::optional<bool>>("mergeable");
  if (!mergeable) return std::unexpected(std::move(mergeable.error()));
  if (!mergeable->value_or(false)) {
    auto rolled_back = tx->rollback();
    if (!rolled_back) return std::unexpected(std::move(rolled_back.error()));
    return false;
  }
  const Params params{space_id, winner_pet_id, loser_pet_id};
  // Selects by the loser's id, so it must run before the memberships move; afterwards it would
  // match nothing. Only active detections get a correction.
  auto assigned = (*tx)->execute(
      "INSERT INTO pet_detection_corrections (space_id, asset_id, detector_profile_id, detection_index, action, "
      "target_pet_id) SELECT space_id, asset_id, detector_profile_id, detection_index, 'assigned', $2 FROM "
      "pet_detection_memberships WHERE space_id = $1 AND pet_id = $3 AND state = 'active' ON CONFLICT (space_id, "
      "asset_id, detector_profile_id, detection_index) DO UPDATE SET action = 'assigned', target_pet_id = $2, "
      "created_at = now()",
      params);
  if (!assigned) return std::unexpected(std::move(assigned.error()));
  // Removed memberships move too and stay removed.
  auto moved = (*tx)->execute(
      "UPDATE pet_detection_memberships SET pet_id = $2, origin = 'manual', updated_at = now() WHERE space_id = $1 "
      "AND pet_id = $3",
      params);
  if (!moved) return std::unexpected(std::move(moved.error()));
  // Here $2 is the loser, while in the statements above it is the winner and the loser is $3.
  auto retired = (*tx)->execute(
      "UPDATE pets SET active = false, model_cluster_key = NULL, updated_at = now() WHERE space_id = $1 AND pet_id = "
      "$2",
      {space_id, loser_pet_id});
  if (!retired) return std::unexpected(std::move(retired.error()));
  auto committed = tx->commit();
  if (!committed) return std::unexpected(std::move(committed.error()));
  return true;
}

}  // namespace ambrisa::db::catalog

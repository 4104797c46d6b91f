/*
 * Takes in a result that a remote worker delivers for a pet or curation job and, in one
 * transaction, stores it in the inbox table for that kind and marks the job succeeded. The job row
 * is locked first, and the worker must still hold a live lease on it. A false return means the
 * result was not accepted, while an error means a step could not be carried out. The remaining
 * functions compare model profiles with expected values on a connection the caller supplies, so
 * the caller decides which transaction they run in.
 */
#include "ambrisa/db/catalog/remote_result_parking.hpp"

#include <set>

#include "ambrisa/db/row.hpp"

namespace ambrisa::db::catalog {
namespace {

using platform::Uuid;

// Selecting from assets ties the insert to the asset's current state: if its original no longer
// has the delivered hash, nothing matches and no row is written. A second delivery for the same
// job also writes no row, through the conflict clause.
constexpr std::string_view kPetInboxInsert =
    "INSERT INTO remote_pet_result_inbox (job_id, space_id, worker_id, asset_id, source_blob_hash, "
    "detector_profile_id, identity_profile_id, result) SELECT $1, $2, $3, asset_id, original_blob_hash, $6, $7, $8 "
    "FROM assets WHERE asset_id = $4 AND space_id = $2 AND original_blob_hash = $5 ON CONFLICT (job_id) DO NOTHING";

constexpr std::string_view kCurationInboxInsert =
    "INSERT INTO remote_curation_result_inbox (job_id, space_id, worker_id, asset_id, source_blob_hash, result) "
    "SELECT $1, $2, $3, asset_id, original_blob_hash, $6 FROM assets "
    "WHERE asset_id = $4 AND space_id = $2 AND original_blob_hash = $5 ON CONFLICT (job_id) DO NOTHING";

}  // namespace

// The commit comes last and each early return leaves before it, so the inbox row and the finished
// job take effect together. Job kinds other than the two handled here give false without opening a
// transaction.
std::expected<bool, DbError> park_remote_result(const Pool& pool, const Job& job, const Uuid& worker,
                                                const RemoteResultPark& park) {
  const bool pet = job.kind == JobKind::AnalyzePetAsset;
  if (!pet && job.kind != JobKind::AnalyzeCurationAsset) return false;
  auto tx = pool.begin();
  if (!tx) return std::unexpected(tx.error());
  // FOR UPDATE holds the job row until the transaction ends, so no other transaction can change
  // its state or lease in the meantime. An expired lease, another owner, a requested pause or a
  // state other than running yields no row.
  auto locked = (*tx)->query_optional(
      "SELECT job_id FROM jobs WHERE job_id = $1 AND space_id = $2 AND kind = $4 AND state = 'running' "
      "AND lease_owner = $3 AND lease_expires_at >= now() AND pause_requested = false FOR UPDATE",
      {job.job_id, job.space_id, worker, std::string(job_kind_text(job.kind))});
  if (!locked) return std::unexpected(locked.error());
  if (!*locked) return false;
  // The optional check runs with the job locked and before anything is written, so its answer
  // still holds the power to reject the result.
  if (park.store_check) {
    auto storable = park.store_check(**tx);
    if (!storable) return std::unexpected(storable.error());
    if (!*storable) return false;
  }
  // The order must follow the placeholders. $1 to $5 are common to both statements; the pet one
  // then takes the two profile ids as $6 and $7 and the result as $8, while the curation one takes
  // the result as $6.
  Params params{job.job_id, job.space_id, worker, park.asset_id, park.source_blob};
  if (pet) {
    params.push_back(park.detector_profile_id);
    params.push_back(park.identity_profile_id);
  }
  params.push_back(park.result);
  auto inserted = (*tx)->execute(pet ? kPetInboxInsert : kCurationInboxInsert, params);
  if (!inserted) return std::unexpected(inserted.error());
  // Zero rows means that the asset no longer matches or that the job already has an inbox row; the
  // job is then not marked succeeded.
  if (*inserted != 1) return false;
  // A null progress_total ends as 1 of 1, and a total of 40 as 40 of 40. In PostgreSQL now() stays
  // fixed for the whole transaction, so the lease is judged against the same instant as in the
  // locking query.
  auto finished = (*tx)->execute(
      "UPDATE jobs SET state = 'succeeded', progress_completed = COALESCE(progress_total, 1), "
      "progress_total = COALESCE(progress_total, 1), progress_detail = 'Result accepted', lease_owner = NULL, "
      "lease_expires_at = NULL, updated_at = now() "
      "WHERE job_id = $1 AND state = 'running' AND lease_owner = $2 AND lease_expires_at >= now()",
      {job.job_id, worker});
  if (!finished) return std::unexpected(finished.error());
  if (*finished != 1) return false;
  if (auto committed = tx->commit(); !committed) return std::unexpected(committed.error());
  return true;
}

// UNION ALL keeps one row per matching id, and the comparison wants exactly one row of each
// capability. A missing profile leaves too few rows, and the same id given twice yields two equal
// capabilities; both give false.
std::expected<bool, DbError> pet_result_profiles_present(Connection& conn, const Uuid& space,
                                                         const Uuid& detector_profile_id,
                                                         const Uuid& identity_profile_id) {
  auto rows = conn.query(
      "SELECT capability FROM model_profiles WHERE space_id = $1 AND model_profile_id = $2 "
      "UNION ALL SELECT capability FROM model_profiles WHERE space_id = $1 AND model_profile_id = $3",
      {space, detector_profile_id, identity_profile_id});
  if (!rows) return std::unexpected(rows.error());
  std::multiset<std::string> found;
  for (const auto& row : *rows) {
    auto capability = row.get<std::string>("capability");
    if (!capability) return std::unexpected(capability.error());
    found.insert(*capability);
  }
  return found == std::multiset<std::string>{"pet_detection", "pet_identity_embedding"};
}

// There are three outcomes besides an error: empty when the space has no such profile with this
// capability, true when version and manifest both match, false when either differs. Comparing as
// jsonb ignores key order and white space in the manifest.
std::expected<std::optional<bool>, DbError> model_profile_provenance_matches(Connection& conn, const Uuid& profile_id,
                                                                             const Uuid& space,
                                                                             const std::string& capability,
                                                                             const std::string& profile_version,
                                                                             const Json& manifest) {
  auto found = conn.query_optional(
      "SELECT (profile_version = $4 AND manifest = $5::jsonb) AS same FROM model_profiles "
      "WHERE model_profile_id = $1 AND space_id = $2 AND capability = $3",
      {profile_id, space, capability, profile_version, manifest});
  if (!found) return std::unexpected(found.error());
  if (!*found) return std::optional<bool>{};
  auto same = (**found).get<bool>("same");
  if (!same) return std::unexpected(same.error());
  return std::optional<bool>(*same);
}

// The ->> operator yields text, so dimensions stored as 512 or as "512" both match, and a missing
// key rules the profile out. Only the manifest side is lowered, so the match relies on to_string()
// giving lower case.
std::expected<bool, DbError> face_identity_profile_fits(Connection& conn, const Uuid& identity_profile_id,
                                                        const Uuid& space, const Uuid& face_profile_id) {
  auto fits = conn.query_optional(
      "SELECT 1 AS found FROM model_profiles WHERE model_profile_id = $1 AND space_id = $2 "
      "AND manifest->>'dimensions' = '512' AND manifest->>'elementType' = 'float32' "
      "AND manifest->>'byteOrder' = 'little_endian' AND manifest->>'normalization' = 'l2' "
      "AND manifest->>'distance' = 'cosine' AND lower(manifest->>'compatibleFaceProfileId') = $3",
      {identity_profile_id, space, face_profile_id.to_string()});
  if (!fits) return std::unexpected(fits.error());
  return fits->has_value();
}

}  // namespace ambrisa::db::catalog

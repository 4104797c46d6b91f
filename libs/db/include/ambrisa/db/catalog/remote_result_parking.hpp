#pragma once

// Parking a remote worker's analysis result: the row of the pet or curation
// result inbox is written and the job finished in one transaction under the
// job's lease, and the checks the inbox loop relies on run under the job's
// row lock.
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "ambrisa/db/connection.hpp"
#include "ambrisa/db/error.hpp"
#include "ambrisa/db/jobs.hpp"
#include "ambrisa/db/pool.hpp"
#include "ambrisa/db/value.hpp"
#include "ambrisa/platform/uuid.hpp"

namespace ambrisa::db::catalog {

// One remote result to park. The job's kind picks the inbox
// (AnalyzePetAsset: remote_pet_result_inbox, which also keeps the two pet
// profiles; AnalyzeCurationAsset: remote_curation_result_inbox). Nothing is
// inserted when the asset's original is another than source_blob.
struct RemoteResultPark {
  platform::Uuid asset_id;
  std::string source_blob;
  std::optional<platform::Uuid> detector_profile_id;  // pet results only
  std::optional<platform::Uuid> identity_profile_id;  // pet results only
  Json result;
  // Runs under the job's row lock before the insert; false parks nothing.
  std::function<std::expected<bool, DbError>(Connection&)> store_check;
};

// In one transaction: locks the job while it is running of its kind under the
// worker's live lease with no pause request, runs the store check, inserts the
// inbox row and finishes the job, each touching exactly one row. False when a
// step found nothing to do; nothing is then changed.
std::expected<bool, DbError> park_remote_result(const Pool& pool, const Job& job, const platform::Uuid& worker,
                                                const RemoteResultPark& park);

// True when the two are the space's pet detection and pet identity profiles.
std::expected<bool, DbError> pet_result_profiles_present(Connection& conn, const platform::Uuid& space,
                                                         const platform::Uuid& detector_profile_id,
                                                         const platform::Uuid& identity_profile_id);

// Whether the space's profile of that id and capability has this version and
// manifest; none when the space has no such profile.
std::expected<std::optional<bool>, DbError> model_profile_provenance_matches(Connection& conn,
                                                                             const platform::Uuid& profile_id,
                                                                             const platform::Uuid& space,
                                                                             const std::string& capability,
                                                                             const std::string& profile_version,
                                                                             const Json& manifest);

// True when the space's identity profile describes 512 little-endian float32
// unit vectors compared by cosine distance for that face profile.
std::expected<bool, DbError> face_identity_profile_fits(Connection& conn, const platform::Uuid& identity_profile_id,
                                                        const platform::Uuid& space,
                                                        const platform::Uuid& face_profile_id);

}  // namespace ambrisa::db::catalog

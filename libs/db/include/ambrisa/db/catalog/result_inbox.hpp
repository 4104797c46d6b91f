#pragma once

// The inboxes where results of remote workers wait to be applied: the batch
// read of pending rows and the mark that a row was applied or failed.
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "ambrisa/db/error.hpp"
#include "ambrisa/db/pool.hpp"
#include "ambrisa/db/value.hpp"

namespace ambrisa::db::catalog {

struct PendingPetResult {
  Uuid job_id;
  Uuid space_id;
  Uuid asset_id;
  std::string source_blob_hash;  // lower-case
  Uuid detector_profile_id;
  Uuid identity_profile_id;
  Json result;
};

struct PendingCurationResult {
  Uuid job_id;
  Uuid space_id;
  Uuid asset_id;
  std::string source_blob_hash;  // lower-case
  Json result;
};

// Up to `limit` (1 to 100) pending rows of every space, oldest first. Rows that
// failed before (they carry a last error) come after those never tried, so a
// few rows that cannot be applied never hold back the rest. One row that does
// not decode fails the read.
std::expected<std::vector<PendingPetResult>, DbError> read_pending_pet_results(const Pool& pool, std::uint16_t limit);
std::expected<std::vector<PendingCurationResult>, DbError> read_pending_curation_results(const Pool& pool,
                                                                                         std::uint16_t limit);

// Pending to applied, the last error cleared; a row no longer pending is left.
std::expected<void, DbError> mark_pet_result_applied(const Pool& pool, const Uuid& job_id);
std::expected<void, DbError> mark_curation_result_applied(const Pool& pool, const Uuid& job_id);

// Records why a pending row could not be applied; it stays pending.
std::expected<void, DbError> record_pet_result_failure(const Pool& pool, const Uuid& job_id, const std::string& error);
std::expected<void, DbError> record_curation_result_failure(const Pool& pool, const Uuid& job_id,
                                                            const std::string& error);

}  // namespace ambrisa::db::catalog

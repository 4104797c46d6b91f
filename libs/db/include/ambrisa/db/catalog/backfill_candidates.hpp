#pragma once

// The assets the server's analysis scheduler queues work for: presented,
// not in the trash, pictures (image, raw image, Live photo), with a source
// file on hand and a grid thumbnail of the current original, oldest imports
// first. An asset is left out once its result exists, or while a job of the
// kind for the same original is failed, canceled or paused.
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "ambrisa/db/error.hpp"
#include "ambrisa/db/pool.hpp"
#include "ambrisa/platform/uuid.hpp"

namespace ambrisa::db::catalog {

struct BackfillCandidate {
  platform::Uuid asset_id;
  std::string original_blob_hash;
  std::string cache_path;  // the grid thumbnail of the current original, unless the statement says otherwise
};

// How a candidate's original blob hash is handed on: as the catalog holds it,
// or checked to be 64 hexadecimal characters and written in lower case (a
// hash that is not fails the whole read) for callers that build paths and job
// payloads from it.
enum class CandidateHashes { AsStored, Checked };

// Not archived, without a visual embedding of the profile for the current
// original; a blocking job must list the profile in its analysisProfiles.
// `limit` is 1 to 500.
std::expected<std::vector<BackfillCandidate>, DbError> list_semantic_backfill_candidates(
    const Pool& pool, const platform::Uuid& space_id, const platform::Uuid& profile_id, std::uint16_t limit,
    CandidateHashes hashes = CandidateHashes::AsStored);

// Archived assets included, without a pet analysis run of the detector for
// the current original; any failed, canceled or paused pet job blocks.
std::expected<std::vector<BackfillCandidate>, DbError> list_pet_backfill_candidates(
    const Pool& pool, const platform::Uuid& space_id, const platform::Uuid& detector_profile_id, std::uint16_t limit);

// Not archived, without an OCR observation of the profile for the current
// original; a failed, canceled or paused OCR job of the profile blocks, and
// so does one that succeeded finding no text ("ocr:no_text"). `batch` is 1 to
// 500; at most the smaller of `batch` and `most` are listed.
std::expected<std::vector<BackfillCandidate>, DbError> list_ocr_backfill_candidates(
    const Pool& pool, const platform::Uuid& space_id, const platform::Uuid& ocr_profile_id, std::uint16_t batch,
    std::uint16_t most = 64);

}  // namespace ambrisa::db::catalog

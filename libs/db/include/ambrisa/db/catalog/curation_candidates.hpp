#pragma once

// The curation analysis rows the worker reads around its curation jobs: which
// of a set of profiles already have complete results for an asset's original,
// the assets whose curation results are missing or stale, and the assets whose
// faces deserve a second look on their preview thumbnail.
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "ambrisa/db/catalog/analysis_backfills.hpp"
#include "ambrisa/db/error.hpp"
#include "ambrisa/db/pool.hpp"
#include "ambrisa/platform/uuid.hpp"

namespace ambrisa::db::catalog {

// The profiles among `profile_ids` (registered in the space) whose results
// for the asset and blob are complete: a copy fingerprint, visual embedding
// or quality row of that blob; a face signal row whose face count equals its
// stored face instances; identity embeddings for every face the face signal
// counted (skipped faces named in its evidence count as done).
std::expected<std::vector<platform::Uuid>, DbError> complete_curation_profiles(
    const Pool& pool, const platform::Uuid& space_id, const platform::Uuid& asset_id,
    const std::string& source_blob_hash, const std::vector<platform::Uuid>& profile_ids);

// Its cache_path is the grid (stale) or the preview (faces) thumbnail.
using CurationCandidate = BackfillCandidate;

// The profiles of "visual_embedding", "zevir_quality", "face_curation" and
// "face_identity_embedding", in that order; an absent one asks for nothing.
using CurationProfileSlots = std::array<std::optional<platform::Uuid>, 4>;

// Pictures of the space (image, RAW image, Live photo), not trashed, with a
// grid thumbnail of their current original and a source file on hand, that
// lack a result of one of the given profiles and are not held back by a
// failed, canceled or paused curation job of that original covering every
// given profile; by import time, then identifier; 1 to 500 of them
// (InvalidPageSize outside that range).
std::expected<std::vector<CurationCandidate>, DbError> stale_curation_candidates(const Pool& pool,
                                                                                const platform::Uuid& space_id,
                                                                                const CurationProfileSlots& profiles,
                                                                                std::int64_t limit);

// Pictures with a preview thumbnail and a face signal of `face_profile_id`
// for their current original whose evidence lists skipped faces, for which no
// preview-input repair curation job covering both profiles exists in any
// state; by import time, then identifier; 1 to 500 (InvalidPageSize outside).
std::expected<std::vector<CurationCandidate>, DbError> face_preview_candidates(const Pool& pool,
                                                                              const platform::Uuid& space_id,
                                                                              const platform::Uuid& face_profile_id,
                                                                              const platform::Uuid& identity_profile_id,
                                                                              std::int64_t limit);

}  // namespace ambrisa::db::catalog

#pragma once

// Media groups made from media pair observations: a still and its movie, or a
// JPEG/HEIC and its RAW file, bound as one picture whose companion the
// library presentation hides.

#include "ambrisa/db/catalog/media_pairs.hpp"
#include "ambrisa/db/error.hpp"
#include "ambrisa/db/pool.hpp"
#include "ambrisa/db/value.hpp"
#include "ambrisa/platform/uuid.hpp"

#include <nlohmann/json.hpp>

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace ambrisa::tessit::handlers {

// A current observation of a library as listed: its state reads "confirmed"
// once a group of the space carries its digest; sources_available is false
// when either file is missing. The records are the catalog's own.
using ListedPairObservation = db::catalog::MediaPairObservationRecord;
using MediaGroup = db::catalog::MediaGroupRecord;

std::expected<std::vector<ListedPairObservation>, db::DbError> list_media_pair_observations(
    const db::Pool& pool, const platform::Uuid& library_id);

// Whether the worker groups this observation on its own when `relative_path` was just stored or indexed.
bool pair_qualifies_for_auto_grouping(const ListedPairObservation& row, std::string_view relative_path);

// Binds the observation's two assets as a group (re-pointing the primary's
// group of this kind). MediaPairNotConfirmable when the observation is not a
// current candidate or the assets are missing or of the wrong kinds;
// MediaGroupConflict when the companion is in another group.
std::expected<MediaGroup, db::DbError> create_media_group_from_observation(
    const db::Pool& pool, const platform::Uuid& space_id, const platform::Uuid& library_id,
    std::string_view primary_relative_path, std::string_view companion_relative_path, std::string_view pair_kind,
    std::string_view evidence_digest);

// Groups every qualifying observation of the path; unconfirmable ones are skipped.
std::expected<void, db::DbError> auto_group_media_pairs(const db::Pool& pool, std::string_view relative_path,
                                                        const platform::Uuid& space_id,
                                                        const platform::Uuid& library_id);

}  // namespace ambrisa::tessit::handlers

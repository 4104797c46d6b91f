#pragma once

// The high-resolution ("preview" tier) thumbnails kept for a closer look at
// small faces and pets: how many a space may keep, and the maintenance step
// that holds the escalated ones to that number, least recently used first.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "ambrisa/db/pool.hpp"
#include "ambrisa/library/context.hpp"
#include "ambrisa/platform/uuid.hpp"

namespace ambrisa::tessit {

// AMBRISA_FACE_HIGH_RES_PREVIEW_LIMIT as a decimal (a leading "+" allowed)
// from 1 to 5000; none otherwise.
std::optional<std::uint64_t> high_res_preview_limit();

// The variable's limit, else one for every 20 grid-thumbnailed pictures of
// the space (rounded up), at least one.
std::expected<std::uint64_t, std::string> analysis_preview_budget(const db::Pool& pool,
                                                                  const platform::Uuid& space_id);

inline constexpr std::uint16_t kAnalysisPreviewsPrunedPerPass = 128;

// Removes up to 128 escalated previews beyond `budget`: the file of the
// asset's current original (the grid file for a video), then the row. A file
// that cannot be removed (other than already gone) is reported through
// `log_line` and keeps its row. The number of rows removed.
std::expected<std::uint64_t, std::string> prune_analysis_previews(
    const db::Pool& pool, const library::LibraryContext& library, const platform::Uuid& space_id,
    std::uint64_t budget, const std::function<void(const std::string&)>& log_line);

inline constexpr std::int64_t kFacePreviewRepairsPerPass = 64;

// Brings back the preview files that faces still need: up to 64 pictures with
// a preview row and skipped faces of the built-in face profile, and no
// preview-input repair job, whose preview file is gone get a preview request
// (within the budget). The number handled; the first failure ends the step.
std::expected<std::uint64_t, std::string> repair_missing_face_previews(const db::Pool& pool,
                                                                       const library::LibraryContext& library,
                                                                       const platform::Uuid& space_id);

}  // namespace ambrisa::tessit

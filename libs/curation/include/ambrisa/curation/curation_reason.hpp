#pragma once

// Why a member of a curation group was kept or flagged, as the catalog stores
// and the review page shows it.
#include <array>
#include <cstdint>
#include <string_view>

namespace ambrisa::curation {

enum class CurationReason : std::uint8_t {
  exact_copy,
  sharpest,
  eyes_open,
  best_expression,
  best_exposure,
  highest_resolution,
  preferred_edit,
  merge_adds_value,
  blur,
  eyes_closed,
  exposure_problem,
};

// The stored text of each reason, in the order of the enumeration.
inline constexpr std::array<std::string_view, 11> kCurationReasonNames{
    "exact_copy",     "sharpest",         "eyes_open", "best_expression", "best_exposure",   "highest_resolution",
    "preferred_edit", "merge_adds_value", "blur",      "eyes_closed",     "exposure_problem"};

constexpr std::string_view curation_reason_name(CurationReason reason) {
  return kCurationReasonNames[static_cast<std::size_t>(reason)];
}

}  // namespace ambrisa::curation

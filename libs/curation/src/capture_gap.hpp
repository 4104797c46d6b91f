#pragma once

#include <cstdint>

#include "ambrisa/curation/records.hpp"

namespace ambrisa::curation::detail {

__extension__ typedef __int128 Wide;

// Whether two capture times lie at most max_gap_seconds apart, the difference
// counted in whole seconds truncated toward zero (15.9 s counts as 15 s).
// Computed in 128 bits so that no pair of times can overflow.
inline bool within_capture_gap(const CaptureTime& left, const CaptureTime& right,
                               std::int64_t max_gap_seconds) {
  constexpr Wide kNanosPerSecond = 1'000'000'000;
  const Wide left_ns = static_cast<Wide>(left.seconds) * kNanosPerSecond + left.nanoseconds;
  const Wide right_ns = static_cast<Wide>(right.seconds) * kNanosPerSecond + right.nanoseconds;
  Wide whole_seconds = (left_ns - right_ns) / kNanosPerSecond;  // truncates toward zero
  if (whole_seconds < 0) whole_seconds = -whole_seconds;
  return whole_seconds <= static_cast<Wide>(max_gap_seconds);
}

}  // namespace ambrisa::curation::detail

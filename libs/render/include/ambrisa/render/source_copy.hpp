#pragma once

// The working copy of a cached source: every render that starts from a
// cached source changes its pixels in place, so it takes a copy first.

#include <expected>
#include <span>
#include <vector>

#include "ambrisa/render/cancel_token.hpp"
#include "ambrisa/render/rapid_error.hpp"

namespace ambrisa::render {

// A copy of `values`; from 4 Mi values on it is split over one thread per
// started 1 Mi values (at most 8 and at most the machine's hardware threads).
// The token is read before, by every copy thread before each 1 Mi piece, and
// after; a set token gives Cancelled and no copy. With
// AMBRISA_PREVIEW_TRACE_TIMINGS present, a timing line goes to standard error.
std::expected<std::vector<float>, RapidError> copy_cached_source_pixels(std::span<const float> values,
                                                                        const CancelToken* cancel);

// The threaded copy's worker count for n values on `hardware_threads` threads
// (0 when unknown); 1 is the serial copy.
unsigned source_copy_workers(std::size_t n, unsigned hardware_threads);

}  // namespace ambrisa::render

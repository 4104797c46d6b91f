#pragma once

#include <optional>
#include <span>
#include <string_view>

#include "ambrisa/media/probe.hpp"

namespace ambrisa::media {

// The first present candidate, in the caller's order, that reads as a date
// (parse_fallback_date, with the one zone offset for all of them); later
// candidates are not looked at. Nothing when none reads.
std::optional<UtcInstant> first_parseable_capture_time(std::span<const std::optional<std::string_view>> candidates,
                                                       std::optional<std::string_view> offset);

}  // namespace ambrisa::media

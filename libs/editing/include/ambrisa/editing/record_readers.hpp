#pragma once

#include <expected>
#include <string_view>

#include <nlohmann/json.hpp>

#include "ambrisa/editing/adjustment.hpp"
#include "ambrisa/editing/error.hpp"
#include "ambrisa/editing/lens_records.hpp"

// Records that operations carry, read on their own (IPC arguments, presets):
// the adjustment (every member optional with its default, unknown names
// skipped, null refused), the lens profile and its distortion coefficients
// (an object or an array in member order). The lens profile of a parsed
// value is read.hpp's read_lens_profile_value.
namespace ambrisa::editing {

std::expected<ZevirAdjustment, EditingError> read_zevir_adjustment_map(std::string_view text);
std::expected<ZevirAdjustment, EditingError> read_zevir_adjustment_value(const nlohmann::json& value);
std::expected<ZevirLensProfile, EditingError> read_lens_profile(std::string_view text);
std::expected<ZevirLensDistortionCoefficients, EditingError> read_lens_distortion_coefficients(std::string_view text);

}  // namespace ambrisa::editing

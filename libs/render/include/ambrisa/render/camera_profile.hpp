#pragma once
// Camera colour profiles made from a RAW file's own colour matrices: the
// preferred matrix turned into camera -> linear sRGB with white kept white,
// a second illuminant's matrix as the alternate, and their temperatures.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ambrisa/editing/lens_records.hpp"
#include "ambrisa/raw/camera.hpp"
#include "ambrisa/render/rapid_error.hpp"

namespace ambrisa::render {

// The refusal of a file that has no colour matrix to build the profile from.
inline constexpr std::string_view no_usable_color_matrix_cause = "RAW file has no usable color matrix";

// The colour temperature of an EXIF illuminant code, where the code names one.
std::optional<float> illuminant_temperature_kelvin(std::uint16_t code);

// The matrix from camera colour to linear sRGB for an XYZ -> camera matrix of
// 9 values (or 12, reduced to three rows by averaging the two greens): the
// inverse of C x S with each row of C x S divided by its sum.
std::optional<editing::Matrix3> camera_to_linear_srgb(const std::vector<float>& xyz_to_camera);

// A valid profile from one matrix list (9 or 12 values), or nothing.
std::optional<editing::ZevirCameraProfile> camera_profile_from_matrix(std::string profile_id,
                                                                      const std::vector<float>& values,
                                                                      std::optional<std::string> make,
                                                                      std::optional<std::string> model);

// The profile whose main matrix is the one of `primary`, with the first other
// nine-value matrix that converts as its alternate ("RAW file has no usable
// color matrix" when the file has none for `primary`).
std::expected<editing::ZevirCameraProfile, RapidError> camera_profile_with_primary(
    const std::map<raw::Illuminant, std::vector<float>>& matrices, raw::Illuminant primary, std::string profile_id,
    std::optional<std::string> make, std::optional<std::string> model);

// The profile of a camera's colour matrices by illuminant: D65 as the main
// matrix when there is one, else the lowest illuminant code.
std::expected<editing::ZevirCameraProfile, RapidError> camera_profile_from_matrices(
    const std::map<raw::Illuminant, std::vector<float>>& matrices, std::string profile_id,
    std::optional<std::string> make, std::optional<std::string> model);

std::expected<editing::ZevirCameraProfile, RapidError> extract_camera_profile(const std::filesystem::path& path,
                                                                              std::string profile_id,
                                                                              std::optional<std::string> make,
                                                                              std::optional<std::string> model);

}  // namespace ambrisa::render

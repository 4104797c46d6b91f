/*
 * Turns the color matrices of a RAW file, stored per illuminant, into a camera profile whose main
 * matrix takes camera channels to linear sRGB. A matrix is multiplied by the sRGB-to-XYZ table,
 * balanced row by row and then inverted. Control narrows from a path to a matrix map, from the map
 * to a primary illuminant, and from there to a single matrix; on the way back one alternate matrix
 * may be added. Numeric failures travel as nullopt and become a RapidError where the map is
 * handled.
 */
#include "ambrisa/render/camera_profile.hpp"

#include <algorithm>
#include <cmath>

#include "ambrisa/editing/profile_registry.hpp"
#include "ambrisa/render/four_channel_matrix.hpp"
#include "ambrisa/render/raw_source.hpp"

namespace ambrisa::render {

namespace {

using editing::Matrix3;

// Rows are X, Y and Z, columns are linear R, G and B. The row sums, about 0.9505, 1.0 and 1.0888,
// are the XYZ of D65 white, so all matrices are balanced against that white.
constexpr float srgb_to_xyz[3][3] = {{0.4124564f, 0.3575761f, 0.1804375f},
                                     {0.2126729f, 0.7151522f, 0.0721750f},
                                     {0.0193339f, 0.1191920f, 0.9503041f}};

// The inverse when the determinant is finite, above 0.0001 in magnitude, and
// every entry of the inverse is finite and at most 32 in magnitude.
std::optional<Matrix3> bounded_inverse(const Matrix3& m) {
  std::array<float, 9> flat{};
  // Both sides are row by row: i = 5 is row 1, column 2.
  for (int i = 0; i < 9; ++i) flat[i] = m[i / 3][i % 3];
  auto inverse = invert_matrix3_bounded(flat);
  if (!inverse) return std::nullopt;
  Matrix3 out{};
  for (int i = 0; i < 9; ++i) out[i / 3][i % 3] = (*inverse)[i];
  return out;
}

// One row of camera response to XYZ times S, divided by its sum.
std::optional<std::array<float, 3>> white_balanced_row(const float* xyz_row) {
  std::array<float, 3> row{};
  for (int c = 0; c < 3; ++c) {
    row[c] = xyz_row[0] * srgb_to_xyz[0][c] + xyz_row[1] * srgb_to_xyz[1][c] + xyz_row[2] * srgb_to_xyz[2][c];
  }
  float sum = row[0] + row[1] + row[2];
  // A NaN or infinite entry makes the sum non-finite, so this one test also covers bad input
  // values. The lower limit keeps the division from blowing up a row that nearly cancels out.
  if (!std::isfinite(sum) || std::abs(sum) < 0.000001f) return std::nullopt;
  for (float& v : row) v /= sum;
  return row;
}

}  // namespace

// Codes without an entry give nullopt, which callers store as an unset temperature instead of
// failing.
std::optional<float> illuminant_temperature_kelvin(std::uint16_t code) {
  switch (code) {
    case 17: return 2856.0f;
    case 20: return 5503.0f;
    case 21: return 6504.0f;
    case 22: return 7504.0f;
    case 23: return 5003.0f;
    default: return std::nullopt;
  }
}

// Takes 9 values as three rows, or 12 as four rows whose second and fourth are averaged into one
// green row. Any other size gives nullopt, as does a row that cannot be balanced or a matrix
// without a bounded inverse.
std::optional<Matrix3> camera_to_linear_srgb(const std::vector<float>& values) {
  float c[3][3];
  if (values.size() == 9) {
    for (int i = 0; i < 9; ++i) c[i / 3][i % 3] = values[i];
  } else if (values.size() == 12) {
    for (int k = 0; k < 3; ++k) {
      c[0][k] = values[k];
      // For k = 0 this averages values[3] and values[9].
      c[1][k] = (values[3 + k] + values[9 + k]) / 2;
      c[2][k] = values[6 + k];
    }
  } else {
    return std::nullopt;
  }
  Matrix3 a{};
  for (int r = 0; r < 3; ++r) {
    auto row = white_balanced_row(c[r]);
    if (!row) return std::nullopt;
    a[r] = *row;
  }
  // Each row of the matrix sums to one, so each row of its inverse does too: equal camera channels
  // come out as equal R, G and B, which keeps neutrals neutral.
  return bounded_inverse(a);
}

std::optional<editing::ZevirCameraProfile> camera_profile_from_matrix(std::string profile_id,
                                                                      const std::vector<float>& values,
                                                                      std::optional<std::string> make,
                                                                      std::optional<std::string> model) {
  auto matrix = camera_to_linear_srgb(values);
  if (!matrix) return std::nullopt;
  editing::ZevirCameraProfile profile;
  profile.profile_id = std::move(profile_id);
  profile.make = std::move(make);
  profile.model = std::move(model);
  profile.matrix = *matrix;
  if (values.size() == 12) {
    // The least-squares inverse of the four white-balanced rows.
    std::array<float, 12> rows{};
    // The size test above makes this copy fill the array exactly. The values go in as given,
    // without the averaging used for the 3x3 matrix, which stays in the profile beside this one.
    std::copy(values.begin(), values.end(), rows.begin());
    auto pseudo_inverse = four_channel_pseudo_inverse(rows);
    if (!pseudo_inverse) return std::nullopt;
    editing::Matrix3x4 four{};
    // The result is three rows of four: i = 7 lands in row 1, column 3.
    for (int i = 0; i < 12; ++i) four[i / 4][i % 4] = (*pseudo_inverse)[i];
    profile.four_channel_matrix = four;
    profile.reduced_from_four_channel = true;
  }
  if (!editing::is_valid_camera_profile(profile)) return std::nullopt;
  return profile;
}

std::expected<editing::ZevirCameraProfile, RapidError> camera_profile_with_primary(
    const std::map<raw::Illuminant, std::vector<float>>& matrices, raw::Illuminant primary_illuminant,
    std::string profile_id, std::optional<std::string> make, std::optional<std::string> model) {
  const auto primary = matrices.find(primary_illuminant);
  // The text matters: derive_raw_camera_profile compares it to tell a file without this matrix
  // from a real failure.
  if (primary == matrices.end()) return std::unexpected(RapidError::preview(std::string(no_usable_color_matrix_cause)));
  if (primary->second.size() != 9 && primary->second.size() != 12) {
    return std::unexpected(RapidError::preview("RAW color matrix is not a supported 3x3 or 4-channel profile"));
  }
  auto profile = camera_profile_from_matrix(std::move(profile_id), primary->second, std::move(make), std::move(model));
  if (!profile) return std::unexpected(RapidError::preview("RAW color matrix is singular or out of bounds"));
  const auto primary_code = static_cast<std::uint16_t>(primary->first);
  profile->primary_temperature_kelvin = illuminant_temperature_kelvin(primary_code);
  // Takes the first other 3x3 matrix, in key order, that yields a valid profile; unusable ones are
  // passed over without an error. With primary 21 and good 3x3 matrices for 17 and 23, the one for
  // 17 is used and 23 is not tried.
  for (const auto& [illuminant, values] : matrices) {
    if (illuminant == primary->first || values.size() != 9) continue;
    auto alternate = camera_profile_from_matrix("camera/alternate", values, std::nullopt, std::nullopt);
    if (!alternate) continue;
    profile->alternate_matrix = alternate->matrix;
    profile->alternate_temperature_kelvin = illuminant_temperature_kelvin(static_cast<std::uint16_t>(illuminant));
    break;
  }
  // The first validity check ran before the alternate matrix and both temperatures were set, so
  // the finished profile is checked again.
  if (!editing::is_valid_camera_profile(*profile)) {
    return std::unexpected(RapidError::preview("RAW dual-illuminant profile is invalid"));
  }
  return std::move(*profile);
}

std::expected<editing::ZevirCameraProfile, RapidError> camera_profile_from_matrices(
    const std::map<raw::Illuminant, std::vector<float>>& matrices, std::string profile_id,
    std::optional<std::string> make, std::optional<std::string> model) {
  // Must come before begin() is dereferenced below.
  if (matrices.empty()) return std::unexpected(RapidError::preview(std::string(no_usable_color_matrix_cause)));
  // D65 when the file has it, else the lowest illuminant code (the map is sorted by code).
  const auto primary = matrices.contains(raw::Illuminant::D65) ? raw::Illuminant::D65 : matrices.begin()->first;
  return camera_profile_with_primary(matrices, primary, std::move(profile_id), std::move(make), std::move(model));
}

// Decodes with no cancel token, so a call runs to its end. Unlike raw_container_camera_profile, it
// accepts a file that lacks a D65 matrix, through the fallback in camera_profile_from_matrices.
std::expected<editing::ZevirCameraProfile, RapidError> extract_camera_profile(const std::filesystem::path& path,
                                                                              std::string profile_id,
                                                                              std::optional<std::string> make,
                                                                              std::optional<std::string> model) {
  auto image = decode_raw_file_image(path, nullptr);
  if (!image) return std::unexpected(image.error());
  return camera_profile_from_matrices(image->camera.color_matrix, std::move(profile_id), std::move(make),
                                      std::move(model));
}

}  // namespace ambrisa::render

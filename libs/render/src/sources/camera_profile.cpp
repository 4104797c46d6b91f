#include "ambrisa/render/camera_profile.hpp"

#include <algorithm>
#include <cmath>

#include "ambrisa/render/raw_source.hpp"

namespace ambrisa::render {

namespace {

using editing::Matrix3;

constexpr float srgb_to_xyz[3][3] = {{0.4124564f, 0.3575761f, 0.1804375f},
                                     {0.2126729f, 0.7151522f, 0.0721750f},
                                     {0.0193339f, 0.1191920f, 0.9503041f}};

float determinant(const Matrix3& m) {
  return m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) - m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
         m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
}

bool entries_within(const Matrix3& m, float limit) {
  for (const auto& row : m) {
    for (float v : row) {
      if (!std::isfinite(v) || std::abs(v) > limit) return false;
    }
  }
  return true;
}

// The inverse when the determinant is finite, above 0.0001 in magnitude, and
// every entry of the inverse is finite and at most 32 in magnitude.
std::optional<Matrix3> bounded_inverse(const Matrix3& m) {
  float det = determinant(m);
  if (!std::isfinite(det) || std::abs(det) <= 0.0001f) return std::nullopt;
  Matrix3 inv{};
  inv[0][0] = (m[1][1] * m[2][2] - m[1][2] * m[2][1]) / det;
  inv[0][1] = (m[0][2] * m[2][1] - m[0][1] * m[2][2]) / det;
  inv[0][2] = (m[0][1] * m[1][2] - m[0][2] * m[1][1]) / det;
  inv[1][0] = (m[1][2] * m[2][0] - m[1][0] * m[2][2]) / det;
  inv[1][1] = (m[0][0] * m[2][2] - m[0][2] * m[2][0]) / det;
  inv[1][2] = (m[0][2] * m[1][0] - m[0][0] * m[1][2]) / det;
  inv[2][0] = (m[1][0] * m[2][1] - m[1][1] * m[2][0]) / det;
  inv[2][1] = (m[0][1] * m[2][0] - m[0][0] * m[2][1]) / det;
  inv[2][2] = (m[0][0] * m[1][1] - m[0][1] * m[1][0]) / det;
  if (!entries_within(inv, 32)) return std::nullopt;
  return inv;
}

// One row of camera response to XYZ times S, divided by its sum.
std::optional<std::array<float, 3>> white_balanced_row(const float* xyz_row) {
  std::array<float, 3> row{};
  for (int c = 0; c < 3; ++c) {
    row[c] = xyz_row[0] * srgb_to_xyz[0][c] + xyz_row[1] * srgb_to_xyz[1][c] + xyz_row[2] * srgb_to_xyz[2][c];
  }
  float sum = row[0] + row[1] + row[2];
  if (!std::isfinite(sum) || std::abs(sum) < 0.000001f) return std::nullopt;
  for (float& v : row) v /= sum;
  return row;
}

bool is_blank(const std::string& text) {
  return std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isspace(c) != 0; });
}

}  // namespace

bool camera_profile_is_valid(const editing::ZevirCameraProfile& p) {
  if (is_blank(p.profile_id) || p.profile_id.size() > 160) return false;
  if (!entries_within(p.matrix, 8)) return false;
  float det = determinant(p.matrix);
  if (!std::isfinite(det) || std::abs(det) <= 0.0001f) return false;
  if (!std::isfinite(p.exposure_bias) || std::abs(p.exposure_bias) > 8) return false;
  if (!std::isfinite(p.strength) || p.strength < 0 || p.strength > 1) return false;
  if (p.four_channel_matrix) {
    for (const auto& row : *p.four_channel_matrix) {
      for (float v : row) {
        if (!std::isfinite(v) || std::abs(v) > 32) return false;
      }
    }
  }
  if (p.alternate_matrix && (!entries_within(*p.alternate_matrix, 8) || !bounded_inverse(*p.alternate_matrix))) {
    return false;
  }
  if (p.primary_temperature_kelvin && !std::isfinite(*p.primary_temperature_kelvin)) return false;
  if (p.alternate_temperature_kelvin && !std::isfinite(*p.alternate_temperature_kelvin)) return false;
  return true;
}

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

std::optional<Matrix3> camera_to_linear_srgb(const std::vector<float>& values) {
  float c[3][3];
  if (values.size() == 9) {
    for (int i = 0; i < 9; ++i) c[i / 3][i % 3] = values[i];
  } else if (values.size() == 12) {
    for (int k = 0; k < 3; ++k) {
      c[0][k] = values[k];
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
    std::array<std::array<float, 3>, 4> a4{};
    for (int r = 0; r < 4; ++r) {
      auto row = white_balanced_row(&values[r * 3]);
      if (!row) return std::nullopt;
      a4[r] = *row;
    }
    Matrix3 n{};
    for (int i = 0; i < 3; ++i) {
      for (int j = 0; j < 3; ++j) {
        float sum = 0;
        for (int r = 0; r < 4; ++r) sum += a4[r][i] * a4[r][j];
        n[i][j] = sum;
      }
    }
    auto n_inverse = bounded_inverse(n);
    if (!n_inverse) return std::nullopt;
    editing::Matrix3x4 four{};
    for (int i = 0; i < 3; ++i) {
      for (int r = 0; r < 4; ++r) {
        float sum = 0;
        for (int k = 0; k < 3; ++k) sum += (*n_inverse)[i][k] * a4[r][k];
        if (!std::isfinite(sum) || std::abs(sum) > 32) return std::nullopt;
        four[i][r] = sum;
      }
    }
    profile.four_channel_matrix = four;
    profile.reduced_from_four_channel = true;
  }
  if (!camera_profile_is_valid(profile)) return std::nullopt;
  return profile;
}

std::expected<editing::ZevirCameraProfile, RapidError> camera_profile_from_matrices(
    const std::map<raw::Illuminant, std::vector<float>>& matrices, std::string profile_id,
    std::optional<std::string> make, std::optional<std::string> model) {
  if (matrices.empty()) return std::unexpected(RapidError::preview("RAW file has no usable color matrix"));
  auto primary = matrices.find(raw::Illuminant::D65);
  if (primary == matrices.end()) primary = matrices.begin();  // the map is sorted by code
  if (primary->second.size() != 9 && primary->second.size() != 12) {
    return std::unexpected(RapidError::preview("RAW color matrix is not a supported 3x3 or 4-channel profile"));
  }
  auto profile = camera_profile_from_matrix(std::move(profile_id), primary->second, std::move(make), std::move(model));
  if (!profile) return std::unexpected(RapidError::preview("RAW color matrix is singular or out of bounds"));
  const auto primary_code = static_cast<std::uint16_t>(primary->first);
  profile->primary_temperature_kelvin = illuminant_temperature_kelvin(primary_code);
  for (const auto& [illuminant, values] : matrices) {
    if (illuminant == primary->first || values.size() != 9) continue;
    auto alternate = camera_profile_from_matrix("camera/alternate", values, std::nullopt, std::nullopt);
    if (!alternate) continue;
    profile->alternate_matrix = alternate->matrix;
    profile->alternate_temperature_kelvin = illuminant_temperature_kelvin(static_cast<std::uint16_t>(illuminant));
    break;
  }
  if (!camera_profile_is_valid(*profile)) {
    return std::unexpected(RapidError::preview("RAW dual-illuminant profile is invalid"));
  }
  return std::move(*profile);
}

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

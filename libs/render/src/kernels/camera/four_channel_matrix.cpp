/*
 * Turns a four-channel camera matrix into a 3x4 matrix that takes the four channels back to linear
 * sRGB, by least squares. The input's four rows are moved to sRGB, normalised, and inverted
 * through their 3x3 normal matrix. Ill-conditioned or extreme results come back as nullopt.
 */
#include "ambrisa/render/four_channel_matrix.hpp"

#include <cmath>

namespace ambrisa::render {

std::optional<std::array<float, 9>> invert_matrix3_bounded(const std::array<float, 9>& m) {
  const float det = m[0] * (m[4] * m[8] - m[5] * m[7]) - m[1] * (m[3] * m[8] - m[5] * m[6]) +
                    m[2] * (m[3] * m[7] - m[4] * m[6]);
  // A NaN determinant would pass the size comparison, hence the separate finite test.
  if (!std::isfinite(det) || std::abs(det) <= 1e-4f) return std::nullopt;
  const std::array<float, 9> inverse = {
      (m[4] * m[8] - m[5] * m[7]) / det, (m[2] * m[7] - m[1] * m[8]) / det, (m[1] * m[5] - m[2] * m[4]) / det,
      (m[5] * m[6] - m[3] * m[8]) / det, (m[0] * m[8] - m[2] * m[6]) / det, (m[2] * m[3] - m[0] * m[5]) / det,
      (m[3] * m[7] - m[4] * m[6]) / det, (m[1] * m[6] - m[0] * m[7]) / det, (m[0] * m[4] - m[1] * m[3]) / det,
  };
  for (float v : inverse) {
    if (!std::isfinite(v) || std::abs(v) > 32.0f) return std::nullopt;
  }
  return inverse;
}

std::optional<std::array<float, 12>> four_channel_pseudo_inverse(const std::array<float, 12>& rows) {
  float n[4][3];
  for (int k = 0; k < 4; ++k) {
    const float x0 = rows[k * 3], x1 = rows[k * 3 + 1], x2 = rows[k * 3 + 2];
    // Row vector times the sRGB-to-XYZ matrix, so the row now accepts linear sRGB instead of XYZ.
    const float t[3] = {0.4124564f * x0 + 0.2126729f * x1 + 0.0193339f * x2,
                        0.3575761f * x0 + 0.7151522f * x1 + 0.119192f * x2,
                        0.1804375f * x0 + 0.072175f * x1 + 0.9503041f * x2};
    const float s = t[0] + t[1] + t[2];
    if (!std::isfinite(s) || std::abs(s) < 1e-6f) return std::nullopt;
    // Each row now sums to 1, so white (1, 1, 1) reads 1 in the four channels; (1, 2, 1) becomes
    // (0.25, 0.5, 0.25).
    for (int j = 0; j < 3; ++j) n[k][j] = t[j] / s;
  }
  std::array<float, 9> g{};
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j)
      for (int k = 0; k < 4; ++k) g[i * 3 + j] += n[k][i] * n[k][j];
  const auto h = invert_matrix3_bounded(g);
  if (!h) return std::nullopt;
  std::array<float, 12> p{};
  for (int r = 0; r < 3; ++r) {
    for (int k = 0; k < 4; ++k) {
      float v = 0;
      // Inverse of the normal matrix times the transposed rows, stored as three rows of four.
      for (int j = 0; j < 3; ++j) v += (*h)[r * 3 + j] * n[k][j];
      if (!std::isfinite(v) || std::abs(v) > 32.0f) return std::nullopt;
      p[r * 4 + k] = v;
    }
  }
  return p;
}

}  // namespace ambrisa::render

/*
 * Applies a colour calibration to RGBA float pixels in place: white adaptation between two colour
 * temperatures, a channel mix, saturation, greying, gamut compression and exposure, in that order.
 * color_calibration_valid guards both the matrix builder and the pixel loop, so bad settings yield
 * no matrix and leave the pixels alone. The adaptation is folded into one 3x3 matrix before the
 * loop, and the remaining steps run per pixel.
 */
#include "ambrisa/render/color_calibration.hpp"

#include <algorithm>
#include <cmath>

#include "kernels/color_math.hpp"

namespace ambrisa::render {
namespace {

constexpr Matrix3 kIdentity{{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}};
constexpr Matrix3 kBradford{{{0.8951f, 0.2664f, -0.1614f}, {-0.7502f, 1.7135f, 0.0367f}, {0.0389f, -0.0685f, 1.0296f}}};
constexpr Matrix3 kCat16{{{0.401288f, 0.650173f, -0.051461f},
                          {-0.250268f, 1.204414f, 0.045854f},
                          {-0.002079f, 0.048952f, 0.953127f}}};
// This matrix and the next are inverses of each other up to rounding, as are the Rec. 2020 pair
// below. Changing one alone would tint the adapted result.
constexpr Matrix3 kSrgbToXyz{{{0.4124564f, 0.3575761f, 0.1804375f},
                              {0.2126729f, 0.7151522f, 0.0721750f},
                              {0.0193339f, 0.1191920f, 0.9503041f}}};
constexpr Matrix3 kXyzToSrgb{{{3.2404542f, -1.5371385f, -0.4985314f},
                              {-0.9692660f, 1.8760108f, 0.0415560f},
                              {0.0556434f, -0.2040259f, 1.0572252f}}};
constexpr Matrix3 kRec2020ToXyz{{{0.6369580f, 0.1446169f, 0.1688810f},
                                 {0.2627002f, 0.6779981f, 0.0593017f},
                                 {0.0f, 0.0280727f, 1.0609851f}}};
constexpr Matrix3 kXyzToRec2020{{{1.7166512f, -0.3556708f, -0.2533663f},
                                 {-0.6666844f, 1.6164812f, 0.0157685f},
                                 {0.0176399f, -0.0427706f, 0.9421031f}}};

Matrix3 multiply(const Matrix3& a, const Matrix3& b) {
  Matrix3 m{};
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c)
      for (int k = 0; k < 3; ++k) m[r][c] += a[r][k] * b[k][c];
  return m;
}

std::array<float, 3> transform(const Matrix3& m, const std::array<float, 3>& v) {
  return {m[0][0] * v[0] + m[0][1] * v[1] + m[0][2] * v[2], m[1][0] * v[0] + m[1][1] * v[1] + m[1][2] * v[2],
          m[2][0] * v[0] + m[2][1] * v[1] + m[2][2] * v[2]};
}

float determinant(const Matrix3& m) {
  return m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) - m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
         m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
}

// Adjugate over determinant; the identity for a near-singular matrix.
Matrix3 inverse_or_identity(const Matrix3& m) {
  const float det = determinant(m);
  if (std::abs(det) < 1e-6f) return kIdentity;
  Matrix3 inv;
  inv[0][0] = (m[1][1] * m[2][2] - m[1][2] * m[2][1]) / det;
  inv[0][1] = (m[0][2] * m[2][1] - m[0][1] * m[2][2]) / det;
  inv[0][2] = (m[0][1] * m[1][2] - m[0][2] * m[1][1]) / det;
  inv[1][0] = (m[1][2] * m[2][0] - m[1][0] * m[2][2]) / det;
  inv[1][1] = (m[0][0] * m[2][2] - m[0][2] * m[2][0]) / det;
  inv[1][2] = (m[0][2] * m[1][0] - m[0][0] * m[1][2]) / det;
  inv[2][0] = (m[1][0] * m[2][1] - m[1][1] * m[2][0]) / det;
  inv[2][1] = (m[0][1] * m[2][0] - m[0][0] * m[2][1]) / det;
  inv[2][2] = (m[0][0] * m[1][1] - m[0][1] * m[1][0]) / det;
  return inv;
}

// CIE 1931 XYZ (Y = 1) of a Planckian white, from the cubic fit of Kim et al.
std::array<float, 3> planckian_white(float kelvin) {
  // The fit covers 1667 K to 25000 K; outside that range its cubics drift, so the temperature is
  // pinned to the ends.
  const float t = std::clamp(kelvin, 1667.0f, 25000.0f);
  const float t2 = t * t, t3 = t2 * t;
  const float x = t <= 4000.0f ? -0.2661239e9f / t3 - 0.2343589e6f / t2 + 0.8776956e3f / t + 0.179910f
                               : -3.0258469e9f / t3 + 2.1070379e6f / t2 + 0.2226347e3f / t + 0.240390f;
  const float x2 = x * x, x3 = x2 * x;
  float y = t <= 2222.0f   ? -1.1063814f * x3 - 1.34811020f * x2 + 2.18555832f * x - 0.20219683f
            : t <= 4000.0f ? -0.9549476f * x3 - 1.37418593f * x2 + 2.09137015f * x - 0.16748867f
                           : 3.0817580f * x3 - 5.87338670f * x2 + 3.75112997f * x - 0.37001483f;
  y = std::max(y, 1e-6f);
  // Chromaticity to XYZ at Y = 1: x = 0.3 and y = 0.3 give (1, 1, 1.333).
  return {x / y, 1.0f, (1.0f - x - y) / y};
}

bool in(float v, float low, float high) { return std::isfinite(v) && v >= low && v <= high; }

}  // namespace

bool color_calibration_valid(const ColorCalibration& c) {
  for (const auto& row : c.channel_matrix) {
    for (float v : row) {
      if (!in(v, -8.0f, 8.0f)) return false;
    }
  }
  const float det = determinant(c.channel_matrix);
  // The determinant test refuses channel matrices that flatten colours onto a plane or line. Range
  // ends are inclusive, and NaN or infinity fails.
  return in(c.mix, 0, 1) && in(c.source_temperature_kelvin, 1667, 25000) &&
         in(c.target_temperature_kelvin, 1667, 25000) && in(c.strength, 0, 1) && std::abs(det) > 0.000001f &&
         in(c.saturation, -1, 1) && in(c.brightness_ev, -4, 4) && in(c.gray, -1, 1) && in(c.gamut_compression, 0, 1);
}

std::optional<Matrix3> color_calibration_matrix(const ColorCalibration& c) {
  if (!color_calibration_valid(c)) return std::nullopt;
  // The identity here means "nothing to adapt", unlike nullopt, which means the settings are
  // invalid.
  if (c.method == CatMethod::None || std::abs(c.source_temperature_kelvin - c.target_temperature_kelvin) < 0.01f) {
    return kIdentity;
  }
  const Matrix3& cone = c.method == CatMethod::Bradford ? kBradford : kCat16;
  const auto source = transform(cone, planckian_white(c.source_temperature_kelvin));
  const auto target = transform(cone, planckian_white(c.target_temperature_kelvin));
  Matrix3 gains{};
  // Per-cone gains that carry the source white onto the target white; the floor prevents division
  // by zero.
  for (int i = 0; i < 3; ++i) gains[i][i] = target[i] / std::max(source[i], 1e-6f);
  // Matrices act from right to left: into cone space, scale, and back. The return below wraps this
  // in the working space's conversions to and from XYZ.
  const Matrix3 adaptation = multiply(inverse_or_identity(cone), multiply(gains, cone));
  const bool srgb = c.working_space == CalibrationWorkingSpace::Srgb;
  return multiply(srgb ? kXyzToSrgb : kXyzToRec2020, multiply(adaptation, srgb ? kSrgbToXyz : kRec2020ToXyz));
}

void apply_color_calibration_cpu(std::span<float> pixels, const ColorCalibration& c, const CancelToken* token) {
  if (!color_calibration_valid(c) || c.mix == 0.0f) return;
  const Matrix3 a = color_calibration_matrix(c).value_or(kIdentity);
  const float exposure = std::exp2(c.brightness_ev);
  const float w = std::clamp(c.gray, -1.0f, 1.0f);
  const std::size_t count = pixels.size() / 4;
  for (std::size_t i = 0; i < count; ++i) {
    // Cancellation is polled once per 4096 pixels and leaves the pixels already processed changed.
    if (i % 4096 == 0 && cancelled(token)) return;
    float* p = &pixels[i * 4];
    // Kept unclamped for the final mix, while the calibration itself starts from values floored at
    // zero.
    const std::array<float, 3> input{p[0], p[1], p[2]};
    const std::array<float, 3> s{std::max(p[0], 0.0f), std::max(p[1], 0.0f), std::max(p[2], 0.0f)};
    const auto adapted = transform(a, s);
    std::array<float, 3> col;
    for (int k = 0; k < 3; ++k) col[k] = s[k] * (1.0f - c.strength) + adapted[k] * c.strength;
    col = transform(c.channel_matrix, col);
    const float y = kernels::luminance(col[0], col[1], col[2]);
    // Scales the distance from luminance: -1 gives grey, 0 changes nothing, and with y = 0.5 and
    // saturation 0.5 a value of 0.7 becomes 0.8.
    for (float& v : col) v = y + (v - y) * (1.0f + c.saturation);
    if (c.monochrome) {
      col = {y, y, y};
    } else if (std::abs(c.gray) > kernels::kNoEffect) {
      // A negative gray pushes channels away from luminance: at -0.5, v becomes 1.5v - 0.5y.
      for (float& v : col) v = v * (1.0f - w) + y * w;
    }
    if (c.gamut_compression > 0.0f && std::min({col[0], col[1], col[2]}) < 0.0f) {
      const std::array<float, 3> d{col[0] - y, col[1] - y, col[2] - y};
      const float m = std::min({d[0], d[1], d[2]});
      // Pulls the three channels toward luminance by one shared factor, keeping their differences
      // in proportion. With y = 0.3 and lowest channel -0.2, m is -0.5 and f is 0.3 / 0.8 = 0.375,
      // which lifts that channel to 0.1125 at full compression. At compression 0.5, k is 0.6875
      // and it ends near -0.044, which the floor below removes.
      const float f = m < -1e-6f ? std::min(1.0f, std::max(0.0f, y / (y - m))) : 1.0f;
      const float k = 1.0f - (1.0f - f) * c.gamut_compression;
      for (int j = 0; j < 3; ++j) col[j] = y + d[j] * k;
    }
    for (int k = 0; k < 3; ++k) {
      float o = std::max(col[k] * exposure, 0.0f);
      // The floor applies to the calibrated part only, so with a partial mix a negative input can
      // still give a negative output. Alpha is not written.
      if (c.mix != 1.0f) o = o * c.mix + input[k] * (1.0f - c.mix);
      p[k] = o;
    }
  }
}

}  // namespace ambrisa::render

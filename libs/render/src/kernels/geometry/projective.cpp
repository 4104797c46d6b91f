/*
 * Warps RGBA images and masks through a quadrilateral given as corner offsets. The offsets become
 * a quad, the quad becomes a forward and an inverse 3 x 3 matrix, and the forward one tells where
 * in the source an output pixel is read. The samplers come in two kinds: clamped ones repeat the
 * border, transparent ones count outside pixels as empty. Sampler coordinates put pixel centres at
 * whole numbers, while map coordinates run from 0 to 1 across the image.
 */
#include "ambrisa/render/projective.hpp"

#include <tbb/parallel_for.h>

#include <algorithm>
#include <cmath>
#include <optional>

#include "kernels/color_math.hpp"

namespace ambrisa::render {
namespace {

double cross(Point2 a, Point2 b) { return a.x * b.y - a.y * b.x; }
Point2 minus(Point2 a, Point2 b) { return {a.x - b.x, a.y - b.y}; }

// Adjugate divided by the determinant, in row-major order. The negated test also rejects a NaN
// determinant, and the caller passes the normalised matrix so that the fixed threshold does not
// depend on the quad's scale.
std::optional<Matrix3d> invert_matrix3(const Matrix3d& m) {
  const double det = m[0] * (m[4] * m[8] - m[5] * m[7]) - m[1] * (m[3] * m[8] - m[5] * m[6]) +
                     m[2] * (m[3] * m[7] - m[4] * m[6]);
  if (!(std::abs(det) > 1e-12)) return std::nullopt;
  return Matrix3d{(m[4] * m[8] - m[5] * m[7]) / det, (m[2] * m[7] - m[1] * m[8]) / det,
                  (m[1] * m[5] - m[2] * m[4]) / det, (m[5] * m[6] - m[3] * m[8]) / det,
                  (m[0] * m[8] - m[2] * m[6]) / det, (m[2] * m[3] - m[0] * m[5]) / det,
                  (m[3] * m[7] - m[4] * m[6]) / det, (m[1] * m[6] - m[0] * m[7]) / det,
                  (m[0] * m[4] - m[1] * m[3]) / det};
}

struct Taps {
  std::int64_t x0, y0, x1, y1;
  float fx, fy;
};

// Clamps before flooring, so both taps exist: with width 4, x = 2.25 gives taps 2 and 3 with fx
// 0.25, and x = 9 gives 3 and 3 with fx 0. The callers turn away empty images first, since tap 0
// would not exist there.
Taps clamped_taps(std::uint32_t width, std::uint32_t height, float x, float y) {
  const float max_x = width > 0 ? static_cast<float>(width - 1) : 0.0f;
  const float max_y = height > 0 ? static_cast<float>(height - 1) : 0.0f;
  const float sx = std::clamp(x, 0.0f, max_x), sy = std::clamp(y, 0.0f, max_y);
  const std::int64_t x0 = static_cast<std::int64_t>(std::floor(sx)), y0 = static_cast<std::int64_t>(std::floor(sy));
  return {x0, y0, std::min<std::int64_t>(x0 + 1, static_cast<std::int64_t>(max_x)),
          std::min<std::int64_t>(y0 + 1, static_cast<std::int64_t>(max_y)), sx - static_cast<float>(x0),
          sy - static_cast<float>(y0)};
}

// Walks the output and asks the map for the source position, so no output pixel is left unset.
// Rows run in parallel; sample must write nothing but the pixel it is handed.
template <typename Sample>
std::vector<float> warp_pixels(std::uint32_t width, std::uint32_t height, std::size_t channels,
                               const ProjectiveMap& map, Sample sample) {
  std::vector<float> out(std::size_t{width} * height * channels);
  tbb::parallel_for(std::uint32_t{0}, height, [&](std::uint32_t y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      // Half-pixel shifts convert between indices and unit coordinates: with width 4 and an
      // identity map, x = 0 goes to 0.125 and comes back as 0.125 * 4 - 0.5 = 0.
      const Point2 p = map_point(map.forward, {(x + 0.5) / width, (y + 0.5) / height});
      sample(&out[(std::size_t{y} * width + x) * channels], static_cast<float>(p.x * width - 0.5),
             static_cast<float>(p.y * height - 0.5));
    }
  });
  return out;
}

}  // namespace

ProjectiveQuad quad_from_offsets(const CornerOffsets& o) {
  return {Point2{0.0 + o[0], 0.0 + o[1]}, Point2{1.0 + o[2], 0.0 + o[3]}, Point2{1.0 + o[4], 1.0 + o[5]},
          Point2{0.0 + o[6], 1.0 + o[7]}};
}

// Needs w to be nonzero at p; for points in the unit square the horizon test in
// projective_map_from_corners ensures a positive w in the forward map.
Point2 map_point(const Matrix3d& m, Point2 p) {
  const double w = m[6] * p.x + m[7] * p.y + m[8];
  return {(m[0] * p.x + m[1] * p.y + m[2]) / w, (m[3] * p.x + m[4] * p.y + m[5]) / w};
}

// Solves the map in coordinates moved to the first corner and divided by the largest magnitude,
// then folds that shift and scale back into both matrices. This lets quads of different magnitude
// face the same thresholds. The quad must be strictly convex with the winding of
// quad_from_offsets.
std::expected<ProjectiveMap, std::string> projective_map_from_corners(const ProjectiveQuad& c) {
  double scale = 0;
  for (const Point2& p : c) {
    if (!std::isfinite(p.x) || !std::isfinite(p.y)) return std::unexpected("projective corners must be finite");
    scale = std::max({scale, std::abs(p.x), std::abs(p.y)});
  }
  if (scale == 0) return std::unexpected("projective corners are degenerate");
  std::array<Point2, 4> q;
  for (int i = 0; i < 4; ++i) {
    q[i] = {(c[i].x - c[0].x) / scale, (c[i].y - c[0].y) / scale};
    if (!std::isfinite(q[i].x) || !std::isfinite(q[i].y)) {
      return std::unexpected("projective coordinate range is unsupported");
    }
  }
  const Point2 e[4] = {minus(q[1], q[0]), minus(q[2], q[1]), minus(q[3], q[2]), minus(q[0], q[3])};
  for (int i = 0; i < 4; ++i) {
    // Four positive turns mean a strictly convex quad in this winding; the unit square gives 1 at
    // each corner. A mirrored or self-crossing quad, or three corners on a line, fails.
    if (!(cross(e[i], e[(i + 1) % 4]) > 1e-12)) {
      return std::unexpected("projective corners must form a non-degenerate convex quadrilateral");
    }
  }
  const double dx1 = q[1].x - q[2].x, dy1 = q[1].y - q[2].y, dx2 = q[3].x - q[2].x, dy2 = q[3].y - q[2].y;
  const double det = dx1 * dy2 - dx2 * dy1;
  if (std::abs(det) < 1e-12) return std::unexpected("projective corner system is singular");
  // Both sums are zero for a parallelogram, which makes g and h zero and the map affine. For
  // corners (0,0), (2,0), (1,1), (0,1) the scale is 2, sx = -0.5, sy = 0 and det = -0.25, so g = 0
  // and h = 1.
  const double sx = q[0].x - q[1].x + q[2].x - q[3].x, sy = q[0].y - q[1].y + q[2].y - q[3].y;
  const double g = (sx * dy2 - dx2 * sy) / det, h = (dx1 * sy - sx * dy1) / det;
  // These are the map's divisors at three unit-square corners; the fourth is 1. The divisor is
  // linear, so positive corners keep it positive throughout the square.
  for (double denominator : {1 + g, 1 + g + h, 1 + h}) {
    if (!std::isfinite(denominator) || !(denominator > 1e-9)) {
      return std::unexpected("projective horizon intersects the output image");
    }
  }
  const Matrix3d m = {q[1].x - q[0].x + g * q[1].x, q[3].x - q[0].x + h * q[3].x, q[0].x,
                      q[1].y - q[0].y + g * q[1].y, q[3].y - q[0].y + h * q[3].y, q[0].y,
                      g,                            h,                            1};
  const auto n = invert_matrix3(m);
  if (!n) return std::unexpected("projective map is singular");
  const double s = scale, cx = c[0].x, cy = c[0].y;
  ProjectiveMap map;
  // Forward is shift times scale times m; the inverse below multiplies by the opposite scale and
  // shift on the right.
  map.forward = {s * m[0] + cx * g, s * m[1] + cx * h, s * m[2] + cx, s * m[3] + cy * g, s * m[4] + cy * h,
                 s * m[5] + cy,     g,                 h,             1};
  for (int r = 0; r < 3; ++r) {
    const double n0 = (*n)[r * 3] / s, n1 = (*n)[r * 3 + 1] / s;
    map.inverse[r * 3] = n0;
    map.inverse[r * 3 + 1] = n1;
    map.inverse[r * 3 + 2] = (*n)[r * 3 + 2] - n0 * cx - n1 * cy;
  }
  for (double v : map.forward) {
    if (!std::isfinite(v)) return std::unexpected("projective matrix range is unsupported");
  }
  for (double v : map.inverse) {
    if (!std::isfinite(v)) return std::unexpected("projective matrix range is unsupported");
  }
  return map;
}

std::array<float, 4> sample_rgba_bilinear_clamped(const RgbaImage& image, float x, float y) {
  if (image.width == 0 || image.height == 0) return {0, 0, 0, 0};
  const Taps t = clamped_taps(image.width, image.height, x, y);
  auto p = [&](std::int64_t px, std::int64_t py) { return &image.pixels[(py * image.width + px) * 4]; };
  std::array<float, 4> out;
  for (int c = 0; c < 4; ++c) {
    out[c] = (1 - t.fy) * ((1 - t.fx) * p(t.x0, t.y0)[c] + t.fx * p(t.x1, t.y0)[c]) +
             t.fy * ((1 - t.fx) * p(t.x0, t.y1)[c] + t.fx * p(t.x1, t.y1)[c]);
  }
  return out;
}

float sample_mask_bilinear_clamped(const FloatMask& mask, float x, float y) {
  if (mask.width == 0 || mask.height == 0) return 0.0f;
  const Taps t = clamped_taps(mask.width, mask.height, x, y);
  auto v = [&](std::int64_t px, std::int64_t py) { return mask.values[py * mask.width + px]; };
  return (1 - t.fy) * ((1 - t.fx) * v(t.x0, t.y0) + t.fx * v(t.x1, t.y0)) +
         t.fy * ((1 - t.fx) * v(t.x0, t.y1) + t.fx * v(t.x1, t.y1));
}

// Weights colour by alpha so that hidden colour in transparent pixels does not bleed in, then
// divides it out again. Halfway between red with alpha 1 and blue with alpha 0 the result is pure
// red with alpha 0.5.
std::array<float, 4> sample_rgba_bilinear_transparent(const RgbaImage& image, float x, float y) {
  const float fx0 = std::floor(x), fy0 = std::floor(y);
  const float fx = x - fx0, fy = y - fy0;
  const std::int64_t x0 = static_cast<std::int64_t>(fx0), y0 = static_cast<std::int64_t>(fy0);
  const float weights[4] = {(1 - fx) * (1 - fy), fx * (1 - fy), (1 - fx) * fy, fx * fy};
  const std::int64_t xs[4] = {x0, x0 + 1, x0, x0 + 1}, ys[4] = {y0, y0, y0 + 1, y0 + 1};
  float premultiplied[3] = {0, 0, 0}, alpha = 0;
  for (int i = 0; i < 4; ++i) {
    if (xs[i] < 0 || ys[i] < 0 || xs[i] >= image.width || ys[i] >= image.height) continue;
    const float* p = &image.pixels[(ys[i] * image.width + xs[i]) * 4];
    for (int c = 0; c < 3; ++c) premultiplied[c] += weights[i] * p[c] * p[3];
    alpha += weights[i] * p[3];
  }
  // Dividing by an alpha near zero would blow up the colour, so such a point becomes transparent
  // black.
  if (alpha <= kernels::kNoEffect) return {0, 0, 0, 0};
  return {premultiplied[0] / alpha, premultiplied[1] / alpha, premultiplied[2] / alpha, alpha};
}

// Outside taps count as 0, so the mask fades across its border: x = -0.5 reads half of the first
// column's value.
float sample_mask_bilinear_transparent(const FloatMask& mask, float x, float y) {
  const float fx0 = std::floor(x), fy0 = std::floor(y);
  const float fx = x - fx0, fy = y - fy0;
  const std::int64_t x0 = static_cast<std::int64_t>(fx0), y0 = static_cast<std::int64_t>(fy0);
  auto v = [&](std::int64_t px, std::int64_t py) {
    return px < 0 || py < 0 || px >= mask.width || py >= mask.height ? 0.0f : mask.values[py * mask.width + px];
  };
  return (1 - fy) * ((1 - fx) * v(x0, y0) + fx * v(x0 + 1, y0)) + fy * ((1 - fx) * v(x0, y0 + 1) + fx * v(x0 + 1, y0 + 1));
}

// A quad the map builder rejects comes back as a preview error carrying its text, before any pixel
// is computed.
std::expected<RgbaImage, RapidError> warp_rgba_projective(const RgbaImage& image, const CornerOffsets& offsets,
                                                          EdgeMode edges) {
  auto map = projective_map_from_corners(quad_from_offsets(offsets));
  if (!map) return std::unexpected(RapidError::preview(map.error()));
  RgbaImage out{image.width, image.height, {}};
  out.pixels = warp_pixels(image.width, image.height, 4, *map, [&](float* pixel, float x, float y) {
    const auto s = edges == EdgeMode::Transparent ? sample_rgba_bilinear_transparent(image, x, y)
                                                  : sample_rgba_bilinear_clamped(image, x, y);
    std::copy(s.begin(), s.end(), pixel);
  });
  return out;
}

std::expected<FloatMask, RapidError> warp_mask_projective(const FloatMask& mask, const CornerOffsets& offsets,
                                                          EdgeMode edges) {
  auto map = projective_map_from_corners(quad_from_offsets(offsets));
  if (!map) return std::unexpected(RapidError::preview(map.error()));
  FloatMask out{mask.width, mask.height, {}};
  out.values = warp_pixels(mask.width, mask.height, 1, *map, [&](float* value, float x, float y) {
    const float s = edges == EdgeMode::Transparent ? sample_mask_bilinear_transparent(mask, x, y)
                                                   : sample_mask_bilinear_clamped(mask, x, y);
    *value = static_cast<float>(std::clamp(static_cast<double>(s), 0.0, 1.0));
  });
  return out;
}

}  // namespace ambrisa::render

/*
 * Resamples RGBA images and masks through bilinear quads, rotation, radial distortion and affine
 * transforms, next to mask resizing, byte conversion, flat-field division and a check for affine
 * transforms. The warps go backwards: for an output pixel they compute a source position and
 * sample there. All but the affine mask transform run rows in parallel through for_rows and use
 * the shared bilinear samplers. Mask warps clamp their samples to 0..1, while image values may
 * leave that range.
 */
#include "ambrisa/render/resampling_warps.hpp"

#include "kernels/resample/separable_resampler.hpp"

#include <tbb/parallel_for.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace ambrisa::render {
namespace {

// per_pixel is called from several threads at once, so it may write just the output of its own x
// and y.
template <typename PerPixel>
void for_rows(std::uint32_t width, std::uint32_t height, PerPixel per_pixel) {
  tbb::parallel_for(std::uint32_t{0}, height, [&](std::uint32_t y) {
    for (std::uint32_t x = 0; x < width; ++x) per_pixel(x, y);
  });
}

RgbaImage blank_like(const RgbaImage& image) {
  return {image.width, image.height, std::vector<float>(image.pixels.size())};
}

void put(RgbaImage& out, std::uint32_t x, std::uint32_t y, const std::array<float, 4>& p) {
  std::copy(p.begin(), p.end(), out.pixels.begin() + (std::size_t{y} * out.width + x) * 4);
}

// c holds x, y pairs in the order top-left, top-right, bottom-right, bottom-left. Blends along the
// top and bottom edges by u, then between them by v, so u = v = 0.5 gives the mean of the corners.
// There is no perspective division, unlike a projective map.
std::array<float, 2> quad_position(const std::array<float, 8>& c, float u, float v) {
  return {(c[4] * u + c[6] * (1 - u)) * v + (c[2] * u + c[0] * (1 - u)) * (1 - v),
          (c[5] * u + c[7] * (1 - u)) * v + (c[3] * u + c[1] * (1 - u)) * (1 - v)};
}

std::array<float, 8> corners_of(const CornerOffsets& o) {
  return {o[0], o[1], 1 + o[2], o[3], 1 + o[4], 1 + o[5], o[6], 1 + o[7]};
}

struct Rotation {
  float s, c, cx, cy;
  // Applies the inverse rotation about the image centre. In a 4 x 4 image at 90 degrees, output
  // (3, 0) has dx = 1.5 and dy = -1.5 and reads source (0, 0), so the content turns clockwise.
  std::array<float, 2> source(std::uint32_t x, std::uint32_t y) const {
    const float dx = static_cast<float>(x) + 0.5f - cx, dy = static_cast<float>(y) + 0.5f - cy;
    return {dx * c + dy * s + cx - 0.5f, dy * c - dx * s + cy - 0.5f};
  }
};

Rotation rotation(float degrees, std::uint32_t width, std::uint32_t height) {
  const float r = degrees * 0.017453292f;
  return {std::sin(r), std::cos(r), static_cast<float>(width) * 0.5f, static_cast<float>(height) * 0.5f};
}

}  // namespace

RgbaImage warp_rgba_bilinear_quad(const RgbaImage& image, const CornerOffsets& offsets) {
  // Offsets this small return the image as it is, which spares it the blur of another resampling.
  if (std::all_of(offsets.begin(), offsets.end(), [](float o) { return std::abs(o) < 1e-4f; })) return image;
  const auto corners = corners_of(offsets);
  RgbaImage out = blank_like(image);
  const float w = static_cast<float>(std::max<std::uint32_t>(image.width, 1));
  const float h = static_cast<float>(std::max<std::uint32_t>(image.height, 1));
  for_rows(image.width, image.height, [&](std::uint32_t x, std::uint32_t y) {
    const auto p = quad_position(corners, (static_cast<float>(x) + 0.5f) / w, (static_cast<float>(y) + 0.5f) / h);
    put(out, x, y,
        sample_rgba_bilinear_clamped(image, p[0] * static_cast<float>(image.width) - 0.5f,
                                     p[1] * static_cast<float>(image.height) - 0.5f));
  });
  return out;
}

// Takes absolute corners instead of offsets: the identity is 0, 0, 1, 0, 1, 1, 0, 1.
FloatMask warp_mask_bilinear_quad(const FloatMask& mask, const std::array<float, 8>& corners) {
  FloatMask out{mask.width, mask.height, std::vector<float>(mask.values.size())};
  const float w = static_cast<float>(std::max<std::uint32_t>(mask.width, 1));
  const float h = static_cast<float>(std::max<std::uint32_t>(mask.height, 1));
  for_rows(mask.width, mask.height, [&](std::uint32_t x, std::uint32_t y) {
    const auto p = quad_position(corners, (static_cast<float>(x) + 0.5f) / w, (static_cast<float>(y) + 0.5f) / h);
    out.values[std::size_t{y} * mask.width + x] = std::clamp(
        sample_mask_bilinear_clamped(mask, p[0] * static_cast<float>(mask.width) - 0.5f,
                                     p[1] * static_cast<float>(mask.height) - 0.5f),
        0.0f, 1.0f);
  });
  return out;
}

// The canvas keeps its size, so corners turned beyond it are cut off and uncovered areas become
// transparent.
RgbaImage rotate_rgba_degrees(const RgbaImage& image, float degrees) {
  if (std::abs(degrees) < 1e-4f) return image;
  const Rotation rot = rotation(degrees, image.width, image.height);
  RgbaImage out = blank_like(image);
  for_rows(image.width, image.height, [&](std::uint32_t x, std::uint32_t y) {
    const auto s = rot.source(x, y);
    put(out, x, y, sample_rgba_bilinear_transparent(image, s[0], s[1]));
  });
  return out;
}

FloatMask rotate_mask_degrees(const FloatMask& mask, float degrees) {
  const Rotation rot = rotation(degrees, mask.width, mask.height);
  FloatMask out{mask.width, mask.height, std::vector<float>(mask.values.size())};
  for_rows(mask.width, mask.height, [&](std::uint32_t x, std::uint32_t y) {
    const auto s = rot.source(x, y);
    out.values[std::size_t{y} * mask.width + x] = std::clamp(sample_mask_bilinear_transparent(mask, s[0], s[1]), 0.0f, 1.0f);
  });
  return out;
}

// Both axes run from -1 to 1 whatever the aspect ratio, so the squared radius approaches 2 in the
// corners. With k = 0.1 the right edge's middle has f = 1.1 and reads beyond the border, where the
// last column repeats; a positive k thus shrinks the content.
RgbaImage radial_distortion_warp(const RgbaImage& image, float k) {
  RgbaImage out = blank_like(image);
  const float w = static_cast<float>(image.width), h = static_cast<float>(image.height);
  for_rows(image.width, image.height, [&](std::uint32_t x, std::uint32_t y) {
    const float tx = 2.0f * ((static_cast<float>(x) + 0.5f) / w) - 1.0f;
    const float ty = 2.0f * ((static_cast<float>(y) + 0.5f) / h) - 1.0f;
    const float f = 1.0f + k * (tx * tx + ty * ty);
    const float sx = std::max((f * tx + 1.0f) * 0.5f * w - 0.5f, 0.0f);
    const float sy = std::max((f * ty + 1.0f) * 0.5f * h - 0.5f, 0.0f);
    put(out, x, y, sample_rgba_bilinear_clamped(image, sx, sy));
  });
  return out;
}

// The transform leads from source to output and is inverted here. It applies to pixel indices
// directly, without the half-pixel shift of the other warps. One non-finite source position fails
// the whole call.
std::expected<FloatMask, RapidError> transform_mask_affine(FloatMask mask, const MaskAffine& t) {
  const RapidError invalid{RapidErrorKind::InvalidMask, {}};
  for (double v : {t.a, t.b, t.tx, t.c, t.d, t.ty}) {
    if (!std::isfinite(v)) return std::unexpected(invalid);
  }
  const double det = t.a * t.d - t.b * t.c;
  if (!(std::abs(det) >= std::numeric_limits<double>::epsilon())) return std::unexpected(invalid);
  if (t.a == 1 && t.b == 0 && t.tx == 0 && t.c == 0 && t.d == 1 && t.ty == 0) return mask;
  // Has to come before the clamping bounds, which would be -1 for an empty mask.
  if (mask.width == 0 || mask.height == 0) return mask;
  FloatMask out{mask.width, mask.height, std::vector<float>(mask.values.size())};
  const double max_x = mask.width - 1.0, max_y = mask.height - 1.0;
  for (std::uint32_t y = 0; y < mask.height; ++y) {
    for (std::uint32_t x = 0; x < mask.width; ++x) {
      const double dx = x - t.tx, dy = y - t.ty;
      // Cramer's rule for the inverse: with a = 2, d = 1 and the rest 0, output x = 6 gives (1 * 6
      // - 0) / 2 = 3.
      double sx = (t.d * dx - t.b * dy) / det, sy = (t.a * dy - t.c * dx) / det;
      if (!std::isfinite(sx) || !std::isfinite(sy)) return std::unexpected(invalid);
      sx = std::clamp(sx, 0.0, max_x), sy = std::clamp(sy, 0.0, max_y);
      const std::size_t x0 = static_cast<std::size_t>(std::floor(sx)), y0 = static_cast<std::size_t>(std::floor(sy));
      const std::size_t x1 = std::min<std::size_t>(x0 + 1, mask.width - 1), y1 = std::min<std::size_t>(y0 + 1, mask.height - 1);
      auto v = [&](std::size_t px, std::size_t py) { return static_cast<double>(mask.values[py * mask.width + px]); };
      const double top = v(x0, y0) + (v(x1, y0) - v(x0, y0)) * (sx - x0);
      const double bottom = v(x0, y1) + (v(x1, y1) - v(x0, y1)) * (sx - x0);
      out.values[std::size_t{y} * mask.width + x] = static_cast<float>(std::clamp(top + (bottom - top) * (sy - y0), 0.0, 1.0));
    }
  }
  return out;
}

FloatMask resize_mask_triangle(const FloatMask& mask, std::uint32_t width, std::uint32_t height) {
  if (mask.width == width && mask.height == height) return mask;
  // Empty sizes or storage that does not match the dimensions give an all-zero mask instead of
  // reaching the resampler.
  if (mask.width == 0 || mask.height == 0 || width == 0 || height == 0 ||
      mask.values.size() != std::size_t{mask.width} * mask.height) {
    return FloatMask{width, height, std::vector<float>(std::size_t{width} * height, 0.0f)};
  }
  return FloatMask{width, height,
                   kernels::resample_channels(mask.values, mask.width, mask.height, 1, width, height,
                                              kernels::ResampleFilter::Triangle)};
}

FloatMask mask_from_luma8(std::uint32_t width, std::uint32_t height, std::span<const std::uint8_t> bytes) {
  FloatMask mask{width, height, std::vector<float>(bytes.size())};
  for (std::size_t i = 0; i < bytes.size(); ++i) mask.values[i] = static_cast<float>(bytes[i]) / 255.0f;
  return mask;
}

RgbaImage apply_flat_field_gain(const RgbaImage& image, const RgbaImage& flat, std::array<float, 3> gains) {
  RgbaImage out = blank_like(image);
  // Pixels are matched by index, not position, so both images need the same width to line up.
  // Pixels past the end of flat use 1 and get just the gain.
  const std::size_t count = std::min(image.pixels.size(), flat.pixels.size()) / 4;
  for (std::size_t i = 0; i < image.pixels.size() / 4; ++i) {
    for (int c = 0; c < 3; ++c) {
      float f = i < count ? flat.pixels[i * 4 + c] : 1.0f;
      // std::max would return a NaN first argument unchanged, hence the replacement beforehand.
      // The floor limits the division to a factor of 10000.
      if (std::isnan(f)) f = 1e-4f;
      out.pixels[i * 4 + c] = gains[c] * image.pixels[i * 4 + c] / std::max(f, 1e-4f);
    }
    out.pixels[i * 4 + 3] = image.pixels[i * 4 + 3];
  }
  return out;
}

std::expected<void, std::string> validate_affine_transform(const AffineTransform& t) {
  for (double v : {t.a, t.b, t.c, t.d, t.e, t.f}) {
    if (!std::isfinite(v)) return std::unexpected("invalid or non-finite transform");
  }
  // c and f do not enter the determinant; a, b, d and e form the 2 x 2 part that has to be
  // invertible.
  const double det = t.a * t.e - t.b * t.d;
  // Members near the top of the double range overflow the determinant: such a
  // transform cannot be inverted finitely either.
  if (!std::isfinite(det)) return std::unexpected("invalid or non-finite transform");
  if (std::abs(det) < std::numeric_limits<double>::epsilon()) return std::unexpected("transform is not invertible");
  return {};
}

}  // namespace ambrisa::render

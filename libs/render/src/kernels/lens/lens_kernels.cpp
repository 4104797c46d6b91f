/*
 * Corrects lens faults in RGBA images: geometric distortion, colour shifts between channels and
 * coloured fringes at edges. The geometric and colour-shift models here reduce to a function that
 * tells where a corrected pixel reads its red, green and blue, and remap does the sampling.
 * Defringing keeps pixels in place and pulls fringe colours towards grey. The CpuLensCorrector
 * methods replace the caller's image with the results of these functions.
 */
#include "ambrisa/render/lens_kernels.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include "ambrisa/render/source_steps.hpp"
#include "kernels/color_math.hpp"

namespace ambrisa::render {

namespace {

constexpr float no_effect = 1.1920929e-7f;  // 2^-23
constexpr std::uint32_t check_rows = 64;

// Pixel units of one normalised radius step: half the shorter side.
double radius_unit(const RgbaImage& image) { return std::max(std::min(image.width, image.height), 1u) / 2.0; }

// One channel of the image sampled bilinearly at pixel position (x, y)
// (pixel centres at whole numbers), edges clamped.
float sample_channel(const RgbaImage& image, double x, double y, int channel) {
  // Once clamped, the coordinates are non-negative, so the truncating casts act as floor. The
  // image must not be empty; remap returns before sampling in that case.
  x = std::clamp(x, 0.0, image.width - 1.0), y = std::clamp(y, 0.0, image.height - 1.0);
  const auto x0 = static_cast<std::uint32_t>(x), y0 = static_cast<std::uint32_t>(y);
  const std::uint32_t x1 = std::min(x0 + 1, image.width - 1), y1 = std::min(y0 + 1, image.height - 1);
  auto v = [&](std::uint32_t px, std::uint32_t py) {
    return double(image.pixels[(std::size_t{py} * image.width + px) * 4 + channel]);
  };
  const double fx = x - x0, fy = y - y0;
  const double top = v(x0, y0) + (v(x1, y0) - v(x0, y0)) * fx;
  const double bottom = v(x0, y1) + (v(x1, y1) - v(x0, y1)) * fx;
  return static_cast<float>(top + (bottom - top) * fy);
}

struct Position {
  double x, y;
};

// Every corrected pixel takes, channel by channel, the source at the
// position `distorted` gives for its normalised position (u, v) around the
// centre (cx, cy, in pixels); alpha follows green.
template <class Distort>
RgbaImage remap(const RgbaImage& image, double cx, double cy, Distort distorted) {
  if (image.width == 0 || image.height == 0) return image;
  const double unit = radius_unit(image);
  RgbaImage out{image.width, image.height, std::vector<float>(image.pixels.size())};
  for (std::uint32_t y = 0; y < image.height; ++y) {
    for (std::uint32_t x = 0; x < image.width; ++x) {
      // Positions are measured in half the shorter side: in a 6000 x 4000 image the unit is 2000,
      // so the bottom-right corner lies near (1.5, 1).
      const double u = (x + 0.5 - cx) / unit, v = (y + 0.5 - cy) / unit;
      const std::array<Position, 3> at = distorted(u, v);
      float* px = &out.pixels[(std::size_t{y} * image.width + x) * 4];
      for (int c = 0; c < 3; ++c) {
        px[c] = sample_channel(image, cx + at[c].x * unit - 0.5, cy + at[c].y * unit - 0.5, c);
      }
      px[3] = sample_channel(image, cx + at[1].x * unit - 0.5, cy + at[1].y * unit - 0.5, 3);
    }
  }
  return out;
}

// A radial scale of the position, one factor per colour channel.
template <class Factors>
RgbaImage radial_remap(const RgbaImage& image, Factors factors) {
  // A factor above 1 reads further from the centre, which draws the content inwards; 1 leaves the
  // channel in place.
  return remap(image, image.width / 2.0, image.height / 2.0, [&](double u, double v) {
    const std::array<double, 3> f = factors(std::sqrt(u * u + v * v));
    return std::array<Position, 3>{Position{u * f[0], v * f[0]}, Position{u * f[1], v * f[1]},
                                   Position{u * f[2], v * f[2]}};
  });
}

bool all_finite(const std::vector<float>& values) {
  return std::all_of(values.begin(), values.end(), [](float v) { return std::isfinite(v); });
}

// Circular distance of two hues in degrees.
float hue_distance(float a, float b) {
  float d = std::fmod(std::abs(a - b), 360.0f);
  return d > 180 ? 360 - d : d;
}

}  // namespace

RgbaImage apply_lens_profile(const RgbaImage& image, const editing::ZevirLensProfile& profile) {
  // The single distortion value is applied first, so the coefficient model below works on its
  // result.
  RgbaImage out = std::abs(profile.distortion) > no_effect ? apply_lens_distortion(image, profile.distortion) : image;
  if (!profile.coefficients || out.width == 0 || out.height == 0) return out;
  const auto& k = profile.coefficients->radial;
  const auto& p = profile.coefficients->tangential;
  const auto& centre = profile.coefficients->center;
  if (std::all_of(k.begin(), k.end(), [](float v) { return v == 0; }) && p[0] == 0 && p[1] == 0) return out;
  // centre is an offset relative to half the size: 0.1 on a width of 4000 gives 2000 * 1.1 = 2200.
  const double cx = out.width / 2.0 * (1 + double(centre[0])), cy = out.height / 2.0 * (1 + double(centre[1]));
  return remap(out, cx, cy, [&](double u, double v) {
    const double r2 = u * u + v * v;
    // Even powers of the radius scale the position, and the tangential terms below add a shift
    // that also depends on direction. With k[0] = 0.1 and the rest 0, the factor at r2 = 1 is 1.1.
    const double radial = 1 + k[0] * r2 + k[1] * r2 * r2 + k[2] * r2 * r2 * r2;
    const Position at{u * radial + 2 * p[0] * u * v + p[1] * (r2 + 2 * u * u),
                      v * radial + p[0] * (r2 + 2 * v * v) + 2 * p[1] * u * v};
    return std::array<Position, 3>{at, at, at};
  });
}

// The model name and coefficient count must match; otherwise, or with a non-finite coefficient,
// the image comes back unchanged.
RgbaImage apply_lensfun_distortion(const RgbaImage& image, const editing::ZevirLensfunDistortion& term) {
  const auto& k = term.coefficients;
  if (!all_finite(k)) return image;
  auto same = [](double f) { return std::array<double, 3>{f, f, f}; };
  if (term.model == "poly3" && k.size() == 1) {
    // The constant 1 - k[0] makes the factor 1 at r = 1, so points half the shorter side from the
    // centre stay put. ptlens below shares this property, while poly5 has its factor 1 at the
    // centre.
    return radial_remap(image, [&](double r) { return same(1 - k[0] + k[0] * r * r); });
  }
  if (term.model == "poly5" && k.size() == 2) {
    return radial_remap(image, [&](double r) { return same(1 + k[0] * r * r + k[1] * r * r * r * r); });
  }
  if (term.model == "ptlens" && k.size() == 3) {
    return radial_remap(image, [&](double r) {
      return same(k[0] * r * r * r + k[1] * r * r + k[2] * r + 1 - k[0] - k[1] - k[2]);
    });
  }
  return image;
}

RgbaImage apply_lensfun_tca(const RgbaImage& image, const editing::ZevirLensfunTca& term) {
  const auto& k = term.coefficients;
  if (!all_finite(k)) return image;
  if (term.model == "linear" && k.size() == 2) {
    return radial_remap(image, [&](double) { return std::array<double, 3>{k[0], 1, k[1]}; });
  }
  if (term.model == "poly3" && k.size() == 6) {
    // vr, vb, cr, cb, br, bb
    return radial_remap(image, [&](double r) {
      // Coefficients alternate red and blue: with 1, 1, 0, 0, 0.001, 0 red gets 1.001 at r = 1 and
      // blue stays at 1.
      return std::array<double, 3>{k[4] * r * r + k[2] * r + k[0], 1, k[5] * r * r + k[3] * r + k[1]};
    });
  }
  return image;
}

RgbaImage apply_chromatic_aberration(const RgbaImage& image, float amount) {
  if (!std::isfinite(amount) || std::abs(amount) <= no_effect) return image;
  // An amount of 50 gives 0.0015: with a unit of 2000 pixels, red at r = 1 is read 3 pixels
  // further out and blue 3 pixels further in.
  const double shift = 3e-5 * std::clamp(double(amount), -100.0, 100.0);
  return radial_remap(image, [&](double) { return std::array<double, 3>{1 + shift, 1, 1 - shift}; });
}

// Reads neighbours from the unchanged input and writes to a copy, so the result does not depend on
// the scan order. Settings are clamped here instead of rejected, and non-finite ones fall back to
// 0, or to 1 for the width.
std::expected<RgbaImage, std::string> apply_defringe(const RgbaImage& image, const editing::ZevirDefringeParams& params,
                                                     const CancelToken* cancel) {
  struct Fringe {
    float amount, centre, half_width;
  };
  auto fringe = [](float amount, float centre, float width) {
    const float a = std::isfinite(amount) ? std::clamp(amount, 0.0f, 100.0f) / 100 : 0.0f;
    const float w = std::isfinite(width) ? std::clamp(width, 1.0f, 360.0f) : 1.0f;
    return Fringe{a, std::isfinite(centre) ? centre : 0.0f, w / 2};
  };
  const Fringe fringes[2] = {fringe(params.purple_amount, params.purple_hue_center, params.purple_hue_width),
                             fringe(params.green_amount, params.green_hue_center, params.green_hue_width)};
  RgbaImage out = image;
  const std::uint32_t w = image.width, h = image.height;
  if (w == 0 || h == 0) return out;
  auto luma = [&](std::int64_t x, std::int64_t y) {
    x = std::clamp<std::int64_t>(x, 0, w - 1), y = std::clamp<std::int64_t>(y, 0, h - 1);
    const float* p = &image.pixels[(std::size_t(y) * w + std::size_t(x)) * 4];
    return kernels::luminance(p[0], p[1], p[2]);
  };
  for (std::uint32_t y = 0; y < h; ++y) {
    if (y % check_rows == 0 && cancelled(cancel)) return std::unexpected("defringe cancelled");
    for (std::uint32_t x = 0; x < w; ++x) {
      float* p = &out.pixels[(std::size_t{y} * w + x) * 4];
      const float hi = std::max({p[0], p[1], p[2]}), lo = std::min({p[0], p[1], p[2]});
      // Near-grey pixels have no dependable hue and almost no colour to remove.
      if (!(hi - lo > 1e-6f)) continue;
      const float hue = kernels::hue_of(p[0], p[1], p[2]) * 360;
      // Fringes live on edges: the largest luminance step to a neighbour.
      const float centre = luma(x, y);
      const float step = std::max({std::abs(luma(x - 1, y) - centre), std::abs(luma(x + 1, y) - centre),
                                   std::abs(luma(x, y - 1) - centre), std::abs(luma(x, y + 1) - centre)});
      const float edge = kernels::smoothstep(0.02f, 0.2f, step);
      float weight = 0;
      for (const Fringe& f : fringes) {
        // Falls linearly from 1 at the centre hue to 0 at half the width: centre 300, width 60 and
        // hue 315 give 1 - 15 / 30 = 0.5.
        const float near = std::max(0.0f, 1 - hue_distance(hue, f.centre) / f.half_width);
        // Taking the maximum keeps overlapping hue ranges from adding up.
        weight = std::max(weight, f.amount * near * edge);
      }
      if (!(weight > 0)) continue;
      const float y_own = kernels::luminance(p[0], p[1], p[2]);
      // Moves the channels towards their shared luminance: 0.8 with luminance 0.5 and weight 0.4
      // becomes 0.68. A weight of 1 gives grey.
      for (int c = 0; c < 3; ++c) p[c] = kernels::finite_or_zero(p[c] + (y_own - p[c]) * weight);
    }
  }
  return out;
}

// Accepts a width of 0, which apply_defringe raises to 1.
bool validate_defringe(const editing::ZevirDefringeParams& p) {
  auto in = [](float v, float low, float high) { return std::isfinite(v) && v >= low && v <= high; };
  return in(p.purple_amount, 0, 100) && in(p.green_amount, 0, 100) && in(p.purple_hue_center, 0, 360) &&
         in(p.green_hue_center, 0, 360) && in(p.purple_hue_width, 0, 360) && in(p.green_hue_width, 0, 360);
}

std::expected<void, RapidError> CpuLensCorrector::apply_profile(RgbaImage& image,
                                                                const editing::ZevirLensProfile& profile) {
  // The order matters: the Lensfun distortion resamples the result of this step, and the
  // colour-shift correction comes last.
  image = render::apply_lens_profile(image, profile);
  if (const auto& lensfun = profile.lensfun) {
    if (lensfun->distortion) image = apply_lensfun_distortion(image, *lensfun->distortion);
    if (lensfun->tca) image = apply_lensfun_tca(image, *lensfun->tca);
  }
  return {};
}

std::expected<void, RapidError> CpuLensCorrector::apply_chromatic_aberration(RgbaImage& image, float amount) {
  // The render:: prefix is needed, because the member of the same name hides the free function.
  image = render::apply_chromatic_aberration(image, amount);
  return {};
}

std::expected<void, RapidError> CpuLensCorrector::apply_defringe(RgbaImage& image,
                                                                 const editing::ZevirDefringeParams& params,
                                                                 const CancelToken* cancel) {
  auto defringed = render::apply_defringe(image, params, cancel);
  if (!defringed) return std::unexpected(RapidError::preview(defringed.error()));
  // Reached on success alone, so a cancelled run leaves the caller's image untouched.
  image = std::move(*defringed);
  return {};
}

}  // namespace ambrisa::render

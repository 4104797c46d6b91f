/*
 * Applies an edit's geometry to masks and RGBA patches and finds the crop that hides the borders a
 * perspective warp exposes. A shared template runs crop, perspective, rotation, mirrors and
 * constrained crop in that order, and a small Ops type per image kind supplies conversions and
 * warps. For overlays, the manual perspective controls are first turned into corner offsets, then
 * the mask gets its affine transform and enters the same sequence. The crop search repeats
 * rotation and mirrors on points, so its order must stay in step with the one used on pixels.
 */
#include "ambrisa/render/overlay_geometry.hpp"

#include <algorithm>
#include <cmath>

#include "ambrisa/render/operation_validation.hpp"
#include "ambrisa/render/resampling_warps.hpp"

namespace ambrisa::render {
namespace {

using editing::ZevirPerspectiveWarp;

constexpr float kRestTolerance = 1.1920929e-7f;  // 2^-23

Raster raster_of(FloatMask mask) { return Raster{mask.width, mask.height, 1, std::move(mask.values)}; }
FloatMask mask_of(Raster raster) { return FloatMask{raster.width, raster.height, std::move(raster.values)}; }

// The unit square's corners moved by the offsets, as the bilinear quad warp takes them.
std::array<float, 8> quad_corners(const CornerOffsets& o) {
  // The order is top left, top right, bottom right, bottom left, as x, y pairs. Zero offsets give
  // the unit square itself.
  return {o[0], o[1], 1 + o[2], o[3], 1 + o[4], 1 + o[5], o[6], 1 + o[7]};
}

// A point of the warped frame carried on through the rotation about the
// centre (clockwise on screen) and the two mirrors. The rotation turns the
// frame in pixels: with a = width / height, a step dy in the unit square is
// dy / a widths across. A quarter turn swaps the sides, and in the swapped
// frame's unit square it moves points as for a square.
Point2 rotated_and_flipped(Point2 p, double radians, bool quarter_turn, double aspect, bool flip_horizontal,
                           bool flip_vertical) {
  const double a = quarter_turn ? 1.0 : aspect;
  const double dx = p.x - 0.5, dy = p.y - 0.5, s = std::sin(radians), c = std::cos(radians);
  // Y points down, so a positive angle turns clockwise: at 90 degrees the middle of the right
  // edge, (1, 0.5), goes to (0.5, 1), the middle of the bottom edge.
  Point2 q{0.5 + dx * c - dy * s / a, 0.5 + dx * s * a + dy * c};
  if (flip_horizontal) q.x = 1 - q.x;
  if (flip_vertical) q.y = 1 - q.y;
  return q;
}

// Inside (or on) a convex quadrilateral whose corners go round in one direction.
bool inside_convex(const std::array<Point2, 4>& quad, Point2 p) {
  // The point is inside when it lies on the same side of every edge. Either direction of travel is
  // accepted, which matters because a single mirror reverses it.
  int sign = 0;
  for (int i = 0; i < 4; ++i) {
    const Point2 a = quad[i], b = quad[(i + 1) % 4];
    const double cross = (b.x - a.x) * (p.y - a.y) - (b.y - a.y) * (p.x - a.x);
    // A point on an edge's line gives no side. Skipping it lets a crop that exactly touches the
    // frame count as inside, so an unwarped frame keeps its full area.
    if (std::abs(cross) < 1e-12) continue;
    const int s = cross > 0 ? 1 : -1;
    if (sign != 0 && s != sign) return false;
    sign = s;
  }
  return true;
}

bool finite_in(float v, float low, float high) { return std::isfinite(v) && v >= low && v <= high; }

// A requested constrained crop counts as activity even with every control neutral, since the crop
// must still be made.
bool at_rest(const editing::ZevirManualPerspective& p) {
  return std::abs(p.vertical) <= kRestTolerance && std::abs(p.horizontal) <= kRestTolerance &&
         std::abs(p.aspect) <= kRestTolerance && std::abs(p.x_offset) <= kRestTolerance &&
         std::abs(p.y_offset) <= kRestTolerance && std::abs(p.scale - 100) <= kRestTolerance && !p.constrain_crop;
}

bool overlay_geometry_valid(const RapidMaskOverlayGeometry& geometry, float rotation, const CornerOffsets& offsets,
                            ZevirPerspectiveWarp warp) {
  if (!std::isfinite(rotation) || std::abs(rotation) > 360) return false;
  // The comparison is false for NaN, so this also rejects offsets that are not numbers.
  if (!std::all_of(offsets.begin(), offsets.end(), [](float o) { return std::abs(o) <= 4; })) return false;
  // Both projective warps need a usable map; the constrained one would
  // otherwise fail inside the warp instead of here.
  if (warp != ZevirPerspectiveWarp::bilinear && !projective_map_from_corners(quad_from_offsets(offsets))) return false;
  if (const auto& c = geometry.crop) {
    const bool finite = std::all_of(c->begin(), c->end(), [](float v) { return std::isfinite(v); });
    // The crop is x, y, width, height as fractions of the frame. It needs a positive size and must
    // end within the frame.
    if (!finite || !finite_in((*c)[0], 0, 1) || !finite_in((*c)[1], 0, 1) || !((*c)[2] > 0) || (*c)[2] > 1 ||
        !((*c)[3] > 0) || (*c)[3] > 1 || (*c)[0] + (*c)[2] > 1 || (*c)[1] + (*c)[3] > 1) {
      return false;
    }
  }
  return true;
}

// A rectangle held inside a W x H image.
PixelRect clamped_into(PixelRect r, std::uint32_t width, std::uint32_t height) {
  r.x = std::min(r.x, width);
  r.y = std::min(r.y, height);
  r.width = std::min(r.width, width - r.x);
  r.height = std::min(r.height, height - r.y);
  return r;
}

// An empty frame counts as square, which avoids dividing by zero.
double frame_aspect(std::uint32_t width, std::uint32_t height) {
  return width == 0 || height == 0 ? 1.0 : double(width) / double(height);
}

// The caller's wording for a failed projective warp, a failed constrained warp and a failed crop
// after it.
struct GeometryTexts {
  const char* projective;
  const char* constrained;
  const char* crop;
};

// Needs the size of the image after rotation, because the region is expressed in the finished
// output.
std::expected<NormalizedRect, std::string> constrained_region(const MaskGeometry& g, std::uint32_t width,
                                                              std::uint32_t height) {
  return constrained_crop_for_perspective(g.perspective, g.rotation_degrees, g.flip_horizontal, g.flip_vertical,
                                          frame_aspect(width, height));
}

// The geometry sequence for a mask or a patch; Ops converts to and from the
// shared raster form and holds the warps of the kind.
template <typename Ops, typename Image>
std::expected<Image, std::string> apply_geometry(const std::optional<MaskGeometry>& geometry, Image image,
                                                 const GeometryTexts& texts) {
  // No geometry means the image passes through untouched.
  if (!geometry) return image;
  const MaskGeometry& g = *geometry;
  if (g.crop) {
    const NormalizedRect crop{(*g.crop)[0], (*g.crop)[1], (*g.crop)[2], (*g.crop)[3]};
    // The rectangle is computed before the image is moved into the raster, while its dimensions
    // can still be read.
    const PixelRect rect = crop_rect_outward(crop, image.width, image.height);
    image = Ops::image(crop_raster(Ops::raster(std::move(image)), rect));
  }
  // Offsets up to 0.0001 count as no movement, which is 0.4 pixels across a 4000-pixel side. This
  // spares the image a needless resampling.
  const bool moved =
      std::any_of(g.perspective.begin(), g.perspective.end(), [](float o) { return std::abs(o) > 1e-4f; });
  // The constrained warp runs even with offsets at rest, unlike the other two. Its surroundings
  // are transparent, while the plain projective warp repeats the edge.
  if (g.warp == ZevirPerspectiveWarp::constrained_projective) {
    auto warped = Ops::projective(image, g.perspective, EdgeMode::Transparent);
    if (!warped) return std::unexpected(texts.constrained);
    image = std::move(*warped);
  } else if (moved && g.warp == ZevirPerspectiveWarp::projective) {
    auto warped = Ops::projective(image, g.perspective, EdgeMode::Clamped);
    if (!warped) return std::unexpected(texts.projective);
    image = std::move(*warped);
  } else if (moved) {
    image = Ops::bilinear(image, g.perspective);
  }
  // Whole quarter turns rearrange the raster and swap its sides as needed; other angles go through
  // the rotation of the image kind.
  if (auto turns = quarter_turns_of(g.rotation_degrees)) {
    image = Ops::image(quarter_turns(Ops::raster(std::move(image)), *turns));
  } else {
    image = Ops::rotate(image, g.rotation_degrees);
  }
  if (g.flip_horizontal || g.flip_vertical) {
    image = Ops::image(flip_raster(Ops::raster(std::move(image)), g.flip_horizontal, g.flip_vertical));
  }
  // This has to come last: the region is given in the unit square of the turned and mirrored
  // image, so cutting earlier would remove the wrong part.
  if (g.warp == ZevirPerspectiveWarp::constrained_projective) {
    auto region = constrained_region(g, image.width, image.height);
    if (!region) return std::unexpected(texts.crop);
    auto rect = constrained_crop_pixel_rect(*region, image.width, image.height);
    if (!rect) return std::unexpected(texts.crop);
    const PixelRect clamped = clamped_into(*rect, image.width, image.height);
    image = Ops::image(crop_raster(Ops::raster(std::move(image)), clamped));
  }
  return image;
}

}  // namespace

// Finds the largest centred square, in unit coordinates, that lies inside the source frame after
// perspective, rotation and mirrors. Being square in those coordinates, it keeps the output's
// aspect ratio. An unwarped, unrotated frame gives the full region, start 0 and side 1. The result
// covers the finished output, not the source.
std::expected<NormalizedRect, std::string> constrained_crop_for_perspective(const CornerOffsets& offsets,
                                                                           float rotation_degrees,
                                                                           bool flip_horizontal, bool flip_vertical,
                                                                           double aspect) {
  if (!std::isfinite(rotation_degrees) || std::abs(rotation_degrees) > 360) {
    return std::unexpected("constrained crop rotation is outside the supported range");
  }
  auto map = projective_map_from_corners(quad_from_offsets(offsets));
  if (!map) return std::unexpected(map.error());
  // The source frame's corners in the finished output's unit square.
  const double radians = double(rotation_degrees) * 3.14159265358979323846 / 180.0;
  const bool quarter_turn = quarter_turns_of(rotation_degrees).has_value();
  // An unusable aspect falls back to a square frame instead of failing.
  if (!(aspect > 0) || !std::isfinite(aspect)) aspect = 1;
  std::array<Point2, 4> frame;
  const Point2 source_corners[4] = {{0, 0}, {1, 0}, {1, 1}, {0, 1}};
  for (int i = 0; i < 4; ++i) {
    // The inverse map takes a source corner to its place in the warped output.
    const Point2 p = map_point(map->inverse, source_corners[i]);
    // A corner sent to infinity leaves no closed frame to search in.
    if (!std::isfinite(p.x) || !std::isfinite(p.y)) {
      return std::unexpected("projective transform has no finite source boundary");
    }
    frame[i] = rotated_and_flipped(p, radians, quarter_turn, aspect, flip_horizontal, flip_vertical);
  }
  const auto all = [&](auto outside) { return std::all_of(frame.begin(), frame.end(), outside); };
  // A frame lying wholly beyond one side of the output gets its own message before the centre is
  // tried.
  if (all([](Point2 p) { return p.x <= 0; }) || all([](Point2 p) { return p.x >= 1; }) ||
      all([](Point2 p) { return p.y <= 0; }) || all([](Point2 p) { return p.y >= 1; })) {
    return std::unexpected("perspective leaves no crop area inside the source frame");
  }
  // The search grows a square from the centre, so the centre itself must lie inside; this also
  // makes 0 a valid lower bound.
  if (!inside_convex(frame, {0.5, 0.5})) return std::unexpected("perspective leaves no centered crop area");
  // The frame is convex, so a centred square is inside when its corners are.
  const auto fits = [&](double half) {
    for (Point2 corner : {Point2{0.5 - half, 0.5 - half}, Point2{0.5 + half, 0.5 - half},
                          Point2{0.5 + half, 0.5 + half}, Point2{0.5 - half, 0.5 + half}}) {
      if (!inside_convex(frame, corner)) return false;
    }
    return true;
  };
  // Bisection on half the side: `low` is a size that fits and `high` one that does not. In a
  // convex frame, every smaller centred square fits when a larger one does. Forty halvings narrow
  // the interval of 0.5 to about 5e-13.
  double low = 0, high = 0.5;
  if (fits(high)) {
    low = high;
  } else {
    for (int i = 0; i < 40; ++i) {
      const double mid = (low + high) / 2;
      (fits(mid) ? low : high) = mid;
    }
  }
  // Half a side of 0.0005 is a thousandth of the frame, only 4 pixels of 4000.
  if (low < 0.0005) return std::unexpected("perspective leaves no stable crop area");
  // A half side of 0.4 gives a start of 0.1 and a side of 0.8.
  const float side = static_cast<float>(2 * low), start = static_cast<float>(0.5 - low);
  return NormalizedRect{start, start, side, side};
}

std::expected<FloatMask, std::string> apply_mask_geometry(const std::optional<MaskGeometry>& geometry, FloatMask mask) {
  // Masks travel as one-channel rasters. The conversions move the values in and out, so the raster
  // steps need no extra copy for them.
  struct Ops {
    static Raster raster(FloatMask m) { return raster_of(std::move(m)); }
    static FloatMask image(Raster r) { return mask_of(std::move(r)); }
    static std::expected<FloatMask, RapidError> projective(const FloatMask& m, const CornerOffsets& o, EdgeMode e) {
      return warp_mask_projective(m, o, e);
    }
    static FloatMask bilinear(const FloatMask& m, const CornerOffsets& o) {
      // The mask warp takes absolute corner positions, whereas the RGBA one in
      // apply_patch_geometry takes the offsets directly.
      return warp_mask_bilinear_quad(m, quad_corners(o));
    }
    static FloatMask rotate(const FloatMask& m, float degrees) { return rotate_mask_degrees(m, degrees); }
  };
  return apply_geometry<Ops>(geometry, std::move(mask),
                             {"projective mask geometry was validated with the edit document",
                              "constrained projective mask geometry was validated with the edit document",
                              "constrained projective mask crop was validated with the edit document"});
}

std::expected<RgbaImage, std::string> apply_patch_geometry(const std::optional<MaskGeometry>& geometry,
                                                           RgbaImage patch) {
  struct Ops {
    // Four channels per pixel here, so colours and alpha move together through crops, turns and
    // mirrors.
    static Raster raster(RgbaImage i) { return Raster{i.width, i.height, 4, std::move(i.pixels)}; }
    static RgbaImage image(Raster r) { return RgbaImage{r.width, r.height, std::move(r.values)}; }
    static std::expected<RgbaImage, RapidError> projective(const RgbaImage& i, const CornerOffsets& o, EdgeMode e) {
      return warp_rgba_projective(i, o, e);
    }
    static RgbaImage bilinear(const RgbaImage& i, const CornerOffsets& o) { return warp_rgba_bilinear_quad(i, o); }
    static RgbaImage rotate(const RgbaImage& i, float degrees) { return rotate_rgba_degrees(i, degrees); }
  };
  return apply_geometry<Ops>(geometry, std::move(patch),
                             {"projective patch geometry was validated with the edit document",
                              "constrained patch geometry was validated with the edit document",
                              "constrained projective patch crop was validated with the edit document"});
}

// Does the cropping only. The image must already be warped, rotated and mirrored with these same
// values, since the region is computed for that finished state.
std::expected<RgbaImage, RapidError> apply_constrained_crop(RgbaImage image, const CornerOffsets& offsets,
                                                            float rotation_degrees, bool flip_horizontal,
                                                            bool flip_vertical) {
  auto crop = constrained_crop_for_perspective(offsets, rotation_degrees, flip_horizontal, flip_vertical,
                                               frame_aspect(image.width, image.height));
  if (!crop) return std::unexpected(RapidError::preview(crop.error()));
  auto rect = constrained_crop_pixel_rect(*crop, image.width, image.height);
  if (!rect) return std::unexpected(rect.error());
  const PixelRect clamped = clamped_into(*rect, image.width, image.height);
  Raster cropped = crop_raster(Raster{image.width, image.height, 4, std::move(image.pixels)}, clamped);
  return RgbaImage{cropped.width, cropped.height, std::move(cropped.values)};
}

// Gives the corner offsets and the warp to use for an overlay. With the manual controls at rest,
// the recorded ones are returned unchanged; otherwise the controls are applied on top of the
// recorded corners.
std::expected<OverlayCorners, std::string> manual_perspective_corner_offsets(const RapidMaskOverlayGeometry& geometry) {
  if (!geometry.manual_perspective || at_rest(*geometry.manual_perspective)) {
    return OverlayCorners{geometry.perspective, geometry.perspective_warp};
  }
  const editing::ZevirManualPerspective& m = *geometry.manual_perspective;
  if (!validate_manual_perspective(m)) return std::unexpected("manual perspective parameters are invalid");
  // A scale of 200 gives 0.5, which pulls the corners halfway to the centre. The lower limit of 1
  // keeps the division finite.
  const float s = 100.0f / std::max(m.scale, 1.0f);
  // An aspect of 100 narrows x by 2^-0.5, about 0.71, and -100 widens it by about 1.41.
  const float a = std::exp2(-m.aspect / 200.0f);
  // `vertical` feeds the x equation and `horizontal` the y one. At vertical 100 with all else
  // neutral, the top corners (y = -0.5) move by -0.15 in x and the bottom corners by +0.15.
  const float kv = 0.3f * m.vertical / 100.0f, kh = 0.3f * m.horizontal / 100.0f;
  // An offset of 100 shifts the corners by half a frame.
  const float ox = m.x_offset / 200.0f, oy = m.y_offset / 200.0f;
  static constexpr float unit[4][2] = {{0, 0}, {1, 0}, {1, 1}, {0, 1}};
  OverlayCorners out;
  for (int i = 0; i < 4; ++i) {
    const float cx = unit[i][0], cy = unit[i][1];
    // The recorded offset is added first, so scale and aspect also act on it, about the centre.
    // Subtracting cx and cy at the end turns positions back into offsets.
    const float px = cx + geometry.perspective[i * 2], py = cy + geometry.perspective[i * 2 + 1];
    const float x = (px - 0.5f) * s * a, y = (py - 0.5f) * s;
    out.offsets[i * 2] = 0.5f + x + kv * y + ox - cx;
    out.offsets[i * 2 + 1] = 0.5f + y + kh * x + oy - cy;
  }
  // The map is built only to learn whether the corners allow one; callers get the offsets.
  if (auto map = projective_map_from_corners(quad_from_offsets(out.offsets)); !map) {
    return std::unexpected(map.error());
  }
  // Active manual controls replace the recorded warp kind, even a bilinear one.
  out.warp = ZevirPerspectiveWarp::projective;
  if (m.constrain_crop) {
    // The region is not kept. Computing it here reports an impossible crop early; apply_geometry
    // works it out again from the finished image's size.
    auto crop = constrained_crop_for_perspective(out.offsets, geometry.rotation_degrees, geometry.flip_horizontal,
                                                 geometry.flip_vertical);
    if (!crop) return std::unexpected(crop.error());
    out.warp = ZevirPerspectiveWarp::constrained_projective;
  }
  return out;
}

// Rotation, mirrors, offsets and warp come from the arguments, and from `geometry` only the crop
// is used. The caller can therefore pass corners that already include the manual perspective.
std::expected<FloatMask, std::string> transform_mask_for_overlay(FloatMask raster,
                                                                const editing::AffineTransform& transform,
                                                                const RapidMaskOverlayGeometry& geometry,
                                                                float rotation_degrees, bool flip_horizontal,
                                                                bool flip_vertical, const CornerOffsets& offsets,
                                                                ZevirPerspectiveWarp warp) {
  // Both validations precede the first transform, so bad parameters are reported without any
  // resampling being done.
  if (!overlay_geometry_valid(geometry, rotation_degrees, offsets, warp)) {
    return std::unexpected("mask overlay geometry is invalid");
  }
  const AffineTransform affine{transform.a, transform.b, transform.c, transform.d, transform.e, transform.f};
  if (auto valid = validate_affine_transform(affine); !valid) {
    return std::unexpected("mask overlay affine transform is invalid: " + valid.error());
  }
  // The mask's own affine transform is applied in the uncropped frame, ahead of the crop and the
  // warps.
  auto moved = transform_mask_affine(std::move(raster),
                                     MaskAffine{transform.a, transform.b, transform.c, transform.d, transform.e,
                                                transform.f});
  if (!moved) return std::unexpected("cannot transform mask overlay: " + moved.error().message());
  return apply_mask_geometry(MaskGeometry{geometry.crop, rotation_degrees, offsets, flip_horizontal, flip_vertical, warp},
                             std::move(*moved));
}

}  // namespace ambrisa::render

#pragma once

// Stored mask rasters and generated patches live in the frame of the
// unedited source; these carry one into the frame of the edited picture: the edit's geometry as the image
// gets it (crop, perspective, rotation, flips, constrained crop), the manual
// perspective sliders folded into the perspective corners, and the checked
// warp of a mask for the overlays.

#include <array>
#include <expected>
#include <optional>
#include <string>

#include "ambrisa/editing/enums.hpp"
#include "ambrisa/editing/lens_records.hpp"
#include "ambrisa/editing/masks.hpp"
#include "ambrisa/render/geometry_steps.hpp"
#include "ambrisa/render/images.hpp"
#include "ambrisa/render/projective.hpp"
#include "ambrisa/render/rapid_error.hpp"

namespace ambrisa::render {

// The geometry of an edit as the image's geometry stage applies it.
struct MaskGeometry {
  std::optional<std::array<float, 4>> crop;  // x, y, width, height as fractions of the frame
  float rotation_degrees = 0;                // positive clockwise on screen
  CornerOffsets perspective{};
  bool flip_horizontal = false, flip_vertical = false;
  editing::ZevirPerspectiveWarp warp = editing::ZevirPerspectiveWarp::bilinear;
};

// The largest crop centred in the warped, rotated and flipped frame that
// stays inside the source frame, as a rectangle of that output's unit square
// (so with the output's own proportions). `aspect` is the frame's width over
// its height in pixels: a rotation that is not a quarter turn turns the frame
// in pixels, which moves its corners differently along the two axes of the
// unit square; without it the frame counts as square.
std::expected<NormalizedRect, std::string> constrained_crop_for_perspective(const CornerOffsets& offsets,
                                                                           float rotation_degrees,
                                                                           bool flip_horizontal, bool flip_vertical,
                                                                           double aspect = 1);

// The mask after the geometry, in the order and with the rounding of the
// image: outward-rounded crop, perspective, rotation (quarter turns within
// 0.01 degrees), flips, and for the constrained warp its inward-rounded crop.
// No geometry leaves the mask as it is.
std::expected<FloatMask, std::string> apply_mask_geometry(const std::optional<MaskGeometry>& geometry, FloatMask mask);
// The same sequence for an RGBA patch (a generated fill).
std::expected<RgbaImage, std::string> apply_patch_geometry(const std::optional<MaskGeometry>& geometry,
                                                           RgbaImage patch);

// The constrained crop alone, for the image: a refusal of the crop search is
// Preview with its text; an empty image fails as constrained_crop_pixel_rect does.
std::expected<RgbaImage, RapidError> apply_constrained_crop(RgbaImage image, const CornerOffsets& offsets,
                                                            float rotation_degrees, bool flip_horizontal,
                                                            bool flip_vertical);

// The geometry of a mask overlay request: the edit's geometry and its manual
// perspective sliders.
struct RapidMaskOverlayGeometry {
  std::optional<std::array<float, 4>> crop;
  float rotation_degrees = 0;
  bool flip_horizontal = false, flip_vertical = false;
  CornerOffsets perspective{};
  editing::ZevirPerspectiveWarp perspective_warp = editing::ZevirPerspectiveWarp::bilinear;
  std::optional<editing::ZevirManualPerspective> manual_perspective;
};

struct OverlayCorners {
  CornerOffsets offsets{};
  editing::ZevirPerspectiveWarp warp = editing::ZevirPerspectiveWarp::bilinear;
};

// The perspective corners with the manual perspective folded in, and the warp
// that draws them: the geometry's own when the sliders are at rest, else
// "projective" (or "constrainedProjective" with constrainCrop).
std::expected<OverlayCorners, std::string> manual_perspective_corner_offsets(const RapidMaskOverlayGeometry& geometry);

// Checks the geometry and the mask's own transform, then warps the raster by
// the transform and by the geometry with the given rotation, flips, corners
// and warp.
std::expected<FloatMask, std::string> transform_mask_for_overlay(FloatMask raster,
                                                                const editing::AffineTransform& transform,
                                                                const RapidMaskOverlayGeometry& geometry,
                                                                float rotation_degrees, bool flip_horizontal,
                                                                bool flip_vertical, const CornerOffsets& offsets,
                                                                editing::ZevirPerspectiveWarp warp);

}  // namespace ambrisa::render

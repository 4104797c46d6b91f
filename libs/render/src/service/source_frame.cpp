/*
 * Turns a decoded source image into a shaped frame. shape_source_frame drives fixed steps: camera
 * profile, generated canvas, super resolution, flat field, geometry, retouching and lens
 * correction, each taking the previous result and ending the chain on its first error. Geometry
 * and manual perspective are reduced beforehand to a single FrameGeometry, and one template runs
 * it over images and masks alike, so the two stay aligned. Canvas and calibration files are
 * located under the given roots and compared with their recorded hash before they are decoded.
 */
#include "ambrisa/render/source_frame.hpp"

#include <algorithm>
#include <cmath>

#include "ambrisa/editing/profile_registry.hpp"
#include "ambrisa/editing/recorded_path.hpp"
#include "ambrisa/render/geometry_steps.hpp"
#include "ambrisa/render/overlay_geometry.hpp"
#include "ambrisa/render/refusal_texts.hpp"
#include "ambrisa/render/render_source.hpp"
#include "ambrisa/render/resampling_warps.hpp"
#include "ambrisa/render/restoration_protection.hpp"
#include "ambrisa/render/source_identity.hpp"

namespace ambrisa::render {

namespace {

namespace ops = editing::operations;

// Settings no further than this from their neutral value count as unset, so their step is skipped.
constexpr float no_effect = 1.1920929e-7f;  // 2^-23

std::string lower(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

Raster raster_of(RgbaImage&& image) { return {image.width, image.height, 4, std::move(image.pixels)}; }
RgbaImage image_of(Raster&& raster) { return {raster.width, raster.height, std::move(raster.values)}; }

std::expected<void, RapidError> require_pixels(const RgbaImage& image) {
  if (image.pixels.size() / 4 < std::uint64_t{image.width} * image.height) {
    return std::unexpected(RapidError::preview("decoded source dimensions do not match the pixel buffer"));
  }
  return {};
}

// The pointer reaches into the document and lasts only as long as its operation list is left
// alone. Later operations of the same type are not seen.
template <class Operation>
const Operation* first_of(const editing::ZevirEditDocument& document) {
  for (const auto& operation : document.operations) {
    if (const auto* found = std::get_if<Operation>(&operation)) return found;
  }
  return nullptr;
}

}  // namespace

std::expected<void, RapidError> check_readable_file(const std::string& path_text,
                                                    std::span<const std::filesystem::path> roots) {
  if (!is_existing_file(std::filesystem::path(std::u8string(path_text.begin(), path_text.end())))) return {};
  auto located = editing::locate_recorded_file(editing::RecordedPath{path_text}, roots);
  if (!located) return std::unexpected(RapidError{RapidErrorKind::InvalidPath, located.error().message});
  return {};
}

// Finds the file, hashes it and hands out its path only if the content still matches the recorded
// hash. That hash is lowered first, so its letter case does not matter. The caller's two texts
// separate a document without a path from a file whose content has changed; a path that cannot be
// located gives InvalidPath instead.
std::expected<std::filesystem::path, RapidError> stored_content_file(const std::optional<editing::RecordedPath>& path,
                                                                     std::string_view blob,
                                                                     std::span<const std::filesystem::path> roots,
                                                                     std::string_view unavailable,
                                                                     std::string_view changed) {
  if (!path) return std::unexpected(RapidError::preview(std::string(unavailable)));
  auto located = editing::locate_recorded_file(*path, roots);
  if (!located) return std::unexpected(RapidError{RapidErrorKind::InvalidPath, located.error().message});
  auto digest = cached_file_blob_hash(*located);
  if (!digest) return std::unexpected(RapidError::preview(digest.error()));
  if (*digest != lower(blob)) return std::unexpected(RapidError::preview(std::string(changed)));
  return *located;
}

namespace {

std::expected<std::filesystem::path, RapidError> canvas_content_file(const ops::GeneratedCanvas& canvas,
                                                                     std::span<const std::filesystem::path> roots) {
  return stored_content_file(canvas.patch_path, canvas.patch_blob, roots, "generated canvas content path is unavailable",
                             "generated canvas content changed since the edit document was saved");
}

std::expected<std::filesystem::path, RapidError> calibration_file(const ops::FlatField& operation,
                                                                  std::span<const std::filesystem::path> roots) {
  return stored_content_file(operation.calibration_path, operation.calibration_blob, roots,
                             "flat-field calibration content path is unavailable",
                             "flat-field calibration changed since the edit document was saved");
}

}  // namespace

// Tests ahead of time the files shape_source_frame would open, without decoding them. The canvas
// file counts only above zero strength, the same condition used there, so an unused file that has
// gone missing does not block the document. Every flat field is tested.
std::expected<void, RapidError> check_source_frame_content(const editing::ZevirEditDocument& document,
                                                           std::span<const std::filesystem::path> roots) {
  if (const auto* canvas = first_of<ops::GeneratedCanvas>(document); canvas && canvas->strength > no_effect) {
    if (auto file = canvas_content_file(*canvas, roots); !file) return std::unexpected(file.error());
  }
  for (const auto& operation : document.operations) {
    if (const auto* flat = std::get_if<ops::FlatField>(&operation)) {
      if (auto file = calibration_file(*flat, roots); !file) return std::unexpected(file.error());
    }
  }
  return {};
}

std::expected<RgbaImage, RapidError> load_image_rgba(const std::filesystem::path& path) {
  auto raster = decode_raster_source(path);
  if (!raster) return std::unexpected(raster.error());
  return finish_raster_source(*raster, raster->icc_profile, true, nullptr);
}

CameraProfileColor camera_profile_color(const editing::ZevirCameraProfile& profile) {
  auto flat = [](const editing::Matrix3& m) {
    return Matrix3x3{m[0][0], m[0][1], m[0][2], m[1][0], m[1][1], m[1][2], m[2][0], m[2][1], m[2][2]};
  };
  CameraProfileColor color;
  color.matrix = flat(profile.matrix);
  if (profile.alternate_matrix) color.alternate_matrix = flat(*profile.alternate_matrix);
  color.primary_temperature_kelvin = profile.primary_temperature_kelvin;
  color.alternate_temperature_kelvin = profile.alternate_temperature_kelvin;
  color.exposure_bias = profile.exposure_bias;
  color.strength = profile.strength;
  return color;
}

bool manual_perspective_active(const editing::ZevirManualPerspective& p) {
  // Written as a negated <= so that NaN counts as moved instead of passing for neutral.
  // constrain_crop alone is enough to make the perspective active, because it also selects the
  // warp.
  auto moved = [](float value, float identity) { return !(std::abs(value - identity) <= no_effect); };
  return moved(p.vertical, 0) || moved(p.horizontal, 0) || moved(p.aspect, 0) || moved(p.x_offset, 0) ||
         moved(p.y_offset, 0) || moved(p.scale, 100) || p.constrain_crop;
}

// Works on corner offsets from the unit square, as x, y pairs starting at (0, 0), then (1, 0), (1,
// 1) and (0, 1). Each corner is moved to coordinates centred on the frame, scaled, shifted, and
// turned back into an offset from its own unit corner. Offsets already in q are therefore kept and
// built upon.
CornerOffsets manual_perspective_offsets(const CornerOffsets& q, const editing::ZevirManualPerspective& p) {
  // The floor of 1 keeps a zero or negative scale from dividing by zero or mirroring the frame; s
  // is then at most 100.
  const float s = 100.0f / std::max(p.scale, 1.0f);
  // Aspect acts on x alone and by powers of two: 200 halves it, -200 doubles it, 0 leaves it.
  const float a = std::exp2(-p.aspect / 200.0f);
  const float kv = p.vertical / 100.0f * 0.3f, kh = p.horizontal / 100.0f * 0.3f;
  const float ox = p.x_offset / 200.0f, oy = p.y_offset / 200.0f;
  static constexpr float unit[4][2] = {{0, 0}, {1, 0}, {1, 1}, {0, 1}};
  CornerOffsets out{};
  for (int i = 0; i < 4; ++i) {
    const float ux = unit[i][0], uy = unit[i][1];
    // With scale 200 and all else neutral, s is 0.5: the corner at (0, 0) becomes -0.25 here and
    // ends with an offset of 0.25, while (1, 0) gets an x offset of -0.25.
    const float x = (q[i * 2] + ux - 0.5f) * s * a;
    const float y = (q[i * 2 + 1] + uy - 0.5f) * s;
    out[i * 2] = x + kv * y + 0.5f + ox - ux;
    out[i * 2 + 1] = y + kh * x + 0.5f + oy - uy;
  }
  return out;
}

// Reduces the document to one geometry. The first Geometry that has a crop takes force and gives
// all its fields; without any crop the last Geometry does. Of several PerspectiveTransform
// operations the last counts. The result is empty when there is neither a Geometry nor an active
// manual perspective.
std::expected<std::optional<FrameGeometry>, RapidError> frame_geometry_of(const editing::ZevirEditDocument& document) {
  const ops::Geometry* with_crop = nullptr;
  const ops::Geometry* last = nullptr;
  const ops::PerspectiveTransform* manual = nullptr;
  for (const auto& operation : document.operations) {
    if (const auto* geometry = std::get_if<ops::Geometry>(&operation)) {
      if (geometry->crop && !with_crop) with_crop = geometry;
      last = geometry;
    } else if (const auto* transform = std::get_if<ops::PerspectiveTransform>(&operation)) {
      manual = transform;
    }
  }
  std::optional<FrameGeometry> geometry;
  if (const ops::Geometry* in_force = with_crop ? with_crop : last) {
    geometry = FrameGeometry{with_crop ? with_crop->crop : std::nullopt, in_force->rotation_degrees,
                             in_force->flip_horizontal, in_force->flip_vertical, in_force->perspective,
                             in_force->perspective_warp};
  }
  if (manual && manual_perspective_active(manual->params)) {
    // Without a crop the manual perspective starts from the untouched frame:
    // no offsets, no rotation, no flips.
    if (!with_crop) geometry = FrameGeometry{};
    // geometry holds a value on either path: filled from with_crop above, or reset just now. Its
    // own perspective goes in as the starting offsets, so the manual move is stacked on it.
    CornerOffsets moved = manual_perspective_offsets(geometry->perspective, manual->params);
    // The map is built only to test the corners and then dropped. Corners that give no valid map
    // are refused here, before any pixel is moved.
    if (auto map = text_error_to_preview(projective_map_from_corners(quad_from_offsets(moved))); !map) {
      return std::unexpected(map.error());
    }
    geometry->perspective = moved;
    geometry->warp = manual->params.constrain_crop ? editing::ZevirPerspectiveWarp::constrained_projective
                                                   : editing::ZevirPerspectiveWarp::projective;
  }
  return geometry;
}

namespace {

// The pixel moves of an image and of a mask, so both take one sequence.
Raster raster_of(FloatMask&& mask) { return {mask.width, mask.height, 1, std::move(mask.values)}; }
template <class Frame>
Frame frame_of(Raster&& raster) {
  if constexpr (std::is_same_v<Frame, RgbaImage>) {
    return image_of(std::move(raster));
  } else {
    return FloatMask{raster.width, raster.height, std::move(raster.values)};
  }
}

// The constrained warp leaves what falls outside the source transparent; its
// crop then cuts that away.
EdgeMode warp_edges(editing::ZevirPerspectiveWarp warp) {
  return warp == editing::ZevirPerspectiveWarp::constrained_projective ? EdgeMode::Transparent : EdgeMode::Clamped;
}
std::expected<RgbaImage, RapidError> warp_frame(const RgbaImage& image, const CornerOffsets& offsets,
                                                editing::ZevirPerspectiveWarp warp) {
  if (warp == editing::ZevirPerspectiveWarp::bilinear) return warp_rgba_bilinear_quad(image, offsets);
  return warp_rgba_projective(image, offsets, warp_edges(warp));
}
std::expected<FloatMask, RapidError> warp_frame(const FloatMask& mask, const CornerOffsets& o,
                                                editing::ZevirPerspectiveWarp warp) {
  if (warp == editing::ZevirPerspectiveWarp::bilinear) {
    // The bilinear mask warp takes corner positions where the other warps take offsets, so 1 is
    // added wherever the unit corner has a 1. An offset of -0.25 in o[2] becomes x 0.75 for the
    // corner (1, 0).
    return warp_mask_bilinear_quad(mask, {o[0], o[1], 1 + o[2], o[3], 1 + o[4], 1 + o[5], o[6], 1 + o[7]});
  }
  return warp_mask_projective(mask, o, warp_edges(warp));
}
RgbaImage rotate_frame(const RgbaImage& image, float degrees) { return rotate_rgba_degrees(image, degrees); }
FloatMask rotate_frame(const FloatMask& mask, float degrees) { return rotate_mask_degrees(mask, degrees); }

// Crop rounded outwards, perspective warp by mode, rotation, flips: the same
// rounding for the image and for every mask that must line up with it.
template <class Frame>
std::expected<Frame, RapidError> apply_geometry_sequence(Frame frame, const FrameGeometry& geometry) {
  using Warp = editing::ZevirPerspectiveWarp;
  const bool constrained = geometry.warp == Warp::constrained_projective;
  // The crop comes first, so the perspective offsets and the rotation refer to the cropped frame.
  // The rectangle is worked out before frame is moved from.
  if (geometry.crop) {
    const auto& c = *geometry.crop;
    PixelRect rect = crop_rect_outward({c[0], c[1], c[2], c[3]}, frame.width, frame.height);
    frame = frame_of<Frame>(crop_raster(raster_of(std::move(frame)), rect));
  }
  // Smaller offsets would resample the picture for almost nothing: 1e-4 of a 5000 pixel side is
  // half a pixel. The constrained warp runs even with no offsets.
  if (constrained || std::ranges::any_of(geometry.perspective, [](float v) { return std::abs(v) > 1e-4f; })) {
    auto warped = warp_frame(frame, geometry.perspective, geometry.warp);
    if (!warped) return std::unexpected(warped.error());
    frame = std::move(*warped);
  }
  // Whole quarter turns shift pixels without resampling; any other angle goes through
  // rotate_frame. Masking with 3 treats four turns as none, which leaves the frame untouched.
  if (auto turns = quarter_turns_of(geometry.rotation_degrees)) {
    if ((*turns & 3) != 0) frame = frame_of<Frame>(quarter_turns(raster_of(std::move(frame)), *turns));
  } else {
    frame = rotate_frame(frame, geometry.rotation_degrees);
  }
  // Flipping has to follow the rotation: for angles other than half turns the two do not commute,
  // and the constrained crop below is computed from the same settings.
  if (geometry.flip_horizontal || geometry.flip_vertical) {
    frame = frame_of<Frame>(flip_raster(raster_of(std::move(frame)), geometry.flip_horizontal, geometry.flip_vertical));
  }
  if (constrained) {
    // The largest centred crop, in the frame's own proportions, that holds
    // only pixels of the source.
    const double aspect = frame.height == 0 ? 1.0 : double(frame.width) / double(frame.height);
    auto region = constrained_crop_for_perspective(geometry.perspective, geometry.rotation_degrees,
                                                   geometry.flip_horizontal, geometry.flip_vertical, aspect);
    if (!region) return std::unexpected(RapidError::preview(region.error()));
    auto rect = constrained_crop_pixel_rect(*region, frame.width, frame.height);
    if (!rect) return std::unexpected(rect.error());
    PixelRect r = *rect;
    // The corner is limited before the sides, which are measured from it, so the subtraction
    // cannot wrap around.
    r.x = std::min(r.x, frame.width), r.y = std::min(r.y, frame.height);
    r.width = std::min(r.width, frame.width - r.x), r.height = std::min(r.height, frame.height - r.y);
    frame = frame_of<Frame>(crop_raster(raster_of(std::move(frame)), r));
  }
  return frame;
}

}  // namespace

std::expected<RgbaImage, RapidError> apply_frame_geometry(RgbaImage image, const FrameGeometry& geometry) {
  // The shared sequence does not test the buffer, so it is done at its two entrances, here for
  // four values per pixel and in apply_mask_geometry for one.
  if (auto sized = require_pixels(image); !sized) return std::unexpected(sized.error());
  return apply_geometry_sequence(std::move(image), geometry);
}

std::expected<FloatMask, RapidError> apply_mask_geometry(FloatMask mask, const FrameGeometry& geometry) {
  if (mask.values.size() < std::uint64_t{mask.width} * mask.height) {
    return std::unexpected(RapidError::preview("mask dimensions do not match its values"));
  }
  return apply_geometry_sequence(std::move(mask), geometry);
}

// Lays the source into a canvas filled with zeros, transparent black, at the canvas offset.
// Nothing is scaled: the image must have exactly the size the canvas was made for, and must fit
// with its offset inside the output.
std::expected<RgbaImage, RapidError> extend_to_generated_canvas(const RgbaImage& image,
                                                                const editing::ZevirGeneratedCanvas& canvas,
                                                                const CancelToken* cancel) {
  if (image.width != canvas.source_width || image.height != canvas.source_height ||
      image.pixels.size() / 4 < std::uint64_t{image.width} * image.height) {
    return std::unexpected(RapidError::preview("source dimensions do not match generated canvas input"));
  }
  // The sums are taken in 64 bits; in 32, an offset near the upper limit would wrap round to a
  // small number and pass.
  if (canvas.output_width == 0 || canvas.output_height == 0 ||
      std::uint64_t{canvas.offset[0]} + image.width > canvas.output_width ||
      std::uint64_t{canvas.offset[1]} + image.height > canvas.output_height) {
    return std::unexpected(RapidError::preview("generated canvas dimensions or strength are invalid"));
  }
  RgbaImage placed{canvas.output_width, canvas.output_height,
                   std::vector<float>(std::size_t{canvas.output_width} * canvas.output_height * 4, 0.0f)};
  for (std::uint32_t y = 0; y < image.height; ++y) {
    if (y % 32 == 0 && cancelled(cancel)) return std::unexpected(RapidError::preview("generated canvas blend cancelled"));
    auto row = image.pixels.begin() + static_cast<std::ptrdiff_t>(std::size_t{y} * image.width * 4);
    // For an output 100 wide and an offset of (10, 5), source row 2 starts at value (7 * 100 + 10)
    // * 4 = 2840.
    std::copy(row, row + static_cast<std::ptrdiff_t>(std::size_t{image.width} * 4),
              placed.pixels.begin() +
                  static_cast<std::ptrdiff_t>((std::size_t{y + canvas.offset[1]} * canvas.output_width + canvas.offset[0]) * 4));
  }
  return placed;
}

// Moves every value, alpha included, from placed towards content by strength: 0.2 towards 0.6 at
// strength 0.25 gives 0.3. Where placed is still zero, outside the source, the content appears
// faded by strength.
std::expected<RgbaImage, RapidError> blend_generated_canvas(const RgbaImage& placed, const RgbaImage& content,
                                                            float strength, const CancelToken* cancel) {
  if (placed.width != content.width || placed.height != content.height ||
      placed.pixels.size() != content.pixels.size() || !(strength >= 0 && strength <= 1)) {
    return std::unexpected(RapidError::preview("generated canvas dimensions or strength are invalid"));
  }
  RgbaImage out = placed;
  for (std::size_t i = 0; i < out.pixels.size(); ++i) {
    if (i % (32768 * 4) == 0 && cancelled(cancel)) {
      return std::unexpected(RapidError::preview("generated canvas blend cancelled"));
    }
    out.pixels[i] += (content.pixels[i] - out.pixels[i]) * strength;
  }
  return out;
}

// Takes the mean of each colour channel over the calibration image and hands it, with the image,
// to apply_flat_field_gain. The calibration must have the image's exact size; it is not resized.
std::expected<RgbaImage, RapidError> apply_flat_field(RgbaImage image, const ops::FlatField& operation,
                                                      std::span<const std::filesystem::path> roots) {
  auto file = calibration_file(operation, roots);
  if (!file) return std::unexpected(file.error());
  auto calibration = load_image_rgba(*file);
  if (!calibration) return std::unexpected(calibration.error());
  if (calibration->width != image.width || calibration->height != image.height) {
    return std::unexpected(RapidError::preview("flat-field calibration dimensions do not match the source"));
  }
  double sums[3] = {0, 0, 0};
  std::uint64_t count = 0;
  const std::size_t pixels = std::size_t{image.width} * image.height;
  for (std::size_t p = 0; p < pixels; ++p) {
    const float* c = &calibration->pixels[p * 4];
    // One NaN or infinity would spoil the whole sum. The pixel is dropped for all three channels,
    // so a single count serves them all.
    if (!std::isfinite(c[0]) || !std::isfinite(c[1]) || !std::isfinite(c[2])) continue;
    for (int k = 0; k < 3; ++k) sums[k] += c[k];
    ++count;
  }
  if (count == 0) return std::unexpected(RapidError::preview("flat-field calibration contains no finite samples"));
  std::array<float, 3> gains{};
  // gains holds channel means, not factors. The floor of 1e-4 keeps an all-black channel from
  // passing on a zero mean.
  for (int k = 0; k < 3; ++k) gains[k] = std::max(static_cast<float>(sums[k] / double(count)), 1e-4f);
  return apply_flat_field_gain(image, *calibration, gains);
}

Retouch retouch_of(const ops::Retouch& operation) {
  Retouch retouch;
  switch (operation.mode) {
    case editing::ZevirRetouchMode::clone: retouch.mode = RetouchMode::Clone; break;
    case editing::ZevirRetouchMode::heal: retouch.mode = RetouchMode::Heal; break;
    case editing::ZevirRetouchMode::content_aware: retouch.mode = RetouchMode::ContentAware; break;
  }
  retouch.source_point = operation.source_point;
  retouch.target_point = operation.target_point;
  retouch.radius = operation.radius;
  retouch.radius_y = operation.radius_y;
  retouch.feather = operation.feather;
  retouch.opacity = operation.opacity;
  return retouch;
}

std::expected<LensCorrectionPlan, RapidError> lens_correction_plan(const editing::ZevirEditDocument& document) {
  LensCorrectionPlan plan;
  for (const auto& operation : document.operations) {
    const auto* lens = std::get_if<ops::LensCorrection>(&operation);
    if (!lens) continue;
    plan.distortion = lens->distortion;
    plan.defringe = lens->defringe;
    float profile_vignette_added = 0;
    if (!lens->profile_id) {
      plan.chromatic_aberration = lens->chromatic_aberration;
    } else if (!lens->profile_data) {
      return std::unexpected(RapidError::preview("lens profile data is missing from the edit document"));
    } else if (lens->profile_data->profile_id != *lens->profile_id) {
      return std::unexpected(RapidError::preview("lens profile id does not match its profile data"));
    } else {
      const auto& profile = *lens->profile_data;
      plan.profile = profile;
      plan.chromatic_aberration = lens->chromatic_aberration + profile.chromatic_aberration;
      // A profile with a midpoint keeps its vignette apart from the manual one. Without a midpoint
      // the two are summed: manual 10 and profile 5 give correction_vignette 15 and
      // profile_vignette 0, where a midpoint would give 10 and 5.
      if (profile.vignette_midpoint) {
        plan.profile_vignette_midpoint = *profile.vignette_midpoint;
        plan.profile_vignette = profile.vignette;
      } else {
        plan.profile_vignette = 0;
        profile_vignette_added = profile.vignette;
      }
    }
    plan.correction_vignette = lens->vignette + profile_vignette_added;
  }
  return plan;
}

// Distortion, profile, chromatic aberration and defringing run in this order, each on the output
// of the one before. The corrector may be null as long as no step needs it: a plan with distortion
// alone still works, any other active step reports an error. The vignette amounts of the plan are
// not applied here.
std::expected<RgbaImage, RapidError> apply_lens_correction(RgbaImage image, const LensCorrectionPlan& plan,
                                                           LensCorrector* corrector, const CancelToken* cancel) {
  auto missing = [](const char* what) {
    return std::unexpected(RapidError::preview(std::string("the render cannot apply ") + what + " yet"));
  };
  if (std::abs(plan.distortion) > no_effect) image = apply_lens_distortion(image, plan.distortion);
  if (plan.profile) {
    if (!editing::is_valid_lens_profile(*plan.profile)) {
      return std::unexpected(RapidError::preview("lens profile calibration is invalid"));
    }
    if (!corrector) return missing("lens profiles");
    if (auto applied = corrector->apply_profile(image, *plan.profile); !applied) {
      return std::unexpected(applied.error());
    }
  }
  if (std::abs(plan.chromatic_aberration) > no_effect) {
    if (!corrector) return missing("chromatic aberration corrections");
    if (auto applied = corrector->apply_chromatic_aberration(image, plan.chromatic_aberration); !applied) {
      return std::unexpected(applied.error());
    }
  }
  if (plan.defringe && (plan.defringe->purple_amount > no_effect || plan.defringe->green_amount > no_effect)) {
    if (!corrector) return missing("defringing");
    if (auto applied = corrector->apply_defringe(image, *plan.defringe, cancel); !applied) {
      return std::unexpected(applied.error());
    }
  }
  return image;
}

// document and options must be set; the camera profile, models, masks, lens plan and corrector may
// be absent, and their steps are then skipped, or refused only if needed. The steps depend on each
// other's sizes, so their order is part of the result.
std::expected<RgbaImage, RapidError> shape_source_frame(RgbaImage image, const SourceFrameInputs& in) {
  const auto& document = *in.document;
  if (in.camera_profile) {
    const auto* global = first_of<ops::Global>(document);
    const float temperature = global ? global->adjustment.temperature_kelvin : 5600.0f;
    auto profiled = apply_camera_profile(std::move(image.pixels), image.width, image.height,
                                         camera_profile_color(*in.camera_profile), temperature);
    if (!profiled) return std::unexpected(profiled.error());
    // The buffer was moved into the call and has to be put back, or the later size checks would
    // find no pixels.
    image.pixels = std::move(*profiled);
  }
  // The canvas requires the image at its recorded source size, so it has to come before the step
  // that enlarges it.
  if (const auto* canvas = first_of<ops::GeneratedCanvas>(document)) {
    if (cancelled(in.cancel)) return std::unexpected(RapidError::cancelled());
    auto placed = extend_to_generated_canvas(image, canvas->canvas, in.cancel);
    if (!placed) return std::unexpected(placed.error());
    // At zero strength the canvas is still extended but its file is not opened. From strength 1 on
    // the content replaces everything, the source area included.
    if (canvas->strength > no_effect) {
      auto file = canvas_content_file(*canvas, in.roots);
      if (!file) return std::unexpected(file.error());
      auto content = load_image_rgba(*file);
      if (!content) return std::unexpected(content.error());
      if (content->width != canvas->canvas.output_width || content->height != canvas->canvas.output_height) {
        return std::unexpected(RapidError::preview("generated canvas dimensions do not match its metadata"));
      }
      if (canvas->strength < 1) {
        placed = blend_generated_canvas(*placed, *content, canvas->strength, in.cancel);
        if (!placed) return std::unexpected(placed.error());
      } else {
        placed = std::move(*content);
      }
    }
    image = std::move(*placed);
  }
  {
    SuperResolutionSession* session = in.models ? in.models->super_resolution.get() : nullptr;
    auto planned = plan_super_resolution(document, image.width, image.height, in.options->quality, session != nullptr);
    if (!planned) return std::unexpected(planned.error());
    if (*planned) {
      if (auto sized = require_pixels(image); !sized) return std::unexpected(sized.error());
      // The protected area at the size the model is given.
      std::optional<std::vector<float>> protection;
      if (session && (*planned)->strength > no_effect && in.masks) {
        const auto* canvas = first_of<ops::GeneratedCanvas>(document);
        // The guide is the image itself, so the mask has to be resolved before image is moved into
        // the model step.
        auto mask = restoration_protection_mask(*in.masks, document.operations, (*planned)->input_width,
                                                (*planned)->input_height, &image, canvas ? &canvas->canvas : nullptr,
                                                in.roots, in.cancel);
        if (!mask) return std::unexpected(mask.error());
        protection = std::move(*mask);
      }
      if (cancelled(in.cancel)) return std::unexpected(RapidError::cancelled());
      auto enlarged = apply_super_resolution(
          std::move(image), {&document, in.options->quality, session, protection ? &*protection : nullptr, in.cancel});
      if (!enlarged) return std::unexpected(enlarged.error());
      image = std::move(*enlarged);
      if (cancelled(in.cancel)) return std::unexpected(RapidError::cancelled());
    }
  }
  // Flat fields stack in list order. Each calibration is compared with the image as it stands
  // here, after canvas and enlargement.
  for (const auto& operation : document.operations) {
    if (const auto* flat = std::get_if<ops::FlatField>(&operation)) {
      if (auto sized = require_pixels(image); !sized) return std::unexpected(sized.error());
      auto corrected = apply_flat_field(std::move(image), *flat, in.roots);
      if (!corrected) return std::unexpected(corrected.error());
      image = std::move(*corrected);
    }
  }
  // Reported before crop and warp change the size. It is set even if a later step fails.
  if (in.geometry_input_size) *in.geometry_input_size = {image.width, image.height};
  auto geometry = frame_geometry_of(document);
  if (!geometry) return std::unexpected(geometry.error());
  if (*geometry) {
    auto shaped = apply_frame_geometry(std::move(image), **geometry);
    if (!shaped) return std::unexpected(shaped.error());
    image = std::move(*shaped);
  }
  // The region is only tested here, against the shaped frame and not the source; this function
  // does not crop to it.
  if (const auto& roi = in.options->roi) {
    if (roi->width == 0 || roi->height == 0 || std::uint64_t{roi->x} + roi->width > image.width ||
        std::uint64_t{roi->y} + roi->height > image.height) {
      return std::unexpected(RapidError{RapidErrorKind::InvalidPreviewRequest, {}});
    }
  }
  // Retouches run in list order on the shaped frame, so one can draw on pixels an earlier one has
  // painted.
  for (const auto& operation : document.operations) {
    if (const auto* retouch = std::get_if<ops::Retouch>(&operation)) {
      if (retouch->target_mask) {
        return std::unexpected(RapidError::preview("the render cannot apply retouch target masks yet"));
      }
      apply_retouch(image, retouch_of(*retouch), std::nullopt);
    }
  }
  if (in.lens) return apply_lens_correction(std::move(image), *in.lens, in.lens_corrector, in.cancel);
  return image;
}

}  // namespace ambrisa::render

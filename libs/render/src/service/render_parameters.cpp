/*
 * Turns the operations of an edit document into one set of render parameters, then applies the
 * parts that work through masks to a float RGBA image. A walk visits the operations in order:
 * one-off settings are overwritten, merged or raised to a maximum, repeatable ones are appended to
 * lists, and the first failure ends the walk. The white balance picker needs pixels, so it is
 * folded into the global adjustment in a separate step once the walk is done. The apply functions
 * then run through the lists in order, combining masks from entry to entry, so reordering a list
 * changes the picture.
 */
#include "ambrisa/render/render_parameters.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <tbb/parallel_for.h>

#include "ambrisa/editing/operation_checks.hpp"
#include "ambrisa/render/color_range.hpp"
#include "ambrisa/render/export_sizing.hpp"
#include "ambrisa/render/geometry_steps.hpp"
#include "ambrisa/render/gradient_masks.hpp"
#include "ambrisa/render/source_caches.hpp"
#include "ambrisa/render/local_adjustment.hpp"
#include "ambrisa/render/mask_image.hpp"
#include "ambrisa/render/mask_overlay.hpp"
#include "ambrisa/render/refusal_texts.hpp"
#include "ambrisa/render/resampling_warps.hpp"
#include "ambrisa/render/source_frame.hpp"
#include "service/document_curves.hpp"

namespace ambrisa::render {

namespace {

namespace ops = editing::operations;
using Failure = std::unexpected<RapidError>;

// Strengths up to this size count as nothing: the walk then skips a sky replacement or generated
// patch, and the masked chain does without its copy of the image.
constexpr float no_effect = 1.1920929e-7f;  // 2^-23

// The error for an operation type that no branch of the walk's visit names; the operation's tag
// goes into the text so that the user can tell which one stopped the render.
RapidError refused(const editing::ZevirOperation& operation) {
  return RapidError::preview("the render cannot apply " + std::string(editing::operation_tag(operation)) +
                             " operations yet");
}

// A running maximum that a value that is not a number leaves unchanged.
void raise(float& maximum, float value) {
  // A comparison with NaN is false, so the old maximum stays. std::max(value, maximum) would
  // return the NaN instead.
  if (value > maximum) maximum = value;
}

// Clamps before subtracting, so the result stays within 0 to 1: 0.3 becomes 0.7, 1.4 becomes 0 and
// -0.2 becomes 1.
void invert(std::vector<float>& mask) {
  for (float& v : mask) v = 1 - std::clamp(v, 0.0f, 1.0f);
}

// A missing curve stays missing; the masked chain then gets a null curve pointer instead of an
// identity curve.
std::optional<CurveSet> curve_of(const std::optional<editing::ZevirToneCurve>& curve) {
  if (!curve) return std::nullopt;
  return build_curve_lanes(tone_curve_of(*curve));
}

// Moves the pixels through a four-channel Raster and back, so the caller's image is used up. The
// overload for masks does the same with one channel, which lets into_output_frame call one name
// for both frame types.
RgbaImage crop_frame(RgbaImage image, const PixelRect& rect) {
  Raster cut = crop_raster(Raster{image.width, image.height, 4, std::move(image.pixels)}, rect);
  return {cut.width, cut.height, std::move(cut.values)};
}
FloatMask crop_frame(FloatMask mask, const PixelRect& rect) {
  Raster cut = crop_raster(Raster{mask.width, mask.height, 1, std::move(mask.values)}, rect);
  return {cut.width, cut.height, std::move(cut.values)};
}

// Serves the mask-based, linear gradient and radial gradient locals, which share these field
// names. The mask must arrive already inverted where the operation asks for it, because the entry
// is given no invert flag here.
template <class Local>
LocalAdjustmentEntry local_entry(const Local& local, std::vector<float> mask) {
  LocalAdjustmentEntry entry;
  entry.mask = std::move(mask);
  entry.curve = curve_of(local.curve);
  entry.adjustment = local.adjustment;
  entry.hsl = local.hsl;
  entry.grading = local.grading;
  entry.combine = local.combine;
  entry.blend_mode = local.blend_mode;
  return entry;
}

// The state of one pass over the operations. The context is held by reference and must outlive the
// walk; the parameters grow with each visit and are moved out at the end.
struct Walk {
  const OperationWalkContext& context;
  RapidRenderParameters parameters;

  // Masks are resolved at the size of the working image, so that one mask value belongs to one
  // pixel. The context's working pointer must not be null.
  std::uint32_t width() const { return context.working->width; }
  std::uint32_t height() const { return context.working->height; }

  // Resolves a mask reference at the working size, without applying any inversion or combination:
  // the callers either bake the inversion in or store it as a flag.
  std::expected<std::vector<float>, RapidError> mask(const editing::ZevirMaskRef& ref) {
    return context.masks->resolve_mask_ref(ref, width(), height(), context.frame, context.working, context.roots,
                                           context.cancel);
  }

  // Picks the branch at compile time from the operation's type. Branches that only store a value
  // fall through to the success return at the end; those that load content hand on their own
  // error. Where a branch plainly assigns, a later operation of the same type replaces the earlier
  // one.
  std::expected<void, RapidError> visit(const editing::ZevirOperation& operation) {
    auto& p = parameters;
    return std::visit(
        [&](const auto& op) -> std::expected<void, RapidError> {
          using T = std::decay_t<decltype(op)>;
          if constexpr (std::is_same_v<T, ops::Global>) {
            p.global = op.adjustment;
          } else if constexpr (std::is_same_v<T, ops::Curve>) {
            CurveSet later = build_curve_lanes(tone_curve_of(op.curve));
            // A second curve operation is merged into the curves gathered so far instead of
            // replacing them, so two curve operations both count.
            if (p.curves) merge_curve_set(*p.curves, later);
            else p.curves = std::move(later);
          } else if constexpr (std::is_same_v<T, ops::Hsl>) {
            p.hsl = op;
          } else if constexpr (std::is_same_v<T, ops::WhiteBalancePicker>) {
            // Only remembered here; apply_white_balance_picker samples the pixels later and adds
            // its estimate to the global adjustment.
            p.picker = op;
          } else if constexpr (std::is_same_v<T, ops::HslMixer>) {
            p.records.hsl_mixer = op.mixer;
          } else if constexpr (std::is_same_v<T, ops::PointColor>) {
            // Appended, not assigned: several point colours can stand side by side, in document
            // order.
            p.point_colors.push_back(op.params);
          } else if constexpr (std::is_same_v<T, ops::ColorHarmonizer>) {
            p.records.color_harmonizer = op.params;
          } else if constexpr (std::is_same_v<T, ops::BlackWhiteMix>) {
            p.black_white = op.channels;
          } else if constexpr (std::is_same_v<T, ops::ColorGrading>) {
            p.records.color_grading =
                editing::ZevirLocalColorGrading{op.shadows, op.midtones, op.highlights, op.global, op.balance,
                                                op.blending};
          } else if constexpr (std::is_same_v<T, ops::ColorBalanceRgb>) {
            p.records.color_balance = op.params;
          } else if constexpr (std::is_same_v<T, ops::ToneEqualizer>) {
            p.tone_equalizer = op.params;
          } else if constexpr (std::is_same_v<T, ops::ContrastEqualizer>) {
            p.contrast_equalizer = op.params;
          } else if constexpr (std::is_same_v<T, ops::ColorCalibration>) {
            p.records.color_calibration = op.params;
          } else if constexpr (std::is_same_v<T, ops::ColorPrimaries>) {
            p.records.color_primaries = op.params;
          } else if constexpr (std::is_same_v<T, ops::DiffuseSharpen>) {
            p.diffuse_sharpen = op.params;
          } else if constexpr (std::is_same_v<T, ops::CaptureSharpen>) {
            p.records.capture_sharpen = op.params;
          } else if constexpr (std::is_same_v<T, ops::SceneToneMap>) {
            p.records.scene_tone_map = op.tone_map;
          } else if constexpr (std::is_same_v<T, ops::FilmGrain>) {
            // Checked before storing, so invalid grain settings end the whole walk with an error
            // instead of reaching the render.
            if (!editing::validate_film_grain(op.params)) return Failure(RapidError::preview("film grain parameters are invalid"));
            p.records.film_grain = op.params;
          } else if constexpr (std::is_same_v<T, ops::ColorTransfer>) {
            if (!editing::validate_color_transfer(op.params)) {
              return Failure(RapidError::preview("color transfer parameters are invalid"));
            }
            p.records.color_transfer = op.params;
          } else if constexpr (std::is_same_v<T, ops::ProfiledDenoise>) {
            p.profiled_denoise = op.params;
          } else if constexpr (std::is_same_v<T, ops::Atmosphere>) {
            if (!editing::validate_atmosphere(op.params)) return Failure(RapidError::preview("atmosphere parameters are invalid"));
            p.atmosphere = op.params;
          } else if constexpr (std::is_same_v<T, ops::Lut3d>) {
            return lut(op);
          } else if constexpr (std::is_same_v<T, ops::DrawLayer>) {
            return draw_layer(op.params);
          } else if constexpr (std::is_same_v<T, ops::LensCorrection>) {
            float profile_vignette = 0;
            // The profile's vignette counts only when the profile has both an id and data and
            // gives no vignette midpoint. With 0.2 from the operation and 0.1 from such a profile
            // the sum is 0.3; with a midpoint present it stays 0.2.
            if (op.profile_id && op.profile_data && !op.profile_data->vignette_midpoint) {
              profile_vignette = op.profile_data->vignette;
            }
            p.has_lens_correction = true;
            p.lens_correction_vignette = op.vignette + profile_vignette;
          } else if constexpr (std::is_same_v<T, ops::Detail>) {
            p.detail = op;
            p.has_detail = true;
          } else if constexpr (std::is_same_v<T, ops::HighlightReconstruction>) {
            // The strongest request wins whatever the order: of 0.3, 0.6 and 0.4, the 0.6 is kept
            // unless the field already held more. Auto enhance and HDR tone mapping follow the
            // same rule.
            raise(p.highlight_reconstruction, op.strength);
          } else if constexpr (std::is_same_v<T, ops::AutoEnhance>) {
            raise(p.auto_enhance, op.intensity);
          } else if constexpr (std::is_same_v<T, ops::HdrToneMap>) {
            raise(p.hdr_tone_map, op.strength);
          } else if constexpr (std::is_same_v<T, ops::Local>) {
            auto resolved = mask(op.mask);
            if (!resolved) return Failure(resolved.error());
            // The inversion is worked into the values now, since apply_local_adjustment_entries
            // combines its masks without inverting them.
            if (op.invert) invert(*resolved);
            p.local_adjustments.push_back(local_entry(op, std::move(*resolved)));
          } else if constexpr (std::is_same_v<T, ops::LinearGradientLocal>) {
            // Gradients are computed from the operation's own points at the working size, so
            // unlike a stored mask they have no error to pass on.
            auto gradient = linear_gradient_mask(width(), height(), {op.start[0], op.start[1]},
                                                 {op.end[0], op.end[1]}, op.feather);
            p.local_adjustments.push_back(local_entry(op, std::move(gradient)));
          } else if constexpr (std::is_same_v<T, ops::RadialGradientLocal>) {
            auto gradient = radial_gradient_mask(width(), height(), {op.center[0], op.center[1]},
                                                 {op.radius[0], op.radius[1]}, op.feather);
            if (op.invert) invert(gradient);
            p.local_adjustments.push_back(local_entry(op, std::move(gradient)));
          } else if constexpr (std::is_same_v<T, ops::RangeLocal>) {
            // Only the optional spatial mask is resolved now. The luminance weights depend on the
            // pixels as they are when the entry is applied, so range_mask computes them then.
            auto entry = range_entry(op, RangeKind::Luminance, op.spatial_mask);
            if (!entry) return Failure(entry.error());
            entry->range = op.luminance_range;
            entry->trapezoid = op.luminance_trapezoid;
            entry->spatial_geometry = op.spatial_geometry;
            entry->amount = op.amount;
            entry->hsl = op.hsl, entry->grading = op.grading;
            p.range_locals.push_back(std::move(*entry));
          } else if constexpr (std::is_same_v<T, ops::ColorRangeLocal>) {
            auto entry = range_entry(op, RangeKind::Colour, op.spatial_mask);
            if (!entry) return Failure(entry.error());
            auto& color = entry->color;
            // The additional samples count only together with a main sample; without one the
            // sample list stays empty even if additional ones are given.
            if (op.sample_rgb) {
              color.samples.push_back(*op.sample_rgb);
              for (const auto& sample : op.additional_samples) color.samples.push_back(sample.rgb);
            }
            color.color_amount = op.color_amount;
            color.hue_center = op.hue_center, color.hue_width = op.hue_width;
            color.saturation_min = op.saturation_range[0], color.saturation_max = op.saturation_range[1];
            // The feather is copied into the colour settings as well, because range_mask hands
            // those alone to the colour weight and does not read the entry's own feather for this
            // kind.
            color.hue_feather = op.feather;
            entry->spatial_geometry = op.spatial_geometry;
            entry->amount = op.amount;
            entry->hsl = op.hsl, entry->grading = op.grading;
            p.range_locals.push_back(std::move(*entry));
          } else if constexpr (std::is_same_v<T, ops::DepthRangeLocal>) {
            // A depth range has no spatial mask, and no amount is copied for it;
            // apply_range_local_entries uses a full amount of 1 for this kind.
            auto entry = range_entry(op, RangeKind::Depth, std::nullopt);
            if (!entry) return Failure(entry.error());
            // The depth map is loaded during the walk, at the working size and with the same
            // geometry and viewport as the frame, so that depth value i belongs to pixel i.
            auto depth = context.masks->load_local_depth_content(op.depth_path, op.depth_blob, width(), height(),
                                                                 context.frame.geometry, context.depth_viewport,
                                                                 context.roots);
            if (!depth) return Failure(depth.error());
            entry->depth = std::move(*depth);
            entry->range = op.depth_range;
            p.range_locals.push_back(std::move(*entry));
          } else if constexpr (std::is_same_v<T, ops::AtmosphereLocal>) {
            if (!editing::validate_atmosphere(op.params)) {
              return Failure(RapidError::preview("local atmosphere parameters are invalid"));
            }
            auto resolved = mask(op.mask);
            if (!resolved) return Failure(resolved.error());
            // Here the inversion travels as a flag beside the untouched mask values, unlike the
            // local adjustments, whose mask is inverted before it is stored.
            p.atmosphere_locals.push_back({op.mask.mask_blob, std::move(*resolved), op.params, op.invert, op.combine});
          } else if constexpr (std::is_same_v<T, ops::LensBlur>) {
            // Stores only the reference to the depth content and the settings; no file is read at
            // this point.
            p.lens_blurs.push_back({op.depth_blob, op.depth_path, op.focus_depth, op.radius, op.feather, op.bokeh});
          } else if constexpr (std::is_same_v<T, ops::PortraitRetouch>) {
            return portrait_retouch(op);
          } else if constexpr (std::is_same_v<T, ops::DepthRelight>) {
            return depth_relight(op);
          } else if constexpr (std::is_same_v<T, ops::SkyReplacement>) {
            // Skipped without any file access when it has no strength.
            if (!(op.strength <= no_effect)) return sky_replacement(op);
          } else if constexpr (std::is_same_v<T, ops::GeneratedPatch>) {
            // The same skip as for the sky: a patch of strength 0 reads no files, so its missing
            // content cannot fail the render.
            if (!(op.strength <= no_effect)) return generated_patch(op);
          } else if constexpr (std::is_same_v<T, ops::ExternalEditBase> || std::is_same_v<T, ops::RawDenoise> ||
                               std::is_same_v<T, ops::RestorationProtection> || std::is_same_v<T, ops::Geometry> ||
                               std::is_same_v<T, ops::PerspectiveTransform> ||
                               std::is_same_v<T, ops::CameraProfile> || std::is_same_v<T, ops::FlatField> ||
                               std::is_same_v<T, ops::Retouch> || std::is_same_v<T, ops::GeneratedCanvas>) {
            // Earlier stages of the render handle these.
          } else {
            // An operation type named in none of the branches above stops the walk, so an edit is
            // never dropped silently.
            return Failure(refused(operation));
          }
          return {};
        },
        operation);
  }

  // The fields every range local shares, with its spatial mask resolved.
  template <class Range>
  std::expected<RangeLocalEntry, RapidError> range_entry(const Range& op, RangeKind kind,
                                                         const std::optional<editing::ZevirMaskRef>& spatial) {
    // If the spatial mask cannot be resolved, the half-filled entry is dropped and the error goes
    // back through visit. Without a spatial mask the optional stays empty, which later means no
    // limit, not a mask of zeros.
    RangeLocalEntry entry;
    entry.kind = kind;
    if (spatial) {
      auto resolved = mask(*spatial);
      if (!resolved) return Failure(resolved.error());
      entry.spatial_mask = std::move(*resolved);
    }
    // HSL, grading and amount are left to the callers, because the depth branch does not set them
    // while the luminance and colour branches do.
    entry.feather = op.feather;
    entry.adjustment = op.adjustment;
    entry.invert = op.invert, entry.combine = op.combine, entry.blend_mode = op.blend_mode;
    return entry;
  }

  // Keeps the invert flag and the combine mode next to the raw values. Both take effect when the
  // entry is applied, where folded passes them on with the accumulated mask.
  std::expected<MaskComponent, RapidError> component(const editing::ZevirMaskRef& ref, bool invert,
                                                     editing::ZevirMaskCombineMode combine) {
    auto resolved = mask(ref);
    if (!resolved) return Failure(resolved.error());
    return MaskComponent{std::move(*resolved), invert, combine};
  }

  // Resolves the mask first, then decides from what the mask stands for which of the strengths may
  // pass; the others are set to 0 rather than left out.
  std::expected<void, RapidError> portrait_retouch(const ops::PortraitRetouch& op) {
    auto resolved = component(op.mask, op.invert, op.combine);
    if (!resolved) return Failure(resolved.error());
    using Kind = editing::ZevirSemanticMaskKind;
    const auto& kind = op.mask.semantic_kind;
    // A view into the operation's own string, so it is valid only as long as the operation is. A
    // missing part reads as empty text and matches none of the names below.
    const std::string_view part = op.mask.semantic_part ? std::string_view(*op.mask.semantic_part) : "";
    // The eyes and the teeth only where the mask names that part of a face.
    float eyes = 0, teeth = 0;
    // A mask of no stated kind lets both strengths through. A face mask whose part starts with
    // "face-eyes" keeps only the eye strength, one starting with "face-mouth" only the teeth
    // strength, and any other kind or part gets neither.
    if (!kind) {
      eyes = op.eye_enhancement, teeth = op.teeth_whitening;
    } else if (*kind == Kind::face && op.mask.semantic_part) {
      if (part.starts_with("face-eyes")) eyes = op.eye_enhancement;
      if (part.starts_with("face-mouth")) teeth = op.teeth_whitening;
    }
    // Body contour and shape need a mask that selects a person: the person kind, or no kind with
    // the part "manual-person". An inverted mask selects the surroundings instead, so it never
    // qualifies.
    const bool person = !op.invert && ((kind && *kind == Kind::person) ||
                                       (!kind && op.mask.semantic_part && part == "manual-person"));
    // The values are given by position, so their order must follow the fields of the parameter
    // struct; two swapped floats would still compile.
    PortraitRetouchParams params{op.skin_smoothing,  op.skin_texture,    op.shine_removal,
                                 op.blemish_removal, eyes,               teeth,
                                 op.face_brightening, op.face_slimming,  op.body_adjustment,
                                 person ? op.body_contour : 0.0f,         person ? op.body_shape : 0.0f,
                                 op.body_contour_focus};
    parameters.portrait_retouches.push_back({std::move(*resolved), params});
    return {};
  }

  // Resolves the masks now but keeps only a reference to the depth content, which
  // apply_region_operations loads at the size of the image it works on.
  std::expected<void, RapidError> depth_relight(const ops::DepthRelight& op) {
    DepthRelightEntry entry;
    entry.depth_blob = op.depth_blob;
    entry.depth_path = op.depth_path;
    entry.params = {op.radius,      op.amount,      op.light_position,  op.softness,     op.warmth_near,
                    op.warmth_far,  op.brightness_near, op.brightness_far};
    // When the stack is not empty it is used in place of this mask at apply time. The mask is
    // resolved all the same, so a failure here ends the walk even then.
    if (op.mask) {
      auto resolved = component(*op.mask, op.invert, op.combine);
      if (!resolved) return Failure(resolved.error());
      entry.mask = std::move(*resolved);
    }
    // The stack's layers strictly in order: the first that fails ends the walk.
    for (const auto& layer : op.mask_stack) {
      auto resolved = component(layer.mask, layer.invert, layer.combine);
      if (!resolved) return Failure(resolved.error());
      entry.stack.push_back(std::move(*resolved));
    }
    parameters.depth_relights.push_back(std::move(entry));
    return {};
  }

  // Finds and decodes the sky picture before resolving the mask, so a problem with the sky is the
  // one reported if both fail. The picture keeps its own size and is stored whole in the entry.
  std::expected<void, RapidError> sky_replacement(const ops::SkyReplacement& op) {
    auto file = stored_content_file(op.sky_path, op.sky_blob, context.roots,
                                    "sky content path is unavailable for this preview",
                                    "sky content changed since the edit document was saved");
    if (!file) return Failure(file.error());
    auto sky = load_image_rgba(*file);
    if (!sky) return Failure(sky.error());
    auto resolved = component(op.mask, op.invert, op.combine);
    if (!resolved) return Failure(resolved.error());
    SkyReplacementParams params{op.horizon,          op.rotation_degrees,  op.scale,
                                op.relight,          op.reflection,        op.edge_refinement,
                                op.edge_decontamination, op.strength,      op.environment_light,
                                op.environment_warmth, op.environment_tint, op.offset_x,
                                op.offset_y,         op.fit_mode};
    parameters.sky_replacements.push_back({std::move(*sky), std::move(*resolved), params});
    return {};
  }

  // A picture or mask of the source frame brought to the output: first to
  // the size the geometry starts from, then through the geometry, the
  // preview region and the resize.
  template <class Frame, class Resize, class Shape>
  std::expected<Frame, RapidError> into_output_frame(Frame frame, Resize resize, Shape shape) {
    // A size of 0 in either direction means that no starting size is set, and the first resize is
    // skipped. Otherwise the frame must have this size before the geometry runs, as a stored file
    // may come in any size.
    const std::uint32_t gw = context.geometry_input_width, gh = context.geometry_input_height;
    if (gw != 0 && gh != 0 && (frame.width != gw || frame.height != gh)) {
      auto sized = resize(frame, gw, gh);
      if (!sized) return Failure(sized.error());
      frame = std::move(*sized);
    }
    // No geometry means the frame passes on unchanged. The shape step takes the frame by move, so
    // the old one must not be read after it.
    if (context.frame.geometry) {
      auto shaped = shape(std::move(frame), *context.frame.geometry);
      if (!shaped) return Failure(shaped.error());
      frame = std::move(*shaped);
    }
    if (const auto& roi = context.frame.region) {
      // Clips the region to the frame so that the crop cannot read past its edge. In a frame 1000
      // wide, a region at x 900 with width 300 is cut to width 100; one that starts at 1200 is
      // moved to 1000 and gets width 0.
      PixelRect rect;
      rect.x = std::min(roi->x, frame.width), rect.y = std::min(roi->y, frame.height);
      rect.width = std::min(frame.width - rect.x, roi->width), rect.height = std::min(frame.height - rect.y, roi->height);
      frame = crop_frame(std::move(frame), rect);
    }
    // The frame must end at exactly the working size, because patch and mask are later matched to
    // the image pixel by pixel. The resize is skipped when the crop already gives that size.
    if (frame.width != width() || frame.height != height()) {
      auto sized = resize(frame, width(), height());
      if (!sized) return Failure(sized.error());
      frame = std::move(*sized);
    }
    return frame;
  }

  // Brings in a patch and its mask along one of two ways: the mask is either a file in the source
  // frame, shaped just like the patch, or a reference that resolves directly to the working size.
  std::expected<void, RapidError> generated_patch(const ops::GeneratedPatch& op) {
    auto file = stored_content_file(op.patch_path, op.patch_blob, context.roots,
                                    "generated patch content path is unavailable",
                                    "generated patch content changed since the edit document was saved");
    if (!file) return Failure(file.error());
    auto loaded = load_image_rgba(*file);
    if (!loaded) return Failure(loaded.error());
    // Looks for infinite or NaN pixels before resampling, which would spread one such pixel over
    // its neighbours.
    if (auto finite = text_error_to_preview(check_patch_pixels_finite(*loaded)); !finite) return Failure(finite.error());
    auto resize_image = [](const RgbaImage& image, std::uint32_t w, std::uint32_t h) {
      return resize_preview_image(image, w, h);
    };
    auto patch = into_output_frame(std::move(*loaded), resize_image, [](RgbaImage image, const FrameGeometry& g) {
      return apply_frame_geometry(std::move(image), g);
    });
    if (!patch) return Failure(patch.error());
    // Checked a second time because the resizes and the geometry compute new pixel values.
    if (auto finite = text_error_to_preview(check_patch_pixels_finite(*patch)); !finite) return Failure(finite.error());
    // Inversion and combine mode stay flags; the values are filled in by one of the two branches
    // below.
    MaskComponent patch_mask{{}, op.invert, op.combine};
    // Without a mask reference the mask file takes the same steps as the patch: starting size,
    // geometry, region, final size. Leaving one out for the mask alone would shift it against the
    // patch.
    if (!op.mask) {
      auto mask_file = stored_content_file(op.mask_path, op.mask_blob, context.roots,
                                           "generated patch mask content path is unavailable",
                                           "generated patch mask changed since the edit document was saved");
      if (!mask_file) return Failure(mask_file.error());
      auto decoded = decode_mask_image(*mask_file);
      if (!decoded) return Failure(decoded.error());
      auto resize_mask = [](const FloatMask& m, std::uint32_t w, std::uint32_t h) {
        // The mask resize cannot fail, but into_output_frame expects a result that may hold an
        // error, so the value is wrapped.
        return std::expected<FloatMask, RapidError>(resize_mask_triangle(m, w, h));
      };
      auto shaped = into_output_frame(std::move(*decoded), resize_mask, [](FloatMask m, const FrameGeometry& g) {
        return apply_mask_geometry(std::move(m), g);
      });
      if (!shaped) return Failure(shaped.error());
      patch_mask.values = std::move(shaped->values);
    } else {
      const auto& ref = *op.mask;
      // Two missing paths count as equal, and one missing path does not. The first comparison also
      // ensures that, when the reference has a path, the operation has one to dereference too.
      const bool same_path = ref.mask_path.has_value() == op.mask_path.has_value() &&
                             (!ref.mask_path || ref.mask_path->text == op.mask_path->text);
      // The reference has to name the same mask content as the operation itself; if the two
      // disagree, the patch is rejected instead of picking one of them.
      if (ref.mask_blob != op.mask_blob || !same_path) {
        return Failure(RapidError{RapidErrorKind::InvalidMask, {}});
      }
      auto resolved = mask(ref);
      if (!resolved) return Failure(resolved.error());
      patch_mask.values = std::move(*resolved);
    }
    parameters.generated_patches.push_back({std::move(*patch), std::move(patch_mask), op.strength});
    return {};
  }

  // The file is located and checked before the cube is loaded through the context's LUT store,
  // whose pointer must not be null. There is one LUT slot, so a later LUT operation replaces an
  // earlier one.
  std::expected<void, RapidError> lut(const ops::Lut3d& op) {
    auto file = stored_content_file(op.lut_path, op.lut_blob, context.roots, "3D LUT content path is unavailable",
                                    "3D LUT content changed since the edit document was saved");
    if (!file) return Failure(file.error());
    auto loaded = load_cube_lut(*context.luts, op.lut_blob, *file);
    if (!loaded) return Failure(loaded.error());
    parameters.lut = PreparedLut{std::move(*loaded), op.strength, op.lut_blob};
    return {};
  }

  std::expected<void, RapidError> draw_layer(const editing::ZevirDrawLayer& layer) {
    // Validation comes before any file access, so a layer with bad settings fails without reading
    // its content.
    if (!editing::validate_draw_layer(layer)) return Failure(RapidError::preview("draw layer parameters are invalid"));
    auto file = stored_content_file(layer.layer_path, layer.layer_blob, context.roots,
                                    "draw layer content path is unavailable",
                                    "draw layer content changed since the edit document was saved");
    if (!file) return Failure(file.error());
    // The source cache is optional; without it the file is decoded directly on every walk. Either
    // way the raster keeps its own size, which is stored next to the pixels.
    auto raster = context.sources ? context.sources->load_draw_layer(layer.layer_blob, *file) : load_image_rgba(*file);
    if (!raster) return Failure(raster.error());
    parameters.draw_layers.push_back({layer, std::move(raster->pixels), raster->width, raster->height});
    return {};
  }
};

// Saturating float to integer conversion; not a number gives 0.
std::int64_t saturate(double v) {
  // std::clamp passes NaN through, and converting NaN to an integer is undefined, so it is caught
  // first. The bound 9.0e18 lies just below the largest 64-bit value, about 9.22e18, so the cast
  // is in range.
  if (std::isnan(v)) return 0;
  return static_cast<std::int64_t>(std::clamp(v, -9.0e18, 9.0e18));
}

}  // namespace

// The first operation that fails decides the result, and whatever was gathered before it is
// discarded with the walk.
std::expected<RapidRenderParameters, RapidError> resolve_operations(
    const std::vector<editing::ZevirOperation>& operations, const OperationWalkContext& context) {
  Walk walk{context, {}};
  for (const auto& operation : operations) {
    if (auto visited = walk.visit(operation); !visited) return std::unexpected(visited.error());
  }
  // The parameters are a member of a local object, which a return statement does not move by
  // itself; without std::move the whole set, pictures and masks included, would be copied.
  return std::move(walk.parameters);
}

// Samples a square of pixels around the picked point and adds the estimated shift to the global
// temperature and tint. It has to run after resolve_operations, since a Global operation
// overwrites those fields, and only once per parameter set, since a second call would add the
// shift again.
void apply_white_balance_picker(RapidRenderParameters& parameters, const RgbaImage& working) {
  if (!parameters.picker || working.width == 0 || working.height == 0) return;
  const auto& picker = *parameters.picker;
  const std::int64_t w = working.width, h = working.height;
  // Maps a position of 0 to 1 onto pixels: 0.25 of a width of 1000 is column 250. A position of 1
  // gives column 1000, one past the last, and the loop bounds below bring it back to 999.
  const std::int64_t x0 = saturate(std::trunc(double(std::clamp(picker.point[0], 0.0f, 1.0f)) * double(w)));
  const std::int64_t y0 = saturate(std::trunc(double(std::clamp(picker.point[1], 0.0f, 1.0f)) * double(h)));
  // The radius is a share of the shorter side, rounded up and at least 1: 0.01 on a 1000 by 600
  // image gives 6 pixels. A point well inside the image thus samples at least 3 by 3 pixels.
  const std::int64_t r = saturate(std::max(std::ceil(double(std::min(w, h)) * double(picker.radius)), 1.0));
  std::vector<float> samples;
  // The window is clipped to the image on all four sides, so a point near an edge averages fewer
  // pixels instead of reading outside.
  for (std::int64_t y = std::max<std::int64_t>(y0 - r, 0); y <= std::min(y0 + r, h - 1); ++y) {
    for (std::int64_t x = std::max<std::int64_t>(x0 - r, 0); x <= std::min(x0 + r, w - 1); ++x) {
      // The index is computed in std::size_t, because width times height times 4 can exceed 32
      // bits on large images.
      const auto* px = &working.pixels[(std::size_t(y) * working.width + std::size_t(x)) * 4];
      samples.insert(samples.end(), px, px + 4);
    }
  }
  const WhiteBalanceEstimate estimate = white_balance_from_samples(samples);
  // A weight of 0 means the samples gave no usable estimate; temperature and tint then stay as
  // they are.
  if (estimate.weight > 0) {
    parameters.global.temperature_kelvin += estimate.temperature_delta;
    parameters.global.tint += estimate.tint_delta;
  }
}

// Gathers the colour transfer fields of an adjustment into one record. Written as a negated
// comparison, the test gives no transfer for a strength of 0, a negative one or NaN.
std::optional<editing::ZevirColorTransfer> global_color_transfer(const editing::ZevirAdjustment& a) {
  if (!(a.color_transfer_strength > 0)) return std::nullopt;
  editing::ZevirColorTransfer transfer;
  transfer.source_mean = a.color_transfer_source_mean;
  transfer.source_std = a.color_transfer_source_std;
  transfer.target_mean = a.color_transfer_target_mean;
  transfer.target_std = a.color_transfer_target_std;
  transfer.strength = a.color_transfer_strength;
  transfer.preserve_luminance = a.color_transfer_preserve_luminance;
  return transfer;
}

namespace {

// The local pixel chain over the pixels a mask covers, blended in by its
// weight; alpha is kept.
void apply_masked_chain(RgbaImage& image, const std::vector<float>& mask, const editing::ZevirAdjustment& a,
                        const CurveSet* curve, const std::optional<editing::Float3>& hsl,
                        const std::optional<editing::ZevirLocalColorGrading>& grading_record,
                        editing::ZevirBlendMode blend_mode) {
  // The smaller of the two lengths bounds all access, so pixels beyond the end of a short mask
  // stay untouched.
  const std::size_t count = std::min(std::size_t{image.width} * image.height, mask.size());
  // Nothing covered means nothing to do; returning here saves the image copy and the parallel
  // pass. It also covers a width of 0, which would otherwise divide by zero in the row count
  // below.
  if (!std::any_of(mask.begin(), mask.begin() + static_cast<std::ptrdiff_t>(count), [](float v) { return v > 0; })) {
    return;
  }
  // Filled by position: the order must match the fields of LocalAdjustment, and swapping two of
  // the same type would still compile.
  const LocalAdjustment local{a.exposure_ev, a.contrast, a.highlights, a.shadows, a.whites, a.blacks,
                              a.temperature_kelvin, a.temperature_relative, a.tint, a.saturation, a.vibrance,
                              a.texture, a.clarity, a.dehaze, a.sharpness, a.luminance_noise_reduction,
                              a.color_noise_reduction, a.luminance_noise_detail, a.luminance_noise_contrast,
                              a.color_noise_detail, a.color_noise_smoothness};
  std::optional<HsvShift> hsv;
  if (hsl) hsv = HsvShift{(*hsl)[0], (*hsl)[1], (*hsl)[2]};
  std::optional<LocalColorGrading> grading;
  if (const auto& g = grading_record) {
    grading = LocalColorGrading{g->shadows, g->midtones, g->highlights, g->global, g->balance, g->blending};
  }
  // Local sharpening and noise reduction read the neighbours as they were.
  std::vector<float> copy;
  // The copy costs a whole image, so it is made only when sharpening or one of the noise
  // reductions is in use. Reading neighbours from the image itself would mix changed and unchanged
  // pixels, depending on which row ran first.
  if (std::abs(a.sharpness) > no_effect || std::abs(a.luminance_noise_reduction) > no_effect ||
      std::abs(a.color_noise_reduction) > no_effect) {
    copy = image.pixels;
  }
  // Without a copy the neighbourhood is 0 by 0, and the detail step in the loop is skipped by the
  // same emptiness test.
  const Neighbourhood neighbourhood{copy, copy.empty() ? 0 : image.width, copy.empty() ? 0 : image.height};
  // The cast carries the bare number over, so both enumerations must give each mode the same
  // value.
  const auto blend = static_cast<BlendMode>(blend_mode);
  // Pixels are independent (neighbours come from the copy): rows in parallel.
  tbb::parallel_for(std::size_t{0}, (count + image.width - 1) / image.width, [&](std::size_t row) {
    const std::size_t end = std::min(count, (row + 1) * image.width);
    for (std::size_t i = row * image.width; i < end; ++i) {
      const float w = std::clamp(mask[i], 0.0f, 1.0f);
      // Pixels without weight skip the whole chain; a NaN weight fails the comparison too and is
      // skipped.
      if (!(w > 0)) continue;
      float* px = &image.pixels[i * 4];
      // The unchanged pixel is kept apart, since both the blend mode and the final mix need it
      // after q has been altered.
      const Rgba base{px[0], px[1], px[2], px[3]};
      Rgb3 q{px[0], px[1], px[2]};
      apply_local_basic_adjustment(q, local);
      apply_local_color_stage(q, hsv, curve, grading);
      // Runs last, on the pixel already adjusted in tone and colour. The index gives the position
      // back: at width 100, pixel 250 is column 50 in row 2.
      if (!copy.empty()) {
        apply_local_detail(q, neighbourhood, static_cast<std::uint32_t>(i % image.width),
                           static_cast<std::uint32_t>(i / image.width), local);
      }
      const Rgba result = blend_local_result(base, q, blend);
      // Moves the pixel from its old value towards the result by the mask weight: from 0.2 towards
      // 0.6 at weight 0.25 gives 0.3. Stopping at three channels leaves alpha alone.
      for (int c = 0; c < 3; ++c) px[c] = base[c] + (result[c] - base[c]) * w;
    }
  });
}

// The range weight of every pixel of the current image (or of the depth map).
std::vector<float> range_mask(const RgbaImage& image, const RangeLocalEntry& entry) {
  // One weight per pixel, taken from the image as earlier entries left it, so an entry that
  // brightens a region can bring it into or out of a later entry's range.
  const std::size_t count = std::size_t{image.width} * image.height;
  std::vector<float> mask(count);
  // Pixels can run in parallel because each step writes its own mask element and only reads the
  // image and the entry.
  tbb::parallel_for(std::size_t{0}, count, [&](std::size_t i) {
    const float* p = &image.pixels[i * 4];
    switch (entry.kind) {
      case RangeKind::Luminance: {
        // Luminance with the Rec. 709 weights, which add up to 1: white at 1, 1, 1 gives 1, and
        // pure red gives 0.2126.
        const float y = 0.2126f * p[0] + 0.7152f * p[1] + 0.0722f * p[2];
        // A trapezoid, when present, replaces the plain band; the range and feather of the entry
        // are then not read.
        mask[i] = entry.trapezoid ? trapezoid_weight(y, *entry.trapezoid)
                                  : range_band_weight(y, entry.range[0], entry.range[1], entry.feather);
        break;
      }
      case RangeKind::Colour: mask[i] = color_range_weight(p, entry.color); break;
      case RangeKind::Depth:
        // A depth map shorter than the image gives weight 0 for the pixels it does not reach, so
        // they stay as they are.
        mask[i] = i < entry.depth.size()
                      ? range_band_weight(entry.depth[i], entry.range[0], entry.range[1], entry.feather)
                      : 0.0f;
        break;
    }
  });
  return mask;
}

// Every value becomes the smaller of itself and the limit's, clamped (for the common length).
void intersect(std::vector<float>& mask, const std::vector<float>& limit) {
  // Taking the minimum can only lower a weight: 0.8 under a limit of 0.5 becomes 0.5, and 0.3
  // stays 0.3. Values past the end of a shorter limit are not limited.
  for (std::size_t i = 0; i < mask.size() && i < limit.size(); ++i) {
    mask[i] = std::min(mask[i], std::clamp(limit[i], 0.0f, 1.0f));
  }
}

}  // namespace

// Applies the entries one after another, each on the result of the one before. The previous mask
// starts empty and is handed along, so an entry's combine mode refers to the entries ahead of it
// in this list.
std::expected<void, RapidError> apply_local_adjustment_entries(RgbaImage& image,
                                                               std::span<const LocalAdjustmentEntry> entries,
                                                               const CancelToken* cancel) {
  std::optional<std::vector<float>> previous;
  for (const auto& entry : entries) {
    // Cancellation is looked at between entries, so an entry that has started runs to its end, and
    // the image keeps the changes made up to then.
    if (cancelled(cancel)) return std::unexpected(RapidError::cancelled());
    const std::vector<float> mask =
        combine_mask_component(previous, entry.mask, false, mask_combine_mode(entry.combine));
    apply_masked_chain(image, mask, entry.adjustment, entry.curve ? &*entry.curve : nullptr, entry.hsl, entry.grading,
                       entry.blend_mode);
  }
  return {};
}

// Builds each mask in a fixed order: range weight, inversion, spatial limits, amount, combination
// with earlier entries. A weight of 0.2 inverted to 0.8, limited to 0.5 and scaled by an amount of
// 0.5 ends at 0.25.
std::expected<void, RapidError> apply_range_local_entries(RgbaImage& image, std::span<const RangeLocalEntry> entries,
                                                          const CancelToken* cancel) {
  std::optional<std::vector<float>> previous;
  for (const auto& entry : entries) {
    if (cancelled(cancel)) return std::unexpected(RapidError::cancelled());
    std::vector<float> mask = range_mask(image, entry);
    // Inverts the range weight alone, before the spatial limits. Inverting after them would select
    // everything outside the spatial mask.
    if (entry.invert) {
      for (float& v : mask) v = 1 - v;
    }
    if (entry.spatial_mask) intersect(mask, *entry.spatial_mask);
    // A drawn geometry narrows the mask further, on top of a spatial mask if both are set. It is
    // rasterized at the size of the current image, and depth entries do not use it.
    if (entry.spatial_geometry && entry.kind != RangeKind::Depth) {
      intersect(mask, rasterize_range_geometry(image.width, image.height, *entry.spatial_geometry));
    }
    const float amount = entry.kind == RangeKind::Depth ? 1.0f : std::clamp(entry.amount, 0.0f, 1.0f);
    for (float& v : mask) v *= amount;
    // The amount is already in the mask at this point, so what later entries combine with is the
    // scaled mask. The inversion has been done above, hence false.
    mask = combine_mask_component(previous, std::move(mask), false, mask_combine_mode(entry.combine));
    // Range locals carry no tone curve, so the curve pointer is null.
    apply_masked_chain(image, mask, entry.adjustment, nullptr, entry.hsl, entry.grading, entry.blend_mode);
  }
  return {};
}

}  // namespace ambrisa::render

namespace ambrisa::render {

namespace {

// The mask an entry applies with: its own folded into the list's
// accumulated mask, or nothing without one.
std::vector<float> folded(std::optional<std::vector<float>>& accumulated, const MaskComponent& component) {
  return combine_mask_component(accumulated, component.values, component.invert, mask_combine_mode(component.combine));
}
// For entries whose mask is optional. Without one the accumulated mask is left as it was, and the
// empty result later becomes a null pointer, not a mask of zeros.
std::optional<std::vector<float>> folded(std::optional<std::vector<float>>& accumulated,
                                         const std::optional<MaskComponent>& component) {
  if (!component) return std::nullopt;
  return folded(accumulated, *component);
}

// The region operations report errors as plain text; this turns the text into a preview error so
// that callers deal with one error type.
std::expected<void, RapidError> preview_failure(std::expected<void, std::string> applied) {
  if (!applied) return std::unexpected(RapidError::preview(std::move(applied.error())));
  return {};
}

// The pointer leads into the optional itself, so the optional must stay alive and unchanged while
// the pointer is in use.
const std::vector<float>* pointer_to(const std::optional<std::vector<float>>& mask) { return mask ? &*mask : nullptr; }

}  // namespace

// Runs the four lists in a fixed order: relights, portrait retouches, skies, patches, each working
// on the image the one before left. The first failure ends the run, and the image keeps the
// changes made until then.
std::expected<void, RapidError> apply_region_operations(RgbaImage& image, const RapidRenderParameters& p,
                                                        StoredMaskCaches& masks, const FrameGeometry* geometry,
                                                        const std::optional<DepthViewport>& viewport,
                                                        std::span<const std::filesystem::path> roots,
                                                        const CancelToken* cancel) {
  // The viewport as fractions of the full picture: a rectangle at x 500 in a full width of 2000
  // starts at 0.25. A full size of 0 is raised to 1 to avoid a division by zero. Without a
  // viewport the relight gets no region.
  std::optional<std::array<float, 4>> normalised;
  if (viewport) {
    const auto full = [](std::uint32_t v) { return float(std::max<std::uint32_t>(v, 1)); };
    const float fw = full(viewport->full_width), fh = full(viewport->full_height);
    const PreviewRoi& r = viewport->rect;
    normalised = std::array<float, 4>{float(r.x) / fw, float(r.y) / fh, float(r.width) / fw, float(r.height) / fh};
  }
  std::optional<std::vector<float>> accumulated;
  for (const DepthRelightEntry& entry : p.depth_relights) {
    auto depth = masks.load_local_depth_content(entry.depth_path, entry.depth_blob, image.width, image.height,
                                                geometry, viewport, roots);
    if (!depth) return std::unexpected(depth.error());
    std::optional<std::vector<float>> mask;
    // A stack is folded on its own, layer by layer, and the result after the last layer is the
    // mask. The entry's single mask is then ignored, and the mask accumulated over the list is not
    // touched.
    if (!entry.stack.empty()) {
      std::optional<std::vector<float>> own;
      for (const MaskComponent& layer : entry.stack) mask = folded(own, layer);
    } else {
      mask = folded(accumulated, entry.mask);
    }
    if (auto relit = preview_failure(
            apply_depth_relight(image, *depth, pointer_to(mask), normalised, entry.params, cancel));
        !relit) {
      return relit;
    }
  }
  // Each list starts with an empty accumulated mask; without the reset, the first portrait mask
  // would combine with the masks of the relights.
  accumulated.reset();
  for (const PortraitRetouchEntry& entry : p.portrait_retouches) {
    const auto mask = folded(accumulated, entry.mask);
    if (auto done = preview_failure(apply_portrait_retouch(image, &mask, entry.params, cancel)); !done) {
      return done;
    }
  }
  accumulated.reset();
  for (const SkyReplacementEntry& entry : p.sky_replacements) {
    const auto mask = folded(accumulated, entry.mask);
    if (auto done = preview_failure(apply_sky_replacement(image, &mask, entry.sky, entry.params, cancel));
        !done) {
      return done;
    }
  }
  accumulated.reset();
  for (const GeneratedPatchEntry& entry : p.generated_patches) {
    // Patches always have a mask here, as the walk fills one in from either the mask file or the
    // reference.
    const auto mask = folded(accumulated, entry.mask);
    if (auto done = preview_failure(apply_generated_patch(image, &mask, entry.patch, entry.strength, cancel));
        !done) {
      return done;
    }
  }
  return {};
}

}  // namespace ambrisa::render

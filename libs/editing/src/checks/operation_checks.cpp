// The per-kind range checks of edit operations.
#include "ambrisa/editing/operation_checks.hpp"

#include "ambrisa/editing/profile_registry.hpp"
#include "ambrisa/platform/utf8.hpp"
#include "check_support.hpp"

namespace ambrisa::editing {

namespace {

namespace ops = operations;
using checks::all_in;
using checks::in;

OperationCheck ok() { return {}; }
// The parameter fault is the default for range failures; mask failures keep the fault that
// validate_blob_reference returns.
OperationCheck refuse(OperationFault fault = OperationFault::parameter) {
  return std::unexpected(OperationCheckError{fault});
}
OperationCheck require(bool holds) { return holds ? ok() : refuse(); }

bool is_blank(std::string_view text) { return platform::trim_unicode_whitespace(text).empty(); }

// The triple is hue, saturation, luminance; an absent one is valid.
bool hsl_block_valid(const std::optional<Float3>& hsl) {
  return !hsl || (in((*hsl)[0], -360, 360) && in((*hsl)[1], -100, 100) && in((*hsl)[2], -100, 100));
}

// The checks run in order; the first failure decides.
template <class... Checks>
OperationCheck first_failure(Checks&&... steps) {
  // Starts as success. The fold over && stops at the first step that fails, leaving that step's
  // error in result. The steps are passed as callables so that later ones are not even run.
  OperationCheck result;
  ((result = steps(), result.has_value()) && ...);
  return result;
}

// An absent mask passes. A present one is checked against the document's own source blob, which
// ties it to the image being edited.
OperationCheck optional_mask(const std::optional<ZevirMaskRef>& mask, const ZevirEditDocument& document) {
  return mask ? validate_blob_reference(*mask, document.source.source_blob) : ok();
}
OperationCheck mask_of(const ZevirMaskRef& mask, const ZevirEditDocument& document) {
  return validate_blob_reference(mask, document.source.source_blob);
}

// The tonal tail that local adjustments share: adjustment, HSL triple, curve, grading.
template <class Local>
OperationCheck local_tail(const Local& op) {
  // The order decides which fault is reported when several parts are wrong: a bad adjustment hides
  // a bad curve. An absent HSL triple, curve or grading passes.
  return first_failure([&] { return validate_adjustment(op.adjustment); },
                       [&] { return require(hsl_block_valid(op.hsl)); },
                       [&] { return op.curve ? validate_tone_curve(*op.curve) : ok(); },
                       [&] { return require(!op.grading || validate_local_color_grading(*op.grading)); });
}

using Doc = ZevirEditDocument;

// One check overload per kind, chosen by the type that std::visit supplies. Functions that return
// an OperationCheck have their own fault passed on unchanged, while plain true or false answers go
// through require and become the parameter fault.
OperationCheck check(const ops::Global& op, const Doc&) { return validate_adjustment(op.adjustment); }
OperationCheck check(const ops::Curve& op, const Doc&) { return validate_tone_curve(op.curve); }
OperationCheck check(const ops::Hsl& op, const Doc&) {
  return require(in(op.hue, -360, 360) && all_in({op.saturation, op.luminance}, -100, 100));
}
OperationCheck check(const ops::WhiteBalancePicker& op, const Doc&) {
  return require(all_in(op.point, 0, 1) && in(op.radius, 0.001f, 0.25f));
}
OperationCheck check(const ops::HslMixer& op, const Doc&) {
  // Each mixer channel may shift hue by at most 180 either way, half the range of the single HSL
  // operation above.
  for (const auto& channel : op.mixer.channels) {
    if (!in(channel.hue, -180, 180) || !all_in({channel.saturation, channel.luminance}, -100, 100)) return refuse();
  }
  return ok();
}
OperationCheck check(const ops::PointColor& op, const Doc&) { return require(validate_point_color(op.params)); }
OperationCheck check(const ops::ColorHarmonizer& op, const Doc&) {
  return require(color_harmonizer_in_range(op.params));
}
OperationCheck check(const ops::BlackWhiteMix& op, const Doc&) { return require(all_in(op.channels, -100, 100)); }
OperationCheck check(const ops::ColorGrading& op, const Doc&) {
  // The separate fields are gathered into the local grading record, so global and local grading
  // obey the same limits. The order in the braces must follow that record's members.
  return require(
      validate_local_color_grading({op.shadows, op.midtones, op.highlights, op.global, op.balance, op.blending}));
}
OperationCheck check(const ops::ColorBalanceRgb& op, const Doc&) {
  return require(validate_color_balance_rgb(op.params));
}
OperationCheck check(const ops::ToneEqualizer& op, const Doc&) { return require(validate_tone_equalizer(op.params)); }
OperationCheck check(const ops::ContrastEqualizer& op, const Doc&) {
  return require(validate_contrast_equalizer(op.params));
}
OperationCheck check(const ops::ColorCalibration& op, const Doc&) {
  return require(validate_color_calibration(op.params));
}
OperationCheck check(const ops::ColorPrimaries& op, const Doc&) { return require(color_primaries_in_range(op.params)); }
OperationCheck check(const ops::DrawLayer& op, const Doc&) { return require(validate_draw_layer(op.params)); }
OperationCheck check(const ops::ExternalEditBase& op, const Doc& document) {
  // The edited image must have exactly the document's source size. The product is widened to 64
  // bits first so that a huge size cannot wrap below the pixel limit.
  return require(is_blob_hash_text(op.output_blob) && op.width == document.source.width &&
                 op.height == document.source.height && std::uint64_t{op.width} * op.height <= 64'000'000);
}
OperationCheck check(const ops::FilmGrain& op, const Doc&) { return require(validate_film_grain(op.params)); }
OperationCheck check(const ops::ColorTransfer& op, const Doc&) { return require(validate_color_transfer(op.params)); }
OperationCheck check(const ops::DiffuseSharpen& op, const Doc&) {
  const auto& p = op.params;
  // Only the upper end of the iteration count is tested, so zero iterations pass.
  return require(p.iterations <= 64 && in(p.radius, 0, 64) && in(p.sharpness, -1, 1) && in(p.threshold, 0.0001f, 1));
}
OperationCheck check(const ops::CaptureSharpen& op, const Doc&) { return require(capture_sharpen_in_range(op.params)); }
OperationCheck check(const ops::ProfiledDenoise& op, const Doc&) {
  return require(validate_denoise_profile(op.params));
}
OperationCheck check(const ops::RawDenoise& op, const Doc&) {
  const auto& p = op.profile;
  // The two noise lists must pair up entry by entry, with 1 to 16 entries. Values of noise_a may
  // be any finite number from zero up, while those of noise_b must stay within 0 to 1.
  const bool noise =
      p.noise_a.size() == p.noise_b.size() && !p.noise_a.empty() && p.noise_a.size() <= 16 &&
      std::all_of(p.noise_a.begin(), p.noise_a.end(), [](float v) { return std::isfinite(v) && v >= 0; }) &&
      all_in(p.noise_b, 0, 1);
  // Equal ISO bounds are accepted, so a profile may cover a single ISO value, but zero is refused
  // for both.
  return require(in(p.strength, 0, 1) && !is_blank(p.profile_id) && p.profile_id.size() <= 160 && p.cfa_width != 0 &&
                 p.cfa_height != 0 && p.iso_min != 0 && p.iso_max >= p.iso_min && !is_blank(p.model_profile) && noise);
}
OperationCheck check(const ops::RestorationProtection& op, const Doc& document) {
  // The strength comes first, so when both parts are wrong the parameter fault is reported, not
  // the mask fault.
  return first_failure([&] { return require(in(op.strength, 0, 1)); }, [&] { return mask_of(op.mask, document); });
}
OperationCheck check(const ops::Lut3d& op, const Doc&) {
  // Looks at the form of the hash only; the file behind it is not opened here.
  return require(is_blob_hash_text(op.lut_blob) && in(op.strength, 0, 1));
}
OperationCheck check(const ops::Geometry& op, const Doc&) {
  if (!in(op.rotation_degrees, -360, 360) || !all_in(op.perspective, -4, 4)) return refuse();
  if (op.crop) {
    const auto& c = *op.crop;
    // The crop is x, y, width, height as fractions. It must have an area and end within 1: x 0.25
    // with width 0.75 reaches exactly 1 and passes, x 0.5 with width 0.75 reaches 1.25 and is
    // refused.
    return require(all_in(c, 0, 1) && c[2] > 0 && c[3] > 0 && c[0] + c[2] <= 1 && c[1] + c[3] <= 1);
  }
  return ok();
}
OperationCheck check(const ops::PerspectiveTransform& op, const Doc&) {
  return require(manual_perspective_in_range(op.params));
}
OperationCheck check(const ops::LensCorrection& op, const Doc&) {
  // A missing profile id is fine, but one that is present must hold more than whitespace.
  if (op.profile_id && is_blank(*op.profile_id)) return refuse();
  return require(all_in({op.distortion, op.chromatic_aberration, op.vignette}, -100, 100));
}
OperationCheck check(const ops::CameraProfile& op, const Doc&) { return require(is_valid_camera_profile(op.profile)); }
OperationCheck check(const ops::Detail& op, const Doc&) {
  // Seven amounts share the 0 to 100 scale; the radius and the super resolution strength have
  // scales of their own and are tested apart.
  return require(all_in({op.sharpening, op.sharpening_mask, op.luminance_noise_reduction, op.color_noise_reduction,
                         op.raw_detail, op.super_resolution, op.sharpening_detail},
                        0, 100) &&
                 in(op.sharpening_radius, 0.5f, 3) && in(op.super_resolution_strength, 0, 1));
}
OperationCheck check(const ops::HighlightReconstruction& op, const Doc&) { return require(in(op.strength, 0, 1)); }
OperationCheck check(const ops::FlatField& op, const Doc&) { return require(is_blob_hash_text(op.calibration_blob)); }
OperationCheck check(const ops::Local& op, const Doc& document) {
  return first_failure([&] { return local_tail(op); }, [&] { return mask_of(op.mask, document); });
}
OperationCheck check(const ops::LinearGradientLocal& op, const Doc&) {
  // Equal end points are refused because they give the gradient no direction. The comparison is
  // exact, so points that differ only slightly still pass.
  if (!all_in(op.start, 0, 1) || !all_in(op.end, 0, 1) || op.start == op.end || !in(op.feather, 0, 1)) return refuse();
  return local_tail(op);
}
OperationCheck check(const ops::RadialGradientLocal& op, const Doc&) {
  // The radius has a lower bound above zero on both axes, so the ellipse never collapses to a line
  // or a point.
  if (!all_in(op.center, 0, 1) || !all_in(op.radius, 0.0001f, 1) || !in(op.feather, 0, 1)) return refuse();
  return local_tail(op);
}
OperationCheck check(const ops::RangeLocal& op, const Doc& document) {
  return optional_mask(op.spatial_mask, document);
}

// The sample fields go together: a sample colour with its point and amount,
// and further samples only beside a first one.
bool color_samples_valid(const ops::ColorRangeLocal& op) {
  if (!op.sample_rgb) return !op.sample_point && !op.color_amount && op.additional_samples.empty();
  if (!op.sample_point || !op.color_amount) return false;
  if (!all_in(*op.sample_rgb, 0, 1) || !all_in(*op.sample_point, 0, 1) || !in(*op.color_amount, 0, 1)) return false;
  // With the first sample this makes at most 32 colours.
  if (op.additional_samples.size() > 31) return false;
  return std::all_of(op.additional_samples.begin(), op.additional_samples.end(),
                     [](const ZevirColorRangeSample& s) { return all_in(s.rgb, 0, 1) && all_in(s.point, 0, 1); });
}

OperationCheck check(const ops::ColorRangeLocal& op, const Doc& document) {
  // The order matters: requiring a spatial mask beside a paint source comes before the last
  // clause, which reads the mask's blob through the optional. That clause makes the painted raster
  // and the mask the same blob. Equal saturation bounds are allowed.
  const bool form = in(op.restoration_protection, 0, 1) && is_valid_operation_label(op.label) &&
                    in(op.hue_center, -360, 360) && in(op.hue_width, 0, 360) && all_in(op.saturation_range, 0, 1) &&
                    op.saturation_range[1] >= op.saturation_range[0] && color_samples_valid(op) &&
                    in(op.feather, 0, 1) && in(op.amount, 0, 1) && (!op.paint_source || op.spatial_mask) &&
                    (!op.spatial_geometry || validate_range_geometry(*op.spatial_geometry)) &&
                    (!op.paint_source || (validate_paint_mask_source(*op.paint_source) &&
                                          op.paint_source->raster_blob == op.spatial_mask->mask_blob));
  if (!form) return refuse();
  // Reached only once the form holds. A mask failure is reported ahead of a bad HSL triple or
  // grading.
  return first_failure([&] { return validate_adjustment(op.adjustment); },
                       [&] { return optional_mask(op.spatial_mask, document); },
                       [&] { return require(hsl_block_valid(op.hsl)); },
                       [&] { return require(!op.grading || validate_local_color_grading(*op.grading)); });
}
OperationCheck check(const ops::DepthRangeLocal& op, const Doc&) {
  // Equal depth bounds pass, so a range may select a single depth; reversed ones are refused.
  const bool form = in(op.restoration_protection, 0, 1) && is_valid_operation_label(op.label) &&
                    is_blob_hash_text(op.depth_blob) && all_in(op.depth_range, 0, 1) &&
                    op.depth_range[0] <= op.depth_range[1] && in(op.feather, 0, 1);
  return form ? validate_adjustment(op.adjustment) : refuse();
}
OperationCheck check(const ops::LensBlur& op, const Doc&) {
  return require(is_blob_hash_text(op.depth_blob) && all_in({op.focus_depth, op.radius, op.feather, op.bokeh}, 0, 1));
}
OperationCheck check(const ops::Retouch& op, const Doc& document) {
  if (!all_in(op.source_point, 0, 1) || !all_in(op.target_point, 0, 1) || !in(op.radius, 0.0001f, 1)) return refuse();
  if (op.radius_y) {
    if (!in(*op.radius_y, 0.0001f, 1)) return refuse();
    // Content-aware retouching takes only a round area, up to a tolerance of 0.0001: radius 0.2
    // with radius_y 0.25 is refused here, though other modes accept it. An absent radius_y skips
    // the test.
    if (op.mode == ZevirRetouchMode::content_aware && std::abs(*op.radius_y - op.radius) > 0.0001f) return refuse();
  }
  if (!in(op.feather, 0, 1) || !in(op.opacity, 0, 1)) return refuse();
  return optional_mask(op.target_mask, document);
}
OperationCheck check(const ops::AutoEnhance& op, const Doc&) { return require(in(op.intensity, 0, 1)); }
OperationCheck check(const ops::HdrToneMap& op, const Doc&) { return require(in(op.strength, 0, 1)); }
OperationCheck check(const ops::PortraitRetouch& op, const Doc& document) {
  // No face index is valid, and 9999 is the highest one accepted.
  if (op.face_index && *op.face_index > 9999) return refuse();
  // Body shape runs both ways around zero, unlike the ten amounts from 0 to 100, and the contour
  // focus has a narrow range of its own.
  const bool ranges =
      all_in({op.skin_smoothing, op.skin_texture, op.shine_removal, op.blemish_removal, op.eye_enhancement,
              op.teeth_whitening, op.face_brightening, op.face_slimming, op.body_adjustment, op.body_contour},
             0, 100) &&
      in(op.body_shape, -100, 100) && in(op.body_contour_focus, 0.25f, 0.8f);
  return ranges ? mask_of(op.mask, document) : refuse();
}
OperationCheck check(const ops::Atmosphere& op, const Doc&) { return require(validate_atmosphere(op.params)); }
OperationCheck check(const ops::AtmosphereLocal& op, const Doc& document) {
  // The parameters are judged before the mask, so the mask fault appears only when the parameters
  // are in range.
  return validate_atmosphere(op.params) ? mask_of(op.mask, document) : refuse();
}
OperationCheck check(const ops::DepthRelight& op, const Doc& document) {
  // The single mask is checked before the stack, and the first bad layer ends the loop with its
  // own fault. No mask and an empty stack pass.
  if (auto checked = optional_mask(op.mask, document); !checked) return checked;
  for (const auto& layer : op.mask_stack) {
    if (auto checked = mask_of(layer.mask, document); !checked) return checked;
  }
  return ok();
}
OperationCheck check(const ops::SkyReplacement& op, const Doc& document) {
  // The scale starts at 0.01, so it can be neither zero nor negative. As with the other masked
  // kinds, the mask is looked at only when all ranges hold.
  const bool ranges = is_blob_hash_text(op.sky_blob) && in(op.horizon, 0, 1) && in(op.rotation_degrees, -360, 360) &&
                      in(op.scale, 0.01f, 100) &&
                      all_in({op.relight, op.reflection, op.edge_refinement, op.edge_decontamination,
                              op.environment_light, op.environment_warmth},
                             0, 1) &&
                      all_in({op.environment_tint, op.offset_x, op.offset_y}, -1, 1);
  return ranges ? mask_of(op.mask, document) : refuse();
}
OperationCheck check(const ops::GeneratedPatch& op, const Doc& document) { return optional_mask(op.mask, document); }
OperationCheck check(const ops::GeneratedCanvas& op, const Doc& document) {
  // The source size comes from the document, so a canvas recorded for an image of another size is
  // refused.
  return require(validate_generated_canvas(op.canvas, document.source.width, document.source.height));
}
OperationCheck check(const ops::SceneToneMap& op, const Doc&) { return require(validate_scene_tone_map(op.tone_map)); }
// Kinds without ranges of their own here.
template <class Operation>
OperationCheck check(const Operation&, const Doc&) {
  // A named overload is preferred over this template, so it takes only kinds that have none. A new
  // kind with limits needs its own overload above, or it is accepted without a check.
  return ok();
}

}  // namespace

// The document supplies the source blob and size that some checks compare with; the operation
// itself is not changed.
OperationCheck check_operation(const ZevirOperation& operation, const ZevirEditDocument& document) {
  return std::visit([&](const auto& op) { return check(op, document); }, operation);
}

// Stops at the first bad operation and reports its zero-based index with its fault: if the second
// of three fails, the index is 1 and the third is not checked. An empty list passes.
std::expected<void, OperationListFailure> check_operations(std::span<const ZevirOperation> operations,
                                                           const ZevirEditDocument& document) {
  for (std::size_t i = 0; i < operations.size(); ++i) {
    if (auto checked = check_operation(operations[i], document); !checked) {
      return std::unexpected(OperationListFailure{i, checked.error()});
    }
  }
  return {};
}

}  // namespace ambrisa::editing

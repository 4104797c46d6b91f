/*
 * Maps edit operation kinds, and the edit document that holds them, to JSON through tables of
 * fields. Each describe overload takes a json::Tag naming its type, builds one static descriptor
 * on the first call and returns a reference to it, so callers share a table that lasts until the
 * program ends. A field call ties a JSON key to a member pointer, and chained calls add a second
 * key, an omission test or another mark. The overloads sit in the namespaces of the types they
 * describe, because argument-dependent lookup on the tag searches there. Their return types are
 * deduced, so an overload must be defined before code that calls it.
 */
#pragma once

// Descriptors of the 49 kinds of edit operation and of the operation union.

#include "ambrisa/editing/operation.hpp"
#include "codecs.hpp"
#include "records_json.hpp"

namespace ambrisa::editing::operations {

using json::defaults_to;
using json::field;

// Writers' omission tests for the operations' own defaults.
inline bool is_bilinear(const ZevirPerspectiveWarp& warp) { return warp == ZevirPerspectiveWarp::bilinear; }
// Attached only to DepthRelight's combine. The other kinds with a combine field name the same
// default but carry no omission test, so adding this one to them would change what they write.
inline bool is_replace(const ZevirMaskCombineMode& mode) { return mode == ZevirMaskCombineMode::replace; }

// A kind whose one field holds a parameter record.
#define AMBRISA_ONE_FIELD_KIND(Kind, key, member)                                                   \
  inline const auto& describe(json::Tag<Kind>) {                                                    \
    static const auto d = json::record<Kind>("ZevirOperation::" #Kind, variant_rules, field(key, &Kind::member)); \
    return d;                                                                                       \
  }

// Expands to an overload for json::Tag<Global> whose record name is "ZevirOperation::Global": the
// stringized kind is joined to the literal before it, so renaming a kind renames its record too.
// Key and member are passed separately because they can differ, as with "toneMap" and tone_map in
// SceneToneMap. The macro has no room for a default, a second key or an omission test, so a kind
// that needs one must be spelled out like those below.
AMBRISA_ONE_FIELD_KIND(Global, "adjustment", adjustment)
AMBRISA_ONE_FIELD_KIND(Curve, "curve", curve)
AMBRISA_ONE_FIELD_KIND(HslMixer, "mixer", mixer)
AMBRISA_ONE_FIELD_KIND(PointColor, "params", params)
AMBRISA_ONE_FIELD_KIND(ColorHarmonizer, "params", params)
AMBRISA_ONE_FIELD_KIND(BlackWhiteMix, "channels", channels)
AMBRISA_ONE_FIELD_KIND(ColorBalanceRgb, "params", params)
AMBRISA_ONE_FIELD_KIND(ToneEqualizer, "params", params)
AMBRISA_ONE_FIELD_KIND(ContrastEqualizer, "params", params)
AMBRISA_ONE_FIELD_KIND(ColorCalibration, "params", params)
AMBRISA_ONE_FIELD_KIND(ColorPrimaries, "params", params)
AMBRISA_ONE_FIELD_KIND(DrawLayer, "params", params)
AMBRISA_ONE_FIELD_KIND(FilmGrain, "params", params)
AMBRISA_ONE_FIELD_KIND(ColorTransfer, "params", params)
AMBRISA_ONE_FIELD_KIND(DiffuseSharpen, "params", params)
AMBRISA_ONE_FIELD_KIND(CaptureSharpen, "params", params)
AMBRISA_ONE_FIELD_KIND(ProfiledDenoise, "params", params)
AMBRISA_ONE_FIELD_KIND(RawDenoise, "profile", profile)
AMBRISA_ONE_FIELD_KIND(PerspectiveTransform, "params", params)
AMBRISA_ONE_FIELD_KIND(CameraProfile, "profile", profile)
AMBRISA_ONE_FIELD_KIND(HighlightReconstruction, "strength", strength)
AMBRISA_ONE_FIELD_KIND(AutoEnhance, "intensity", intensity)
AMBRISA_ONE_FIELD_KIND(HdrToneMap, "strength", strength)
AMBRISA_ONE_FIELD_KIND(SceneToneMap, "toneMap", tone_map)
AMBRISA_ONE_FIELD_KIND(Atmosphere, "params", params)

#undef AMBRISA_ONE_FIELD_KIND

inline const auto& describe(json::Tag<Hsl>) {
  // Three fields are too many for the macro. None has a default or a second key.
  static const auto d = json::record<Hsl>("ZevirOperation::Hsl", variant_rules, field("hue", &Hsl::hue),
                                          field("saturation", &Hsl::saturation), field("luminance", &Hsl::luminance));
  return d;
}

// R is a local short name for the kind, which keeps the member pointers brief. The compiler checks
// those pointers, but not the key strings: a mistyped key still compiles and silently changes the
// JSON format.
inline const auto& describe(json::Tag<WhiteBalancePicker>) {
  using R = WhiteBalancePicker;
  static const auto d = json::record<R>("ZevirOperation::WhiteBalancePicker", variant_rules,
                                        field("point", &R::point), field("radius", &R::radius));
  return d;
}

// The field list comes from describe_grading, which receives the record type, its name and the
// rules. Grading fields are therefore added or renamed there and not in this overload.
inline const auto& describe(json::Tag<ColorGrading>) {
  static const auto d = describe_grading<ColorGrading>("ZevirOperation::ColorGrading", variant_rules);
  return d;
}

// Keys made of several words are declared in camelCase with the snake_case form as a second key,
// such as "outputBlob" and "output_blob". Width and height are single words, so both spellings
// would be the same and no second key is needed.
inline const auto& describe(json::Tag<ExternalEditBase>) {
  using R = ExternalEditBase;
  static const auto d = json::record<R>(
      "ZevirOperation::ExternalEditBase", variant_rules, field("artifactId", &R::artifact_id).also("artifact_id"),
      field("outputBlob", &R::output_blob).also("output_blob"),
      field("outputPath", &R::output_path).also("output_path"), field("width", &R::width),
      field("height", &R::height));
  return d;
}

// When absent, invert stands for false and combine for replace, so an object holding just a mask
// and a strength describes an uninverted, replacing protection. Mask and strength themselves name
// no default.
inline const auto& describe(json::Tag<RestorationProtection>) {
  using R = RestorationProtection;
  static const auto d = json::record<R>(
      "ZevirOperation::RestorationProtection", variant_rules, field("mask", &R::mask),
      field("strength", &R::strength), field("invert", &R::invert, defaults_to(false)),
      field("combine", &R::combine, defaults_to(ZevirMaskCombineMode::replace)));
  return d;
}

// Strength has no default here, unlike the strength of SkyReplacement, GeneratedPatch and
// GeneratedCanvas, which falls back to 1. The shared key name does not bring a shared fallback.
inline const auto& describe(json::Tag<Lut3d>) {
  using R = Lut3d;
  static const auto d = json::record<R>("ZevirOperation::Lut3d", variant_rules,
                                        field("lutBlob", &R::lut_blob).also("lut_blob"),
                                        field("lutPath", &R::lut_path).also("lut_path"),
                                        field("strength", &R::strength));
  return d;
}

// The default and the omission test of perspectiveWarp must name the same value. A bilinear warp
// is left out on writing, and its absence is read as bilinear again; changing only one of the two
// would turn a saved warp into a different one on the next read. This field also has no snake_case
// second key, unlike rotationDegrees and the two flips.
inline const auto& describe(json::Tag<Geometry>) {
  using R = Geometry;
  static const auto d = json::record<R>(
      "ZevirOperation::Geometry", variant_rules, field("crop", &R::crop).holds_place(),
      field("rotationDegrees", &R::rotation_degrees).also("rotation_degrees"),
      field("flipHorizontal", &R::flip_horizontal).also("flip_horizontal"),
      field("flipVertical", &R::flip_vertical).also("flip_vertical"), field("perspective", &R::perspective),
      field("perspectiveWarp", &R::perspective_warp, defaults_to(ZevirPerspectiveWarp::bilinear))
          .omit_if(is_bilinear));
  return d;
}

// An unset defringe is left out of the output. ProfileId and profileData carry no such mark, so
// the way an unset value is written has to be checked field by field.
inline const auto& describe(json::Tag<LensCorrection>) {
  using R = LensCorrection;
  static const auto d = json::record<R>(
      "ZevirOperation::LensCorrection", variant_rules,
      field("profileId", &R::profile_id).also("profile_id").holds_place(),
      field("profileData", &R::profile_data).also("profile_data"), field("distortion", &R::distortion),
      field("chromaticAberration", &R::chromatic_aberration).also("chromatic_aberration"),
      field("vignette", &R::vignette), field("defringe", &R::defringe).omit_none());
  return d;
}

// The fields with a default are the ones of several words that have no snake_case second key:
// sharpeningRadius, sharpeningDetail and superResolutionStrength. An object without them gets 1,
// 25 and 1. These are not zero, so dropping a default_to here would change how objects lacking the
// key are treated.
inline const auto& describe(json::Tag<Detail>) {
  using R = Detail;
  static const auto d = json::record<R>(
      "ZevirOperation::Detail", variant_rules, field("sharpening", &R::sharpening),
      field("sharpeningMask", &R::sharpening_mask).also("sharpening_mask"),
      field("sharpeningRadius", &R::sharpening_radius, defaults_to(1.0f)),
      field("sharpeningDetail", &R::sharpening_detail, defaults_to(25.0f)),
      field("luminanceNoiseReduction", &R::luminance_noise_reduction).also("luminance_noise_reduction"),
      field("colorNoiseReduction", &R::color_noise_reduction).also("color_noise_reduction"),
      field("rawDetail", &R::raw_detail).also("raw_detail"),
      field("superResolution", &R::super_resolution).also("super_resolution"),
      field("superResolutionStrength", &R::super_resolution_strength, defaults_to(1.0f)));
  return d;
}

// Blob and path are separate fields, each with its own second key. Nothing in this table ties them
// together or demands that one of them be set.
inline const auto& describe(json::Tag<FlatField>) {
  using R = FlatField;
  static const auto d = json::record<R>("ZevirOperation::FlatField", variant_rules,
                                        field("calibrationBlob", &R::calibration_blob).also("calibration_blob"),
                                        field("calibrationPath", &R::calibration_path).also("calibration_path"));
  return d;
}

// Hsl, curve and grading have no omission mark here, while RangeLocal and ColorRangeLocal put one
// on their hsl and grading. Copying a field line from one local kind to another can therefore
// change the written form. Only paintSource is dropped when unset.
inline const auto& describe(json::Tag<Local>) {
  using R = Local;
  static const auto d = json::record<R>(
      "ZevirOperation::Local", variant_rules, field("mask", &R::mask), field("adjustment", &R::adjustment),
      field("invert", &R::invert, defaults_to(false)),
      field("combine", &R::combine, defaults_to(ZevirMaskCombineMode::replace)),
      field("blendMode", &R::blend_mode, defaults_to(ZevirBlendMode::normal)), field("hsl", &R::hsl),
      field("curve", &R::curve), field("grading", &R::grading), field("paintSource", &R::paint_source).omit_none());
  return d;
}

// There is no invert field in this kind, although RadialGradientLocal has one. An absent
// restorationProtection counts as 0, and absent combine and blendMode as replace and normal.
inline const auto& describe(json::Tag<LinearGradientLocal>) {
  using R = LinearGradientLocal;
  static const auto d = json::record<R>(
      "ZevirOperation::LinearGradientLocal", variant_rules, field("start", &R::start), field("end", &R::end),
      field("feather", &R::feather), field("adjustment", &R::adjustment),
      field("combine", &R::combine, defaults_to(ZevirMaskCombineMode::replace)),
      field("blendMode", &R::blend_mode, defaults_to(ZevirBlendMode::normal)), field("hsl", &R::hsl),
      field("curve", &R::curve), field("grading", &R::grading),
      field("restorationProtection", &R::restoration_protection, defaults_to(0.0f)));
  return d;
}

// Apart from its shape fields and the extra invert, this table uses the same keys and defaults as
// LinearGradientLocal, but the two lists are written out separately. A change to a shared key,
// such as blendMode, has to be made in both.
inline const auto& describe(json::Tag<RadialGradientLocal>) {
  using R = RadialGradientLocal;
  static const auto d = json::record<R>(
      "ZevirOperation::RadialGradientLocal", variant_rules, field("center", &R::center),
      field("radius", &R::radius), field("feather", &R::feather), field("invert", &R::invert, defaults_to(false)),
      field("adjustment", &R::adjustment), field("combine", &R::combine, defaults_to(ZevirMaskCombineMode::replace)),
      field("blendMode", &R::blend_mode, defaults_to(ZevirBlendMode::normal)), field("hsl", &R::hsl),
      field("curve", &R::curve), field("grading", &R::grading),
      field("restorationProtection", &R::restoration_protection, defaults_to(0.0f)));
  return d;
}

// Fields marked omit_none add no key when unset, so a plain luminance range stays short in the
// output. The amount falls back to 1 and not to 0. The spatialMask matters beyond JSON:
// is_portable_operation refuses a range that has one set, while spatialGeometry does not affect
// that test.
inline const auto& describe(json::Tag<RangeLocal>) {
  using R = RangeLocal;
  static const auto d = json::record<R>(
      "ZevirOperation::RangeLocal", variant_rules, field("label", &R::label),
      field("luminanceRange", &R::luminance_range).also("luminance_range"),
      field("luminanceTrapezoid", &R::luminance_trapezoid).omit_none(),
      field("luminanceSamplePoint", &R::luminance_sample_point).omit_none(), field("feather", &R::feather),
      field("amount", &R::amount, defaults_to(1.0f)), field("adjustment", &R::adjustment),
      field("spatialMask", &R::spatial_mask).omit_none(), field("spatialGeometry", &R::spatial_geometry).omit_none(),
      field("hsl", &R::hsl).omit_none(), field("grading", &R::grading).omit_none(),
      field("paintSource", &R::paint_source).omit_none(),
      field("invert", &R::invert, defaults_to(false)),
      field("combine", &R::combine, defaults_to(ZevirMaskCombineMode::replace)),
      field("blendMode", &R::blend_mode, defaults_to(ZevirBlendMode::normal)),
      field("restorationProtection", &R::restoration_protection, defaults_to(0.0f)));
  return d;
}

// The additionalSamples list has both a default and an omission test for the empty list, so an
// empty list leaves no key and the missing key is accepted when read. Second keys exist only for
// hueCenter, hueWidth and saturationRange; sampleRgb, samplePoint and the other names of several
// words have the camelCase key alone.
inline const auto& describe(json::Tag<ColorRangeLocal>) {
  using R = ColorRangeLocal;
  static const auto d = json::record<R>(
      "ZevirOperation::ColorRangeLocal", variant_rules, field("label", &R::label),
      field("sampleRgb", &R::sample_rgb).omit_none(), field("samplePoint", &R::sample_point).omit_none(),
      field("colorAmount", &R::color_amount).omit_none(),
      defaulted_list_field("additionalSamples", &R::additional_samples).omit_if(is_empty_list),
      field("spatialMask", &R::spatial_mask).omit_none(),
      field("spatialGeometry", &R::spatial_geometry).omit_none(), field("paintSource", &R::paint_source).omit_none(),
      field("hsl", &R::hsl).omit_none(), field("grading", &R::grading).omit_none(),
      field("hueCenter", &R::hue_center).also("hue_center"), field("hueWidth", &R::hue_width).also("hue_width"),
      field("saturationRange", &R::saturation_range).also("saturation_range"), field("feather", &R::feather),
      field("amount", &R::amount, defaults_to(1.0f)), field("adjustment", &R::adjustment),
      field("invert", &R::invert, defaults_to(false)),
      field("combine", &R::combine, defaults_to(ZevirMaskCombineMode::replace)),
      field("blendMode", &R::blend_mode, defaults_to(ZevirBlendMode::normal)),
      field("restorationProtection", &R::restoration_protection, defaults_to(0.0f)));
  return d;
}

// The depthPath key carries holds_place here, but LensBlur and DepthRelight declare their own
// depthPath without it. The mark belongs to this kind's field, so the three lines are not
// interchangeable.
inline const auto& describe(json::Tag<DepthRangeLocal>) {
  using R = DepthRangeLocal;
  static const auto d = json::record<R>(
      "ZevirOperation::DepthRangeLocal", variant_rules, field("label", &R::label),
      field("depthBlob", &R::depth_blob).also("depth_blob"),
      field("depthPath", &R::depth_path).also("depth_path").holds_place(),
      field("depthRange", &R::depth_range).also("depth_range"), field("feather", &R::feather),
      field("adjustment", &R::adjustment), field("invert", &R::invert, defaults_to(false)),
      field("combine", &R::combine, defaults_to(ZevirMaskCombineMode::replace)),
      field("blendMode", &R::blend_mode, defaults_to(ZevirBlendMode::normal)),
      field("restorationProtection", &R::restoration_protection, defaults_to(0.0f)));
  return d;
}

// No field of this kind has a default or an omission test. The depth source uses the same keys as
// DepthRangeLocal and DepthRelight: depthBlob and depthPath with their snake_case forms.
inline const auto& describe(json::Tag<LensBlur>) {
  using R = LensBlur;
  static const auto d = json::record<R>(
      "ZevirOperation::LensBlur", variant_rules, field("depthBlob", &R::depth_blob).also("depth_blob"),
      field("depthPath", &R::depth_path).also("depth_path"),
      field("focusDepth", &R::focus_depth).also("focus_depth"), field("radius", &R::radius),
      field("feather", &R::feather), field("bokeh", &R::bokeh));
  return d;
}

// Chained calls add up: radiusY gets both a second key, "radius_y", and omission when unset. The
// plain radius has neither, so an operation with no separate vertical value writes radius alone.
inline const auto& describe(json::Tag<Retouch>) {
  using R = Retouch;
  static const auto d = json::record<R>(
      "ZevirOperation::Retouch", variant_rules, field("mode", &R::mode),
      field("sourcePoint", &R::source_point).also("source_point"),
      field("targetPoint", &R::target_point).also("target_point"), field("radius", &R::radius),
      field("radiusY", &R::radius_y).also("radius_y").omit_none(), field("feather", &R::feather),
      field("opacity", &R::opacity), field("targetMask", &R::target_mask).omit_none(),
      field("paintSource", &R::paint_source).omit_none());
  return d;
}

// Several sliders have a default of 0 while others, such as skinSmoothing, name none.
// BodyContourFocus is the exception among the numeric defaults, with 0.55, so an object that lacks
// it must not be taken as having focus 0. The three bodyContour, bodyShape and bodyContourFocus
// fields have a default but no second key.
inline const auto& describe(json::Tag<PortraitRetouch>) {
  using R = PortraitRetouch;
  // Only bodyShape pairs its default with an omission test: a value of 0 writes no key and reads
  // back as 0. BodyContour has the same default without the test, so the two behave differently on
  // writing.
  static const auto d = json::record<R>(
      "ZevirOperation::PortraitRetouch", variant_rules, field("faceId", &R::face_id).also("face_id"),
      field("faceIndex", &R::face_index).also("face_index"),
      field("skinSmoothing", &R::skin_smoothing).also("skin_smoothing"),
      field("skinTexture", &R::skin_texture, defaults_to(0.0f)).also("skin_texture"),
      field("shineRemoval", &R::shine_removal).also("shine_removal"),
      field("blemishRemoval", &R::blemish_removal).also("blemish_removal"),
      field("eyeEnhancement", &R::eye_enhancement).also("eye_enhancement"),
      field("teethWhitening", &R::teeth_whitening).also("teeth_whitening"),
      field("faceBrightening", &R::face_brightening, defaults_to(0.0f)).also("face_brightening"),
      field("faceSlimming", &R::face_slimming, defaults_to(0.0f)).also("face_slimming"),
      field("bodyAdjustment", &R::body_adjustment).also("body_adjustment"),
      field("bodyContour", &R::body_contour, defaults_to(0.0f)), field("bodyShape", &R::body_shape, defaults_to(0.0f)).omit_if(is_zero),
      field("bodyContourFocus", &R::body_contour_focus, defaults_to(0.55f)),
      field("invert", &R::invert, defaults_to(false)),
      field("combine", &R::combine, defaults_to(ZevirMaskCombineMode::replace)), field("mask", &R::mask));
  return d;
}

// Uses the same "params" key as Atmosphere and adds the mask with its invert and combine settings.
// Those last two may be absent, and then mean false and replace.
inline const auto& describe(json::Tag<AtmosphereLocal>) {
  using R = AtmosphereLocal;
  static const auto d = json::record<R>(
      "ZevirOperation::AtmosphereLocal", variant_rules, field("params", &R::params), field("mask", &R::mask),
      field("invert", &R::invert, defaults_to(false)),
      field("combine", &R::combine, defaults_to(ZevirMaskCombineMode::replace)));
  return d;
}

// Each default here is matched by an omission test for the same value. An operation with no radius
// or mask, an empty mask stack, invert false and combine replace writes none of those five keys,
// and reading it gives the same state back. If a default changes, its test (is_false, is_replace
// or is_empty_list) must change with it.
inline const auto& describe(json::Tag<DepthRelight>) {
  using R = DepthRelight;
  static const auto d = json::record<R>(
      "ZevirOperation::DepthRelight", variant_rules, field("radius", &R::radius).omit_none(),
      field("depthBlob", &R::depth_blob).also("depth_blob"), field("depthPath", &R::depth_path).also("depth_path"),
      field("amount", &R::amount), field("lightPosition", &R::light_position).also("light_position"),
      field("softness", &R::softness), field("warmthNear", &R::warmth_near).also("warmth_near"),
      field("warmthFar", &R::warmth_far).also("warmth_far"),
      field("brightnessNear", &R::brightness_near).also("brightness_near"),
      field("brightnessFar", &R::brightness_far).also("brightness_far"), field("mask", &R::mask).omit_none(),
      defaulted_list_field("maskStack", &R::mask_stack).omit_if(is_empty_list),
      field("invert", &R::invert, defaults_to(false)).omit_if(is_false),
      field("combine", &R::combine, defaults_to(ZevirMaskCombineMode::replace)).omit_if(is_replace));
  return d;
}

// Absent strength means 1, so a sky without the key is applied in full, while the absent
// environment, offset and edgeDecontamination values mean 0. FitMode falls back to cover. OffsetX,
// offsetY and fitMode accept no snake_case second key, unlike the environment fields beside them.
inline const auto& describe(json::Tag<SkyReplacement>) {
  using R = SkyReplacement;
  static const auto d = json::record<R>(
      "ZevirOperation::SkyReplacement", variant_rules, field("skyBlob", &R::sky_blob).also("sky_blob"),
      field("skyPath", &R::sky_path).also("sky_path"), field("horizon", &R::horizon),
      field("rotationDegrees", &R::rotation_degrees).also("rotation_degrees"), field("scale", &R::scale),
      field("relight", &R::relight), field("reflection", &R::reflection),
      field("edgeRefinement", &R::edge_refinement).also("edge_refinement"),
      field("edgeDecontamination", &R::edge_decontamination, defaults_to(0.0f)).also("edge_decontamination"),
      field("strength", &R::strength, defaults_to(1.0f)),
      field("environmentLight", &R::environment_light, defaults_to(0.0f)).also("environment_light"),
      field("environmentWarmth", &R::environment_warmth, defaults_to(0.0f)).also("environment_warmth"),
      field("environmentTint", &R::environment_tint, defaults_to(0.0f)).also("environment_tint"),
      field("offsetX", &R::offset_x, defaults_to(0.0f)), field("offsetY", &R::offset_y, defaults_to(0.0f)),
      field("fitMode", &R::fit_mode, defaults_to(ZevirSkyFitMode::cover)),
      field("invert", &R::invert, defaults_to(false)),
      field("combine", &R::combine, defaults_to(ZevirMaskCombineMode::replace)), field("mask", &R::mask));
  return d;
}

// Mixes three treatments of generation settings. Prompt and seed carry holds_place;
// negativePrompt, denoisingStrength, contextMargin, guidanceScale, inferenceSteps and
// activeDenoisingSteps are left out when unset; candidateId, inputRecipeHash and acceptedAt have
// neither mark. A new setting has to be given the right one deliberately, since it decides how an
// unset value appears in the JSON.
inline const auto& describe(json::Tag<GeneratedPatch>) {
  using R = GeneratedPatch;
  // An absent mode is read as inpaint and an absent strength as 1. The mask field and the maskBlob
  // and maskPath pair are independent entries, and only mask is dropped when unset.
  static const auto d = json::record<R>(
      "ZevirOperation::GeneratedPatch", variant_rules, field("mask", &R::mask).omit_none(),
      field("patchBlob", &R::patch_blob).also("patch_blob"), field("patchPath", &R::patch_path).also("patch_path"),
      field("maskBlob", &R::mask_blob).also("mask_blob"), field("maskPath", &R::mask_path).also("mask_path"),
      field("strength", &R::strength, defaults_to(1.0f)), field("invert", &R::invert, defaults_to(false)),
      field("combine", &R::combine, defaults_to(ZevirMaskCombineMode::replace)),
      field("prompt", &R::prompt).holds_place(), field("negativePrompt", &R::negative_prompt).omit_none(),
      field("denoisingStrength", &R::denoising_strength).omit_none(),
      field("contextMargin", &R::context_margin).omit_none(), field("seed", &R::seed).holds_place(),
      field("guidanceScale", &R::guidance_scale).also("guidance_scale").omit_none(),
      field("inferenceSteps", &R::inference_steps).also("inference_steps").omit_none(),
      field("activeDenoisingSteps", &R::active_denoising_steps).omit_none(),
      field("modelProfile", &R::model_profile).also("model_profile"),
      field("mode", &R::mode, defaults_to(ZevirGenerationMode::inpaint)),
      field("candidateId", &R::candidate_id).also("candidate_id"),
      field("inputRecipeHash", &R::input_recipe_hash).also("input_recipe_hash"),
      field("acceptedAt", &R::accepted_at).also("accepted_at"));
  return d;
}

// Follows GeneratedPatch for the patch source, prompt, seed and acceptance fields, but has a
// canvas in place of the masks and no invert, combine or mode. The restorationProtection field,
// with default 0, is not present in GeneratedPatch.
inline const auto& describe(json::Tag<GeneratedCanvas>) {
  using R = GeneratedCanvas;
  static const auto d = json::record<R>(
      "ZevirOperation::GeneratedCanvas", variant_rules, field("patchBlob", &R::patch_blob).also("patch_blob"),
      field("patchPath", &R::patch_path).also("patch_path"), field("strength", &R::strength, defaults_to(1.0f)),
      field("restorationProtection", &R::restoration_protection, defaults_to(0.0f)), field("canvas", &R::canvas),
      field("prompt", &R::prompt).holds_place(), field("seed", &R::seed).holds_place(),
      field("modelProfile", &R::model_profile).also("model_profile"),
      field("candidateId", &R::candidate_id).also("candidate_id"),
      field("inputRecipeHash", &R::input_recipe_hash).also("input_recipe_hash"),
      field("acceptedAt", &R::accepted_at).also("accepted_at"));
  return d;
}

}  // namespace ambrisa::editing::operations

namespace ambrisa::editing {

// Stands in the outer namespace, beside the document type, and uses record_rules because the
// document is a record of its own and not a kind of the operation union.
inline const auto& describe(json::Tag<ZevirEditDocument>) {
  using R = ZevirEditDocument;
  // Operations uses list_field, not the defaulted_list_field of the optional lists above, so no
  // default is declared for a document without that key. None of the document's keys registers a
  // snake_case second form.
  static const auto d = json::record<R>(
      "ZevirEditDocument", record_rules, field("version", &R::version), field("documentId", &R::document_id),
      field("assetId", &R::asset_id), field("source", &R::source), field("rapidBuild", &R::rapid_build),
      field("revision", &R::revision), list_field("operations", &R::operations),
      field("savedAtUnixSeconds", &R::saved_at_unix_seconds));
  return d;
}

}  // namespace ambrisa::editing

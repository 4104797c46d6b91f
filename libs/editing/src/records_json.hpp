/*
 * Pairs the JSON keys of each edit parameter record with pointers to the members they fill. A
 * describe overload keeps its descriptor in a function-local static, so it is built once, on the
 * first call, even if threads race for it, and callers share one const reference. Overloads are
 * found by argument-dependent lookup on json::Tag, so each has to live in a namespace associated
 * with the type it describes. Return types are deduced, so a body must come before any direct call
 * to it. Keys are part of stored documents, while member names can change freely as long as the
 * pointer follows.
 */
#pragma once

// Descriptors of the parameter records nested in edit operations, in the
// declaration order that the array form and every writer follow.

#include "ambrisa/editing/adjustment.hpp"
#include "ambrisa/editing/color_records.hpp"
#include "ambrisa/editing/detail_records.hpp"
#include "ambrisa/editing/document.hpp"
#include "ambrisa/editing/lens_records.hpp"
#include "ambrisa/editing/masks.hpp"
#include "codecs.hpp"
#include "enums_json.hpp"
#include "rules_json.hpp"

namespace ambrisa::editing {

using json::defaults_to;
using json::field;

// ---- masks

inline const auto& describe(json::Tag<AffineTransform>) {
  using R = AffineTransform;
  // In array form this record is a, b, c, d, e, f, told apart by position alone. Swapping two
  // fields here would read existing arrays into the wrong members.
  static const auto d = json::record<R>("AffineTransform", record_rules, field("a", &R::a), field("b", &R::b),
                                        field("c", &R::c), field("d", &R::d), field("e", &R::e), field("f", &R::f));
  return d;
}

// Keeps points and labels as two separate lists. The descriptor sets no relation between their
// lengths, so a prompt with three points and two labels is not turned down by anything stated
// here.
inline const auto& describe(json::Tag<ZevirSemanticPointsPrompt>) {
  using R = ZevirSemanticPointsPrompt;
  // The options are filled by position, so the three flags take their meaning from the member
  // order of RecordOptions. Inserting or moving a member there changes this record without
  // touching this line. It stands in for record_rules, which the plain records below use.
  static constexpr json::RecordOptions object_only{json::Unknown::skip, true, true, true};
  static const auto d = json::record<R>("ZevirSemanticMaskPrompt::Points", object_only,
                                        list_field("points", &R::points), list_field("labels", &R::labels));
  return d;
}

}  // namespace ambrisa::editing

namespace ambrisa::json {
// The prompt's alternatives are plain arrays; its descriptor is found through this tag.
inline const auto& describe_tagged(Tag<editing::ZevirSemanticMaskPrompt>) {
  // The alternative's name and its content sit side by side under two keys: for a box, kind says
  // box and value holds the array. An array has no keys of its own among which a tag could be
  // placed. The three names pair with the alternatives by position, so the list must change
  // together with the type.
  static const auto d = adjacent<editing::ZevirSemanticMaskPrompt>("ZevirSemanticMaskPrompt", "kind", "value",
                                                                   {"point", "points", "box"});
  return d;
}
}  // namespace ambrisa::json

namespace ambrisa::editing {

inline const auto& describe(json::Tag<ZevirMaskRef>) {
  using R = ZevirMaskRef;
  // Five tuning values have fallbacks: feather, edge and edgeOffset take 0, while contrast and
  // opacity take 1. A reference that leaves them out therefore loads at opacity 1 instead of
  // vanishing at 0. The other fields name no fallback here.
  static const auto d = json::record<R>(
      "ZevirMaskRef", record_rules, field("maskBlob", &R::mask_blob), field("sourceBlob", &R::source_blob),
      field("maskPath", &R::mask_path), field("width", &R::width), field("height", &R::height),
      field("inputStage", &R::input_stage), field("transform", &R::transform),
      field("feather", &R::feather, defaults_to(0.0f)), field("contrast", &R::contrast, defaults_to(1.0f)),
      field("opacity", &R::opacity, defaults_to(1.0f)), field("edge", &R::edge, defaults_to(0.0f)),
      field("edgeOffset", &R::edge_offset, defaults_to(0.0f)), field("semanticKind", &R::semantic_kind),
      field("semanticPart", &R::semantic_part), field("label", &R::label),
      field("modelProfile", &R::model_profile), field("prompt", &R::prompt));
  return d;
}

inline const auto& describe(json::Tag<ZevirCutoutMaskLayer>) {
  using R = ZevirCutoutMaskLayer;
  // A layer that gives only its mask is read as not inverted and combined by replace. Changing
  // either fallback would alter the meaning of stored layers that rely on it.
  static const auto d =
      json::record<R>("ZevirCutoutMaskLayer", record_rules, field("mask", &R::mask),
                      field("invert", &R::invert, defaults_to(false)),
                      field("combine", &R::combine, defaults_to(ZevirMaskCombineMode::replace)));
  return d;
}

inline const auto& describe(json::Tag<ZevirPaintDabSource>) {
  using R = ZevirPaintDabSource;
  // None of the four values has a fallback. Adding one later keeps existing data readable, whereas
  // a new field without one may not be present in older dabs.
  static const auto d = json::record<R>("ZevirPaintDabSource", record_rules, field("point", &R::point),
                                        field("radius", &R::radius), field("flow", &R::flow),
                                        field("hardness", &R::hardness));
  return d;
}

inline const auto& describe(json::Tag<ZevirPaintShapeSource>) {
  using R = ZevirPaintShapeSource;
  // Flow and hardness appear both here and on the single dabs. The descriptor carries the two
  // levels independently and does not derive one from the other, so code that paints has to decide
  // how they combine.
  static const auto d = json::record<R>(
      "ZevirPaintShapeSource", record_rules, list_field("dabs", &R::dabs), field("combine", &R::combine),
      field("flow", &R::flow), field("maskValue", &R::mask_value), field("hardness", &R::hardness),
      field("feather", &R::feather), field("invert", &R::invert));
  return d;
}

inline const auto& describe(json::Tag<ZevirPaintMaskSource>) {
  using R = ZevirPaintMaskSource;
  // A raster blob and a list of shapes can stand in the same record. Nothing here makes them
  // exclusive, and neither is computed from the other while the descriptor is built.
  static const auto d = json::record<R>("ZevirPaintMaskSource", record_rules, field("rasterBlob", &R::raster_blob),
                                        list_field("shapes", &R::shapes));
  return d;
}

inline const auto& describe(json::Tag<ZevirColorRangeSample>) {
  using R = ZevirColorRangeSample;
  // Holds the colour next to the point. The descriptor carries both as given, so moving the point
  // does not refresh rgb by itself.
  static const auto d =
      json::record<R>("ZevirColorRangeSample", record_rules, field("rgb", &R::rgb), field("point", &R::point));
  return d;
}

namespace range_geometry {
inline const auto& describe(json::Tag<Linear>) {
  // Uses variant_rules because this is one alternative of a tagged geometry. Its fields share an
  // object with the kind key, so no alternative should gain a field of that name. The overload
  // stands in range_geometry because lookup through Tag searches the namespace of Linear.
  static const auto d = json::record<Linear>("ZevirRangeGeometry::Linear", variant_rules,
                                             field("start", &Linear::start), field("end", &Linear::end));
  return d;
}
inline const auto& describe(json::Tag<Radial>) {
  // Feather and invert exist only on this alternative; Linear has just its two end points.
  // Changing a geometry from radial to linear therefore has nowhere to keep them.
  static const auto d =
      json::record<Radial>("ZevirRangeGeometry::Radial", variant_rules, field("center", &Radial::center),
                           field("radius", &Radial::radius), field("feather", &Radial::feather),
                           field("invert", &Radial::invert));
  return d;
}
inline const auto& describe(json::Tag<Composite>) {
  // A composite lists components, and a component has a geometry of its own, so these descriptors
  // can lead back to one another. Do not call describe for the same type while d is being
  // initialised: re-entering a static's initialisation is undefined behaviour.
  static const auto d = json::record<Composite>("ZevirRangeGeometry::Composite", variant_rules,
                                                list_field("components", &Composite::components));
  return d;
}
// Found through the alternatives' namespace.
inline const auto& describe_tagged(json::Tag<ZevirRangeGeometry>) {
  // Takes only a tag key, with no content key as in the semantic prompt, since these alternatives
  // are objects. The names pair with the alternatives by position, and names_or_index admits a
  // number as the tag too. Reordering the list would therefore change what stored numbers mean, so
  // new shapes belong at the end.
  static const auto d = json::tagged<ZevirRangeGeometry>("ZevirRangeGeometry", "kind", {"linear", "radial", "composite"},
                                                         json::TagValues::names_or_index);
  return d;
}
}  // namespace range_geometry

inline const auto& describe(json::Tag<ZevirRangeGeometryComponent>) {
  using R = ZevirRangeGeometryComponent;
  // Outside range_geometry because the component type itself belongs to the outer namespace, where
  // lookup through its Tag will search. Combine has no fallback here, unlike in the cutout layer
  // above.
  static const auto d = json::record<R>("ZevirRangeGeometryComponent", record_rules,
                                        field("geometry", &R::geometry), field("combine", &R::combine));
  return d;
}

// ---- the adjustment

inline const auto& describe(json::Tag<ZevirAdjustment>) {
  using R = ZevirAdjustment;
  // A default-made adjustment supplies the fallbacks, so they are written once, in the struct
  // itself, and cannot drift from it. It must come before d, whose initialiser reads it, and being
  // static it also outlives d, since statics are destroyed in reverse order.
  static const R z{};
  // Each entry names its member twice, once as a pointer and once as the fallback. A slip such as
  // pairing tint with z.texture still compiles when the types agree, so check both halves when
  // adding a line. A member without a line here does not take part in reading or writing. Changing
  // an initialiser in the struct also changes how stored adjustments that omit that key are read.
  static const auto d = json::record<R>(
      "ZevirAdjustment", record_rules, field("exposureEv", &R::exposure_ev, defaults_to(z.exposure_ev)),
      field("contrast", &R::contrast, defaults_to(z.contrast)),
      field("highlights", &R::highlights, defaults_to(z.highlights)),
      field("shadows", &R::shadows, defaults_to(z.shadows)), field("whites", &R::whites, defaults_to(z.whites)),
      field("blacks", &R::blacks, defaults_to(z.blacks)),
      field("temperatureKelvin", &R::temperature_kelvin, defaults_to(z.temperature_kelvin)),
      field("temperatureRelative", &R::temperature_relative, defaults_to(z.temperature_relative)),
      field("tint", &R::tint, defaults_to(z.tint)), field("saturation", &R::saturation, defaults_to(z.saturation)),
      field("vibrance", &R::vibrance, defaults_to(z.vibrance)), field("texture", &R::texture, defaults_to(z.texture)),
      field("clarity", &R::clarity, defaults_to(z.clarity)), field("dehaze", &R::dehaze, defaults_to(z.dehaze)),
      field("grain", &R::grain, defaults_to(z.grain)), field("vignette", &R::vignette, defaults_to(z.vignette)),
      field("vignetteMidpoint", &R::vignette_midpoint, defaults_to(z.vignette_midpoint)),
      field("vignetteStyle", &R::vignette_style, defaults_to(z.vignette_style)),
      field("vignetteFeather", &R::vignette_feather, defaults_to(z.vignette_feather)),
      field("vignetteRoundness", &R::vignette_roundness, defaults_to(z.vignette_roundness)),
      field("vignetteHighlightContrast", &R::vignette_highlight_contrast, defaults_to(z.vignette_highlight_contrast)),
      field("lensVignette", &R::lens_vignette, defaults_to(z.lens_vignette)),
      field("lensVignetteMidpoint", &R::lens_vignette_midpoint, defaults_to(z.lens_vignette_midpoint)),
      field("sharpness", &R::sharpness, defaults_to(z.sharpness)),
      field("luminanceNoiseReduction", &R::luminance_noise_reduction, defaults_to(z.luminance_noise_reduction)),
      field("colorNoiseReduction", &R::color_noise_reduction, defaults_to(z.color_noise_reduction)),
      field("luminanceNoiseDetail", &R::luminance_noise_detail, defaults_to(z.luminance_noise_detail)),
      field("luminanceNoiseContrast", &R::luminance_noise_contrast, defaults_to(z.luminance_noise_contrast)),
      field("colorNoiseDetail", &R::color_noise_detail, defaults_to(z.color_noise_detail)),
      field("colorNoiseSmoothness", &R::color_noise_smoothness, defaults_to(z.color_noise_smoothness)),
      field("grainSize", &R::grain_size, defaults_to(z.grain_size)),
      field("grainRoughness", &R::grain_roughness, defaults_to(z.grain_roughness)),
      field("grainColor", &R::grain_color, defaults_to(z.grain_color)),
      field("grainShadowBias", &R::grain_shadow_bias, defaults_to(z.grain_shadow_bias)),
      field("grainHighlightProtection", &R::grain_highlight_protection, defaults_to(z.grain_highlight_protection)),
      field("grainSeed", &R::grain_seed, defaults_to(z.grain_seed)),
      field("colorTransferStrength", &R::color_transfer_strength, defaults_to(z.color_transfer_strength)),
      field("colorTransferSourceMean", &R::color_transfer_source_mean, defaults_to(z.color_transfer_source_mean)),
      field("colorTransferSourceStd", &R::color_transfer_source_std, defaults_to(z.color_transfer_source_std)),
      field("colorTransferTargetMean", &R::color_transfer_target_mean, defaults_to(z.color_transfer_target_mean)),
      field("colorTransferTargetStd", &R::color_transfer_target_std, defaults_to(z.color_transfer_target_std)),
      field("colorTransferPreserveLuminance", &R::color_transfer_preserve_luminance,
            defaults_to(z.color_transfer_preserve_luminance)));
  return d;
}

// ---- colour and tone

inline const auto& describe(json::Tag<ZevirParametricToneCurve>) {
  using R = ZevirParametricToneCurve;
  // Four region amounts come first, followed by the three splits that lie between them. The
  // descriptor does not require the splits to rise from shadowSplit to highlightSplit; it only
  // maps them.
  static const auto d = json::record<R>(
      "ZevirParametricToneCurve", record_rules, field("shadows", &R::shadows), field("darks", &R::darks),
      field("lights", &R::lights), field("highlights", &R::highlights), field("shadowSplit", &R::shadow_split),
      field("midtoneSplit", &R::midtone_split), field("highlightSplit", &R::highlight_split));
  return d;
}

inline const auto& describe(json::Tag<ZevirToneCurveChannelData>) {
  using R = ZevirToneCurveChannelData;
  // Has the same channel and points pair that opens ZevirToneCurve, without the additional curves
  // or the parametric part, so this record does not nest further curves.
  static const auto d = json::record<R>("ZevirToneCurveChannelData", record_rules, field("channel", &R::channel),
                                        list_field("points", &R::points));
  return d;
}

inline const auto& describe(json::Tag<ZevirToneCurve>) {
  using R = ZevirToneCurve;
  // The first channel's points sit directly in the record, and further channels go into
  // additionalCurves. That list is a defaulted one, so a curve for a single channel does not
  // depend on the key being there, while points has no such leniency.
  static const auto d = json::record<R>(
      "ZevirToneCurve", record_rules, field("channel", &R::channel), list_field("points", &R::points),
      defaulted_list_field("additionalCurves", &R::additional_curves),
      field("parametric", &R::parametric));
  return d;
}

inline const auto& describe(json::Tag<ZevirHslMixerChannel>) {
  using R = ZevirHslMixerChannel;
  // One mixer entry, in the order hue, saturation, luminance. The array form depends on that
  // order, so 10, 0, 5 means hue 10, saturation 0 and luminance 5.
  static const auto d = json::record<R>("ZevirHslMixerChannel", record_rules, field("hue", &R::hue),
                                        field("saturation", &R::saturation), field("luminance", &R::luminance));
  return d;
}

inline const auto& describe(json::Tag<ZevirHslMixer>) {
  // Channels goes through plain field instead of list_field, so the member's own type decides how
  // it is read. Entries carry no channel name, which leaves position as the only thing that tells
  // them apart.
  static const auto d =
      json::record<ZevirHslMixer>("ZevirHslMixer", record_rules, field("channels", &ZevirHslMixer::channels));
  return d;
}

// The grading record and the body of "colorGrading" share their fields.
template <class R>
auto describe_grading(std::string_view name, json::RecordOptions options) {
  // Works for any R that has these six members, and name and options let the two users differ in
  // everything but the fields. Only global and blending have fallbacks, zero on three axes and 50.
  // A change here affects both users at once. The descriptor is returned by value, so the caller
  // must store it.
  return json::record<R>(name, options, field("shadows", &R::shadows), field("midtones", &R::midtones),
                         field("highlights", &R::highlights), field("global", &R::global, defaults_to(Float3{0, 0, 0})),
                         field("balance", &R::balance), field("blending", &R::blending, defaults_to(50.0f)));
}

inline const auto& describe(json::Tag<ZevirLocalColorGrading>) {
  // The static is what makes returning a reference valid: describe_grading hands back a temporary,
  // and binding the result to that would leave it dangling. The name is a literal, so the
  // string_view stays good for the whole run.
  static const auto d = describe_grading<ZevirLocalColorGrading>("ZevirLocalColorGrading", record_rules);
  return d;
}

inline const auto& describe(json::Tag<ZevirSceneToneMap>) {
  using R = ZevirSceneToneMap;
  // All four fields come without a fallback. Exposure and contrast here are separate from the
  // fields of the same key in ZevirAdjustment, and neither record reads the other.
  static const auto d = json::record<R>("ZevirSceneToneMap", record_rules, field("mode", &R::mode),
                                        field("strength", &R::strength), field("exposureEv", &R::exposure_ev),
                                        field("contrast", &R::contrast));
  return d;
}

inline const auto& describe(json::Tag<ZevirPointColor>) {
  using R = ZevirPointColor;
  // Two triples share the words hue, saturation and luminance: the sample fields say which colour
  // is meant, and the last three belong to the change made to it. Range and variance stand between
  // them, which matters for the array form.
  static const auto d = json::record<R>(
      "ZevirPointColor", record_rules, field("sampleHue", &R::sample_hue),
      field("sampleSaturation", &R::sample_saturation), field("sampleLuminance", &R::sample_luminance),
      field("range", &R::range), field("variance", &R::variance), field("hue", &R::hue),
      field("saturation", &R::saturation), field("luminance", &R::luminance));
  return d;
}

inline const auto& describe(json::Tag<ZevirColorHarmonizer>) {
  using R = ZevirColorHarmonizer;
  // The number of custom nodes is stored beside customHue and nodeSaturation, not worked out from
  // them. The descriptor does not compare them, so whoever edits one has to keep the others in
  // step.
  static const auto d = json::record<R>(
      "ZevirColorHarmonizer", record_rules, field("rule", &R::rule), field("anchorHue", &R::anchor_hue),
      field("pullStrength", &R::pull_strength), field("neutralProtection", &R::neutral_protection),
      field("pullWidth", &R::pull_width), field("customHue", &R::custom_hue),
      field("numCustomNodes", &R::num_custom_nodes), field("nodeSaturation", &R::node_saturation),
      field("smoothing", &R::smoothing));
  return d;
}

inline const auto& describe(json::Tag<ZevirColorBalanceRgb>) {
  using R = ZevirColorBalanceRgb;
  // The first six fields have no fallback; the eleven from shadowsLift onwards fall back to 0. A
  // record holding only the first six therefore loads with those eleven at zero. Give any field
  // added at the end a fallback too, so that such records stay readable.
  static const auto d = json::record<R>(
      "ZevirColorBalanceRgb", record_rules, field("contrast", &R::contrast), field("greyFulcrum", &R::grey_fulcrum),
      field("saturationGlobal", &R::saturation_global), field("saturationShadows", &R::saturation_shadows),
      field("saturationMidtones", &R::saturation_midtones),
      field("saturationHighlights", &R::saturation_highlights),
      field("shadowsLift", &R::shadows_lift, defaults_to(0.0f)),
      field("midtonesPower", &R::midtones_power, defaults_to(0.0f)),
      field("highlightsGain", &R::highlights_gain, defaults_to(0.0f)),
      field("shadowsChroma", &R::shadows_chroma, defaults_to(0.0f)),
      field("midtonesChroma", &R::midtones_chroma, defaults_to(0.0f)),
      field("highlightsChroma", &R::highlights_chroma, defaults_to(0.0f)),
      field("shadowsHue", &R::shadows_hue, defaults_to(0.0f)), field("midtonesHue", &R::midtones_hue, defaults_to(0.0f)),
      field("highlightsHue", &R::highlights_hue, defaults_to(0.0f)),
      field("vibrance", &R::vibrance, defaults_to(0.0f)), field("brilliance", &R::brilliance, defaults_to(0.0f)));
  return d;
}

inline const auto& describe(json::Tag<ZevirToneEqualizer>) {
  using R = ZevirToneEqualizer;
  // The fallback spells out std::uint32_t because a bare 8 would be an int. With omit_none,
  // highlightBands is left out of the output when it holds nothing, so a record without it is not
  // written with an empty entry.
  static const auto d = json::record<R>(
      "ZevirToneEqualizer", record_rules, field("bands", &R::bands), field("highlightBands", &R::highlight_bands).omit_none(),
      field("maskBlurRadius", &R::mask_blur_radius, defaults_to(std::uint32_t{8})),
      field("maskContrast", &R::mask_contrast, defaults_to(0.0f)),
      field("exposureCompensation", &R::exposure_compensation, defaults_to(0.0f)));
  return d;
}

inline const auto& describe(json::Tag<ZevirContrastEqualizer>) {
  using R = ZevirContrastEqualizer;
  // Here too the type is written out: a bare 4 would be an int, not a std::uint8_t. The scale
  // lists have no fallback, only edgeThreshold with 0.08 and maxScale with 4.
  static const auto d = json::record<R>(
      "ZevirContrastEqualizer", record_rules, field("lumaScales", &R::luma_scales),
      field("chromaScales", &R::chroma_scales), field("edgeThreshold", &R::edge_threshold, defaults_to(0.08f)),
      field("maxScale", &R::max_scale, defaults_to(std::uint8_t{4})));
  return d;
}

inline const auto& describe(json::Tag<ZevirColorCalibration>) {
  using R = ZevirColorCalibration;
  // Mix is dropped on writing when it is exactly 1, and reading an absent mix gives 1, so the
  // value survives the round trip. The two must change together: with a fallback of 0.5, a saved
  // mix of 1 would be omitted and come back as 0.5. A mix of 0.999 is not exactly one and is
  // written.
  static const auto d = json::record<R>(
      "ZevirColorCalibration", record_rules, field("mix", &R::mix, defaults_to(1.0f)).omit_if(is_exactly_one), field("method", &R::method),
      field("workingSpace", &R::working_space, defaults_to(ZevirCalibrationWorkingSpace::srgb_d65)),
      field("sourceTemperatureKelvin", &R::source_temperature_kelvin),
      field("targetTemperatureKelvin", &R::target_temperature_kelvin), field("strength", &R::strength),
      field("channelMatrix", &R::channel_matrix), field("saturation", &R::saturation),
      field("brightnessEv", &R::brightness_ev), field("gray", &R::gray), field("monochrome", &R::monochrome),
      field("gamutCompression", &R::gamut_compression, defaults_to(1.0f)));
  return d;
}

inline const auto& describe(json::Tag<ZevirColorPrimaries>) {
  using R = ZevirColorPrimaries;
  // None of the ten fields has a fallback, so this descriptor offers no value to stand in for a
  // key left out. Keep that in mind before adding an eleventh.
  static const auto d = json::record<R>(
      "ZevirColorPrimaries", record_rules, field("whiteLevel", &R::white_level),
      field("gamutCoverage", &R::gamut_coverage), field("sigmaL", &R::sigma_l), field("sigmaRho", &R::sigma_rho),
      field("sigmaTheta", &R::sigma_theta), field("neutralProtection", &R::neutral_protection),
      field("interpolation", &R::interpolation), field("hue", &R::hue), field("saturation", &R::saturation),
      field("brightness", &R::brightness));
  return d;
}

inline const auto& describe(json::Tag<ZevirDrawStroke>) {
  using R = ZevirDrawStroke;
  // Pressures and tilts are defaulted lists, unlike points, so a stroke from a device that reports
  // neither can still be described. Code that looks them up by point index must allow for lists
  // shorter than points. Eraser falls back to false, which makes an unmarked stroke a drawing one.
  static const auto d = json::record<R>(
      "ZevirDrawStroke", record_rules, list_field("points", &R::points),
      defaulted_list_field("pressures", &R::pressures), defaulted_list_field("tilts", &R::tilts), field("color", &R::color),
      field("size", &R::size), field("opacity", &R::opacity), field("eraser", &R::eraser, defaults_to(false)));
  return d;
}

inline const auto& describe(json::Tag<ZevirDrawLayer>) {
  using R = ZevirDrawLayer;
  // A layer can name stored pixels by blob or path and also carry strokes. Strokes is a defaulted
  // list, so a layer made only of pixels need not have the key.
  static const auto d = json::record<R>(
      "ZevirDrawLayer", record_rules, field("layerBlob", &R::layer_blob), field("layerPath", &R::layer_path),
      field("opacity", &R::opacity), field("blendMode", &R::blend_mode), field("offset", &R::offset),
      field("scale", &R::scale), defaulted_list_field("strokes", &R::strokes));
  return d;
}

inline const auto& describe(json::Tag<ZevirFilmGrain>) {
  using R = ZevirFilmGrain;
  // The seed falls back to a fixed 0 and not to a random number, so a grain saved without one gets
  // the same seed on every load. The other fields have no fallback, in contrast to the grain
  // fields of ZevirAdjustment.
  static const auto d = json::record<R>(
      "ZevirFilmGrain", record_rules, field("amount", &R::amount), field("size", &R::size),
      field("roughness", &R::roughness), field("color", &R::color), field("shadowBias", &R::shadow_bias),
      field("highlightProtection", &R::highlight_protection), field("seed", &R::seed, defaults_to(std::uint32_t{0})));
  return d;
}

inline const auto& describe(json::Tag<ZevirColorTransfer>) {
  using R = ZevirColorTransfer;
  // The same six values appear in ZevirAdjustment under the colorTransfer prefix. There they have
  // fallbacks taken from the struct; here they have none, so the two are not interchangeable when
  // keys are left out.
  static const auto d = json::record<R>(
      "ZevirColorTransfer", record_rules, field("sourceMean", &R::source_mean), field("sourceStd", &R::source_std),
      field("targetMean", &R::target_mean), field("targetStd", &R::target_std), field("strength", &R::strength),
      field("preserveLuminance", &R::preserve_luminance));
  return d;
}

inline const auto& describe(json::Tag<ZevirAtmosphereParams>) {
  using R = ZevirAtmosphereParams;
  // Fog, glow, warmth and depth have no fallback, whereas the three ray fields do. Rays falls back
  // to 0 while length and position get 55 and (0.5, 0.35), so a record that sets only rays still
  // has a usable length and position.
  static const auto d = json::record<R>(
      "ZevirAtmosphereParams", record_rules, field("fog", &R::fog), field("glow", &R::glow),
      field("warmth", &R::warmth), field("depth", &R::depth), field("rays", &R::rays, defaults_to(0.0f)),
      field("rayLength", &R::ray_length, defaults_to(55.0f)),
      field("rayPosition", &R::ray_position, defaults_to(Float2{0.5f, 0.35f})));
  return d;
}

// ---- detail and noise

inline const auto& describe(json::Tag<ZevirDiffuseSharpen>) {
  using R = ZevirDiffuseSharpen;
  // Iterations comes first here but last in ZevirCaptureSharpen. An array written for one of the
  // two records must not be read as the other, even though several keys match.
  static const auto d = json::record<R>("ZevirDiffuseSharpen", record_rules, field("iterations", &R::iterations),
                                        field("radius", &R::radius), field("sharpness", &R::sharpness),
                                        field("threshold", &R::threshold));
  return d;
}

inline const auto& describe(json::Tag<ZevirCaptureSharpen>) {
  using R = ZevirCaptureSharpen;
  // In array form the order is radius, threshold, boost, center, iterations. Threshold is second
  // here and fourth in ZevirDiffuseSharpen.
  static const auto d = json::record<R>("ZevirCaptureSharpen", record_rules, field("radius", &R::radius),
                                        field("threshold", &R::threshold), field("boost", &R::boost),
                                        field("center", &R::center), field("iterations", &R::iterations));
  return d;
}

inline const auto& describe(json::Tag<ZevirDenoiseProfileSource>) {
  using R = ZevirDenoiseProfileSource;
  // Identifies a profile by camera make, model and iso. It is kept as a record of its own so that
  // ZevirDenoiseProfile can leave the whole group out at once.
  static const auto d = json::record<R>("ZevirDenoiseProfileSource", record_rules,
                                        field("cameraMake", &R::camera_make), field("cameraModel", &R::camera_model),
                                        field("iso", &R::iso));
  return d;
}

inline const auto& describe(json::Tag<ZevirDenoiseProfile>) {
  using R = ZevirDenoiseProfile;
  // With omit_none, profileSource disappears from the output when there is none. The noise figures
  // stand in the record itself, so they are kept even when their source is not.
  static const auto d = json::record<R>(
      "ZevirDenoiseProfile", record_rules, field("strength", &R::strength), field("shadows", &R::shadows),
      field("noiseA", &R::noise_a), field("noiseB", &R::noise_b), field("edgeThreshold", &R::edge_threshold),
      field("profileSource", &R::profile_source).omit_none());
  return d;
}

inline const auto& describe(json::Tag<ZevirRawDenoiseProfile>) {
  using R = ZevirRawDenoiseProfile;
  // NoiseA and noiseB are lists here but plain fields in ZevirDenoiseProfile, so the same keys
  // have different shapes in the two records. Strength also differs: it falls back to 1 here and
  // has no fallback there. The descriptor does not tie the list lengths to cfaWidth and cfaHeight.
  static const auto d = json::record<R>(
      "ZevirRawDenoiseProfile", record_rules, field("strength", &R::strength, defaults_to(1.0f)),
      field("profileId", &R::profile_id), field("cameraMake", &R::camera_make),
      field("cameraModel", &R::camera_model), field("cfaLayout", &R::cfa_layout), field("cfaWidth", &R::cfa_width),
      field("cfaHeight", &R::cfa_height), field("isoMin", &R::iso_min), field("isoMax", &R::iso_max),
      list_field("noiseA", &R::noise_a), list_field("noiseB", &R::noise_b), field("modelProfile", &R::model_profile));
  return d;
}

// ---- geometry, lens and camera

inline const auto& describe(json::Tag<ZevirDefringeParams>) {
  using R = ZevirDefringeParams;
  // Two groups of amount, hue centre and hue width, purple before green. The groups have the same
  // layout, so a pointer copied from the wrong one would still compile.
  static const auto d = json::record<R>(
      "ZevirDefringeParams", record_rules, field("purpleAmount", &R::purple_amount),
      field("purpleHueCenter", &R::purple_hue_center), field("purpleHueWidth", &R::purple_hue_width),
      field("greenAmount", &R::green_amount), field("greenHueCenter", &R::green_hue_center),
      field("greenHueWidth", &R::green_hue_width));
  return d;
}

inline const auto& describe(json::Tag<ZevirLensDistortionCoefficients>) {
  using R = ZevirLensDistortionCoefficients;
  // Every field falls back to zeros, so an empty object describes zero radial and tangential
  // terms. The braces give the vector types explicitly: three components for radial, two for
  // tangential and center.
  static const auto d = json::record<R>("ZevirLensDistortionCoefficients", record_rules,
                                        field("radial", &R::radial, defaults_to(Float3{0, 0, 0})),
                                        field("tangential", &R::tangential, defaults_to(Float2{0, 0})),
                                        field("center", &R::center, defaults_to(Float2{0, 0})));
  return d;
}

inline const auto& describe(json::Tag<ZevirLensfunDistortion>) {
  using R = ZevirLensfunDistortion;
  // Coefficients is a list, and the descriptor does not check its length against model. Code that
  // evaluates the model has to know how many entries it needs.
  static const auto d = json::record<R>("ZevirLensfunDistortion", record_rules, field("model", &R::model),
                                        field("focal", &R::focal), list_field("coefficients", &R::coefficients));
  return d;
}

inline const auto& describe(json::Tag<ZevirLensfunTca>) {
  using R = ZevirLensfunTca;
  // Has the same keys as ZevirLensfunDistortion, so the two can be told apart only by where they
  // stand in the correction, not by their content.
  static const auto d = json::record<R>("ZevirLensfunTca", record_rules, field("model", &R::model),
                                        field("focal", &R::focal), list_field("coefficients", &R::coefficients));
  return d;
}

inline const auto& describe(json::Tag<ZevirLensfunVignetting>) {
  using R = ZevirLensfunVignetting;
  // Coefficients is a plain field here, where the distortion and tca records use list_field, so
  // its shape follows the member's type. Aperture and distance are extra here, which places
  // coefficients fifth in array form and not third.
  static const auto d = json::record<R>("ZevirLensfunVignetting", record_rules, field("model", &R::model),
                                        field("focal", &R::focal), field("aperture", &R::aperture),
                                        field("distance", &R::distance), field("coefficients", &R::coefficients));
  return d;
}

inline const auto& describe(json::Tag<ZevirLensfunProvenance>) {
  using R = ZevirLensfunProvenance;
  // Stores the source file's name, hash and format version as data. Describing or reading them
  // does not open that file or compare the hash.
  static const auto d = json::record<R>("ZevirLensfunProvenance", record_rules,
                                        field("sourceFileName", &R::source_file_name),
                                        field("sourceSha256", &R::source_sha256),
                                        field("databaseFormatVersion", &R::database_format_version));
  return d;
}

inline const auto& describe(json::Tag<ZevirLensfunCorrection>) {
  using R = ZevirLensfunCorrection;
  // Only provenance carries omit_none, so a correction with no recorded source is written without
  // that key. The other fields follow the writer's ordinary handling.
  static const auto d = json::record<R>("ZevirLensfunCorrection", record_rules, field("distortion", &R::distortion),
                                        field("tca", &R::tca), field("vignetting", &R::vignetting),
                                        field("cropFactor", &R::crop_factor), field("provenance", &R::provenance).omit_none());
  return d;
}

inline const auto& describe(json::Tag<ZevirLensProfile>) {
  using R = ZevirLensProfile;
  // The profile holds simple correction amounts, a set of coefficients and a lensfun correction
  // side by side. No field here says which of them wins, so that choice rests with the code that
  // uses the profile.
  static const auto d = json::record<R>(
      "ZevirLensProfile", record_rules, field("profileId", &R::profile_id), field("make", &R::make),
      field("model", &R::model), field("focalLengthMm", &R::focal_length_mm), field("distortion", &R::distortion),
      field("chromaticAberration", &R::chromatic_aberration), field("vignette", &R::vignette),
      field("vignetteMidpoint", &R::vignette_midpoint), field("coefficients", &R::coefficients),
      field("lensfun", &R::lensfun));
  return d;
}

inline const auto& describe(json::Tag<ZevirCameraProfile>) {
  using R = ZevirCameraProfile;
  // Strength falls back to 1 and reducedFromFourChannel to false, so a profile without these keys
  // counts as full strength and not reduced. The descriptor does not link the flag to
  // fourChannelMatrix, nor the alternate matrix to its temperature; whoever fills the record must
  // keep the pairs consistent.
  static const auto d = json::record<R>(
      "ZevirCameraProfile", record_rules, field("profileId", &R::profile_id), field("make", &R::make),
      field("model", &R::model), field("matrix", &R::matrix), field("exposureBias", &R::exposure_bias),
      field("strength", &R::strength, defaults_to(1.0f)),
      field("reducedFromFourChannel", &R::reduced_from_four_channel, defaults_to(false)),
      field("fourChannelMatrix", &R::four_channel_matrix), field("alternateMatrix", &R::alternate_matrix),
      field("primaryTemperatureKelvin", &R::primary_temperature_kelvin),
      field("alternateTemperatureKelvin", &R::alternate_temperature_kelvin));
  return d;
}

inline const auto& describe(json::Tag<ZevirManualPerspective>) {
  using R = ZevirManualPerspective;
  // Scale falls back to 100 while the other numbers fall back to 0. Giving it 0 for the sake of
  // uniformity would change what an empty object means.
  static const auto d = json::record<R>(
      "ZevirManualPerspective", record_rules, field("vertical", &R::vertical, defaults_to(0.0f)),
      field("horizontal", &R::horizontal, defaults_to(0.0f)), field("aspect", &R::aspect, defaults_to(0.0f)),
      field("scale", &R::scale, defaults_to(100.0f)), field("xOffset", &R::x_offset, defaults_to(0.0f)),
      field("yOffset", &R::y_offset, defaults_to(0.0f)),
      field("constrainCrop", &R::constrain_crop, defaults_to(false)));
  return d;
}

inline const auto& describe(json::Tag<ZevirGeneratedCanvas>) {
  using R = ZevirGeneratedCanvas;
  // Source size comes before output size, width before height in both. In array form 4000, 3000,
  // 5000, 3000 followed by an offset means a 4000 by 3000 source on a 5000 by 3000 canvas.
  static const auto d = json::record<R>(
      "ZevirGeneratedCanvas", record_rules, field("sourceWidth", &R::source_width),
      field("sourceHeight", &R::source_height), field("outputWidth", &R::output_width),
      field("outputHeight", &R::output_height), field("offset", &R::offset));
  return d;
}

// ---- the document's source

inline const auto& describe(json::Tag<SourceSnapshot>) {
  using R = SourceSnapshot;
  // Path and blob come in two pairs, original first and proxy second, and the pairs must not be
  // crossed. Width and height are stored next to resourceDimensions, and the descriptor neither
  // compares nor derives them.
  static const auto d = json::record<R>(
      "SourceSnapshot", record_rules, field("path", &R::path), field("sourceBlob", &R::source_blob),
      field("proxyPath", &R::proxy_path), field("proxyBlob", &R::proxy_blob), field("width", &R::width),
      field("height", &R::height), field("resourceDimensions", &R::resource_dimensions),
      field("inputStage", &R::input_stage));
  return d;
}

}  // namespace ambrisa::editing

/*
 * Ties each enumeration of the edit record to the fixed strings that stand for it in JSON. Every
 * overload of describe_enum takes a json::Tag of one enum type, so the type alone selects the
 * table and the argument carries no data. Each table is a constant built at compile time and
 * returned by reference. The tables share no state and can be used in any order.
 */
#pragma once

#include "ambrisa/editing/enums.hpp"
#include "ambrisa/json/json.hpp"

// Wire names of the edit record enumerations. Each also reads from a one-key
// map whose value is null or an empty map.
namespace ambrisa::editing {

// The functions are inline so that several source files can include this header without clashing
// definitions.
inline const auto& describe_enum(json::Tag<ZevirMaskCombineMode>) {
  using E = ZevirMaskCombineMode;
  // The table is static because a reference to it is returned and must outlive the call. With the
  // empty-map option, "add", {"add": null} and {"add": {}} all read as E::add.
  static constexpr auto d = json::enumeration<E>(
      {{E::replace, "replace"}, {E::add, "add"}, {E::subtract, "subtract"}, {E::intersect, "intersect"}},
      json::empty_map_is_unit);
  return d;
}

// "add" and "subtract" also occur among the mask combine modes. The tables are separate, so the
// same word gives the enumerator of whichever type is being read.
inline const auto& describe_enum(json::Tag<ZevirBlendMode>) {
  using E = ZevirBlendMode;
  static constexpr auto d = json::enumeration<E>({{E::normal, "normal"},
                                                  {E::multiply, "multiply"},
                                                  {E::screen, "screen"},
                                                  {E::overlay, "overlay"},
                                                  {E::soft_light, "soft_light"},
                                                  {E::add, "add"},
                                                  {E::subtract, "subtract"}},
                                                 json::empty_map_is_unit);
  return d;
}

// Each string is a literal of its own, not derived from the enumerator, so renaming E::raw_mosaic
// in code leaves "raw_mosaic" in stored records readable.
inline const auto& describe_enum(json::Tag<PixelStage>) {
  using E = PixelStage;
  static constexpr auto d = json::enumeration<E>({{E::raw_mosaic, "raw_mosaic"},
                                                  {E::linear_rgb, "linear_rgb"},
                                                  {E::display_rgb, "display_rgb"},
                                                  {E::output_rgb, "output_rgb"}},
                                                 json::empty_map_is_unit);
  return d;
}

// The rows are kept by hand. A kind added to the enumeration has no name in this table until a row
// is added here too.
inline const auto& describe_enum(json::Tag<ZevirSemanticMaskKind>) {
  using E = ZevirSemanticMaskKind;
  static constexpr auto d = json::enumeration<E>({{E::subject, "subject"},
                                                  {E::background, "background"},
                                                  {E::sky, "sky"},
                                                  {E::person, "person"},
                                                  {E::face, "face"},
                                                  {E::hair, "hair"},
                                                  {E::depth, "depth"},
                                                  {E::buildings, "buildings"},
                                                  {E::vehicles, "vehicles"},
                                                  {E::water, "water"},
                                                  {E::plants, "plants"},
                                                  {E::mountains, "mountains"},
                                                  {E::natural_ground, "natural_ground"},
                                                  {E::artificial_ground, "artificial_ground"}},
                                                 json::empty_map_is_unit);
  return d;
}

// Underscores belong to the names: "x_trans" and "four_color" are the listed spellings, and
// "xtrans" is not among them.
inline const auto& describe_enum(json::Tag<ZevirCfaLayout>) {
  using E = ZevirCfaLayout;
  static constexpr auto d = json::enumeration<E>(
      {{E::bayer, "bayer"}, {E::x_trans, "x_trans"}, {E::four_color, "four_color"}}, json::empty_map_is_unit);
  return d;
}

// "rgb" is a single value beside "red", "green" and "blue", not a combination of them, so one
// record names exactly one entry.
inline const auto& describe_enum(json::Tag<ZevirCurveChannel>) {
  using E = ZevirCurveChannel;
  static constexpr auto d = json::enumeration<E>(
      {{E::luma, "luma"}, {E::red, "red"}, {E::green, "green"}, {E::blue, "blue"}, {E::rgb, "rgb"}},
      json::empty_map_is_unit);
  return d;
}

// Changing one of these strings changes the format: records that hold the old word would no longer
// match a row.
inline const auto& describe_enum(json::Tag<ZevirSceneToneMapMode>) {
  using E = ZevirSceneToneMapMode;
  static constexpr auto d = json::enumeration<E>(
      {{E::filmic, "filmic"}, {E::sigmoid, "sigmoid"}, {E::reinhard, "reinhard"}, {E::agx, "agx"}},
      json::empty_map_is_unit);
  return d;
}

inline const auto& describe_enum(json::Tag<ZevirSkyFitMode>) {
  using E = ZevirSkyFitMode;
  static constexpr auto d =
      json::enumeration<E>({{E::cover, "cover"}, {E::contain, "contain"}}, json::empty_map_is_unit);
  return d;
}

// "replace" here belongs to the generation modes and has no link to the mask combine mode of the
// same spelling.
inline const auto& describe_enum(json::Tag<ZevirGenerationMode>) {
  using E = ZevirGenerationMode;
  static constexpr auto d = json::enumeration<E>(
      {{E::inpaint, "inpaint"}, {E::replace, "replace"}, {E::outpaint, "outpaint"}}, json::empty_map_is_unit);
  return d;
}

// Rows pair names with enumerators explicitly, so the order of the rows need not follow the order
// of the declaration.
inline const auto& describe_enum(json::Tag<ZevirColorPrimariesInterpolation>) {
  using E = ZevirColorPrimariesInterpolation;
  static constexpr auto d = json::enumeration<E>(
      {{E::tetrahedral, "tetrahedral"}, {E::trilinear, "trilinear"}, {E::pyramid, "pyramid"}},
      json::empty_map_is_unit);
  return d;
}

// The two compound names use camel case, "analogousComplementary" and "splitComplementary", unlike
// their enumerators and unlike "soft_light" above. Changing them to underscores would break the
// match with existing records.
inline const auto& describe_enum(json::Tag<ZevirColorHarmonyRule>) {
  using E = ZevirColorHarmonyRule;
  static constexpr auto d = json::enumeration<E>({{E::monochromatic, "monochromatic"},
                                                  {E::analogous, "analogous"},
                                                  {E::analogous_complementary, "analogousComplementary"},
                                                  {E::complementary, "complementary"},
                                                  {E::split_complementary, "splitComplementary"},
                                                  {E::dyad, "dyad"},
                                                  {E::triad, "triad"},
                                                  {E::tetrad, "tetrad"},
                                                  {E::square, "square"},
                                                  {E::custom, "custom"}},
                                                 json::empty_map_is_unit);
  return d;
}

// The white point is part of each name, so "srgb" alone matches neither row.
inline const auto& describe_enum(json::Tag<ZevirCalibrationWorkingSpace>) {
  using E = ZevirCalibrationWorkingSpace;
  static constexpr auto d =
      json::enumeration<E>({{E::srgb_d65, "srgb_d65"}, {E::rec2020_d65, "rec2020_d65"}}, json::empty_map_is_unit);
  return d;
}

// "none" is a listed value like the others, so switching the method off is written out as a word
// and not as a JSON null.
inline const auto& describe_enum(json::Tag<ZevirCatMethod>) {
  using E = ZevirCatMethod;
  static constexpr auto d = json::enumeration<E>({{E::none, "none"}, {E::bradford, "bradford"}, {E::cat16, "cat16"}},
                                                 json::empty_map_is_unit);
  return d;
}

// "content_aware" keeps its underscore, in contrast to the camel case names in the harmony and
// perspective tables.
inline const auto& describe_enum(json::Tag<ZevirRetouchMode>) {
  using E = ZevirRetouchMode;
  static constexpr auto d = json::enumeration<E>(
      {{E::clone, "clone"}, {E::heal, "heal"}, {E::content_aware, "content_aware"}}, json::empty_map_is_unit);
  return d;
}

// "constrainedProjective" is the one camel case name here, so its string cannot be copied from the
// enumerator.
inline const auto& describe_enum(json::Tag<ZevirPerspectiveWarp>) {
  using E = ZevirPerspectiveWarp;
  static constexpr auto d = json::enumeration<E>(
      {{E::bilinear, "bilinear"}, {E::projective, "projective"}, {E::constrained_projective, "constrainedProjective"}},
      json::empty_map_is_unit);
  return d;
}

}  // namespace ambrisa::editing

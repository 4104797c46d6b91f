/*
 * Fixes the choices that edit records can store, each in a single byte. The first enumerator has
 * the value 0, so it is what a value-initialised field gets, though records often name their
 * default explicitly. Inserting or reordering entries shifts the numbers of those after them, and
 * with them any table indexed by value.
 */
#pragma once

#include <cstdint>

namespace ambrisa::editing {

// The closed enumerations of edit records; each is written as its wire name
// (see the descriptors), in this declaration order.

enum class ZevirMaskCombineMode : std::uint8_t { replace, add, subtract, intersect };

enum class ZevirBlendMode : std::uint8_t { normal, multiply, screen, overlay, soft_light, add, subtract };

enum class PixelStage : std::uint8_t { raw_mosaic, linear_rgb, display_rgb, output_rgb };

enum class ZevirSemanticMaskKind : std::uint8_t {
  subject,
  background,
  sky,
  person,
  face,
  hair,
  depth,
  buildings,
  vehicles,
  water,
  plants,
  mountains,
  natural_ground,
  artificial_ground,
};

enum class ZevirCfaLayout : std::uint8_t { bayer, x_trans, four_color };

enum class ZevirCurveChannel : std::uint8_t { luma, red, green, blue, rgb };

enum class ZevirSceneToneMapMode : std::uint8_t { filmic, sigmoid, reinhard, agx };

enum class ZevirSkyFitMode : std::uint8_t { cover, contain };

enum class ZevirGenerationMode : std::uint8_t { inpaint, replace, outpaint };

// The methods differ in how many corners of a lattice cell they blend: four for tetrahedral, eight
// for trilinear, five for pyramid.
enum class ZevirColorPrimariesInterpolation : std::uint8_t { tetrahedral, trilinear, pyramid };

enum class ZevirColorHarmonyRule : std::uint8_t {
  monochromatic,
  analogous,
  analogous_complementary,
  complementary,
  split_complementary,
  dyad,
  triad,
  tetrad,
  square,
  custom,
};

// Both spaces share the D65 white point and differ in their primaries.
enum class ZevirCalibrationWorkingSpace : std::uint8_t { srgb_d65, rec2020_d65 };

enum class ZevirCatMethod : std::uint8_t { none, bradford, cat16 };

enum class ZevirRetouchMode : std::uint8_t { clone, heal, content_aware };

enum class ZevirPerspectiveWarp : std::uint8_t { bilinear, projective, constrained_projective };

}  // namespace ambrisa::editing

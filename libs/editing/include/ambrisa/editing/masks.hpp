#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "ambrisa/editing/enums.hpp"
#include "ambrisa/editing/recorded_path.hpp"
#include "ambrisa/editing/values.hpp"

namespace ambrisa::editing {

// A two-dimensional affine map: rows (a, b, c) and (d, e, f).
struct AffineTransform {
  double a = 0;
  double b = 0;
  double c = 0;
  double d = 0;
  double e = 0;
  double f = 0;
};

// The labelled points a semantic mask was asked for.
struct ZevirSemanticPointsPrompt {
  std::vector<Float2> points;
  std::vector<float> labels;
};

// Where a semantic mask was asked for: one point, labelled points, or a box
// (left, top, width, height).
using ZevirSemanticMaskPrompt = std::variant<Float2, ZevirSemanticPointsPrompt, Float4>;

// A reference to a stored mask image.
struct ZevirMaskRef {
  std::string mask_blob;
  std::string source_blob;
  std::optional<RecordedPath> mask_path;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  PixelStage input_stage = PixelStage::raw_mosaic;
  AffineTransform transform;
  float feather = 0;
  float contrast = 1;
  float opacity = 1;
  float edge = 0;
  float edge_offset = 0;
  std::optional<ZevirSemanticMaskKind> semantic_kind;
  std::optional<std::string> semantic_part;
  std::optional<std::string> label;
  std::optional<std::string> model_profile;
  std::optional<ZevirSemanticMaskPrompt> prompt;
};

// One layer of a mask stack.
struct ZevirCutoutMaskLayer {
  ZevirMaskRef mask;
  bool invert = false;
  ZevirMaskCombineMode combine = ZevirMaskCombineMode::replace;
};

// One circular brush imprint of a painted mask.
struct ZevirPaintDabSource {
  Float2 point{};
  float radius = 0;
  std::optional<float> flow;
  std::optional<float> hardness;
};

// A run of dabs that joins the painted mask with one combine mode.
struct ZevirPaintShapeSource {
  std::vector<ZevirPaintDabSource> dabs;
  ZevirMaskCombineMode combine = ZevirMaskCombineMode::replace;
  float flow = 0;
  float mask_value = 0;
  float hardness = 0;
  float feather = 0;
  bool invert = false;
};

// A painted mask: the stored raster and the shapes that produced it.
struct ZevirPaintMaskSource {
  std::string raster_blob;
  std::vector<ZevirPaintShapeSource> shapes;
};

// One further sampled colour of a colour range and where it was sampled.
struct ZevirColorRangeSample {
  Float3 rgb{};
  Float2 point{};
};

struct ZevirRangeGeometryComponent;

namespace range_geometry {
struct Linear {
  Float2 start{};
  Float2 end{};
};
struct Radial {
  Float2 center{};
  Float2 radius{};
  float feather = 0;
  bool invert = false;
};
struct Composite {
  std::vector<ZevirRangeGeometryComponent> components;
};
}  // namespace range_geometry

// The region of the frame that limits a range operation; composites nest.
using ZevirRangeGeometry = std::variant<range_geometry::Linear, range_geometry::Radial, range_geometry::Composite>;

struct ZevirRangeGeometryComponent {
  ZevirRangeGeometry geometry;
  ZevirMaskCombineMode combine = ZevirMaskCombineMode::replace;
};

}  // namespace ambrisa::editing

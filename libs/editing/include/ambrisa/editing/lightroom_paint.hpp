#pragma once
// Lightroom brush masks imported from a Camera Raw sidecar: the record of one
// painted correction, the brush rasteriser that turns its dabs into a grey
// mask, and the conversion of the correction into local edit operations
// (with an optional depth-range constraint on a generated depth map).
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ambrisa/editing/adjustment.hpp"
#include "ambrisa/editing/color_records.hpp"
#include "ambrisa/editing/masks.hpp"
#include "ambrisa/editing/operation.hpp"
#include "ambrisa/editing/values.hpp"
#include "ambrisa/editing/xmp_import_report.hpp"

namespace ambrisa::editing {

// A band of scene depth a correction is limited to (each end 0..1).
struct LightroomDepthRefinement {
  Float2 range{0, 1};
  float feather = 0.5f;
};

struct LightroomLuminanceRefinement {
  std::optional<Float2> range;
  std::optional<Float4> trapezoid;
  std::optional<Float2> sample_point;
  float feather = 0;
  bool invert = false;
  float amount = 1;
  std::optional<LightroomDepthRefinement> depth_refinement;
};

struct LightroomColorRefinement {
  std::vector<ZevirColorRangeSample> samples;
  float color_amount = 0.5f;
  bool invert = false;
  float amount = 1;
  std::optional<LightroomDepthRefinement> depth_refinement;
};

// One accepted painted correction. `dabs` and the brush values are those of
// the first paint component; `composite_shapes` holds one shape per paint
// component when there are two or more.
struct LightroomPaintMask {
  std::vector<ZevirPaintDabSource> dabs;
  std::vector<ZevirPaintShapeSource> composite_shapes;
  float flow = 1;
  float mask_value = 1;
  float hardness = 0;
  float feather = 0;
  bool invert = false;
  std::optional<LightroomLuminanceRefinement> luminance_range;
  std::optional<LightroomColorRefinement> color_range;
  std::optional<ZevirRangeGeometry> spatial_geometry;
  ZevirAdjustment adjustment;
  std::optional<Float3> hsl;
  std::optional<ZevirLocalColorGrading> grading;
  std::optional<std::string> label;
};

// The painted strokes of a correction as stored beside its raster: the
// composite shapes when there are any, else one shape of its dabs and brush
// values (combine replace, not inverted).
ZevirPaintMaskSource paint_mask_source(const LightroomPaintMask& mask, std::string raster_blob);

// Inserts before every range operation a refinement names a depthRangeLocal
// constraint on the depth map (its maskBlob, maskPath) and makes the range
// operation combine by intersection. The checks all run first; on failure the
// list is unchanged and the error text is returned.
std::expected<void, std::string> lightroom_depth_range_operation(std::vector<ZevirOperation>& operations,
                                                                 const std::vector<XmpDepthRangeRefinement>& requests,
                                                                 const ZevirMaskRef& depth_map);

// The local operations of a painted correction whose raster is `rendered`:
// one local, rangeLocal (luminance refinement) or colorRangeLocal (colour
// refinement) operation, preceded by a depth constraint when the refinement
// is limited to a depth band (which needs `depth_map`).
std::expected<std::vector<ZevirOperation>, std::string> paint_correction_operations(
    LightroomPaintMask mask, const ZevirMaskRef& rendered, const std::optional<ZevirMaskRef>& depth_map);

// The brush raster of a correction at width x height: one byte a pixel, rows
// from the top (0 not selected, 255 fully selected).
std::expected<std::vector<std::uint8_t>, std::string> rasterize_lightroom_paint(const LightroomPaintMask& mask,
                                                                                std::uint32_t width,
                                                                                std::uint32_t height);

// 1 at 1; otherwise 0.1284 q / (1 - q + 0.1284 q), clamped to 0..1.
float inverse_flow_curve(float flow);

}  // namespace ambrisa::editing

/*
 * Draws a Lightroom brush correction into an 8-bit mask and converts the correction into editing
 * operations that refer to such a mask. rasterize_lightroom_paint checks sizes, brush values and
 * total work, then draws each shape's dabs into a layer and merges the layer into the canvas.
 * paint_correction_operations takes the reference to a rendered mask, builds one operation from
 * the correction and, when there is a depth refinement, puts a depth range in front of it. Both
 * sides read their strokes through shapes_of, so the stored paint source and the raster come from
 * the same shapes.
 */
#include "ambrisa/editing/lightroom_paint.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <span>

namespace ambrisa::editing {

namespace {

namespace ops = operations;

constexpr std::string_view kDepthConstraintLabel = "Lightroom XMP depth-range constraint";
constexpr std::string_view kNeedsDepthMap = "Lightroom depth refinement needs a generated Ambrisa depth map";
constexpr std::string_view kInvalidDepthMap = "generated Lightroom depth mask has invalid dimensions";
constexpr std::string_view kInvalidDepthRequest = "Lightroom depth-range import request is invalid";
constexpr std::string_view kNoRangeOperation = "Lightroom depth refinement has no replace range operation to intersect";
constexpr std::string_view kCanvasLimit = "Lightroom brush mask dimensions exceed Ambrisa's supported canvas limit";
constexpr std::string_view kBrushLimits =
    "Lightroom brush parameters or dab count are outside Ambrisa's supported limits";
constexpr std::string_view kWorkLimit = "Lightroom brush raster work exceeds the bounded import limit";

constexpr std::uint32_t kLargestSide = 65536;
constexpr std::uint64_t kLargestCanvas = 100'000'000;
constexpr std::size_t kMostShapes = 8;
constexpr std::size_t kMostDabs = 100'000;
constexpr std::uint64_t kMostWork = 500'000'000;
constexpr float kFeatherFloor = 1.1920929e-7f;  // 2^-23

std::string label_of(const LightroomPaintMask& mask) { return "Lightroom XMP: " + mask.label.value_or("Brush"); }

bool within(float value, float low, float high) { return std::isfinite(value) && value >= low && value <= high; }

// The members a range operation takes from the correction and its raster.
template <class RangeOperation>
void take_correction(RangeOperation& op, LightroomPaintMask& mask, const ZevirMaskRef& rendered,
                     ZevirPaintMaskSource source) {
  op.label = label_of(mask);
  op.adjustment = std::move(mask.adjustment);
  op.hsl = mask.hsl;
  op.grading = std::move(mask.grading);
  op.spatial_geometry = std::move(mask.spatial_geometry);
  op.spatial_mask = rendered;
  op.paint_source = std::move(source);
}

// A luminance range wins over a colour range, and with neither the result is a plain Local that
// uses the raster as its mask. `mask` is taken by value because its members are moved into the
// operation.
ZevirOperation paint_correction_operation(LightroomPaintMask mask, const ZevirMaskRef& rendered) {
  ZevirPaintMaskSource source = paint_mask_source(mask, rendered.mask_blob);
  if (mask.luminance_range) {
    LightroomLuminanceRefinement& refinement = *mask.luminance_range;
    ops::RangeLocal op;
    op.luminance_range = refinement.range.value_or(Float2{0, 1});
    op.luminance_trapezoid = refinement.trapezoid;
    op.luminance_sample_point = refinement.sample_point;
    op.feather = refinement.feather;
    op.amount = refinement.amount;
    op.invert = refinement.invert;
    take_correction(op, mask, rendered, std::move(source));
    return op;
  }
  if (mask.color_range) {
    LightroomColorRefinement& refinement = *mask.color_range;
    ops::ColorRangeLocal op;
    // The first sample has fields of its own and the rest go to additional_samples: three samples
    // leave two there. With none, the sample fields keep their initial values.
    if (!refinement.samples.empty()) {
      op.sample_point = refinement.samples.front().point;
      op.sample_rgb = refinement.samples.front().rgb;
      op.additional_samples.assign(refinement.samples.begin() + 1, refinement.samples.end());
    }
    op.color_amount = refinement.color_amount;
    op.amount = refinement.amount;
    op.invert = refinement.invert;
    op.hue_center = 0;
    op.hue_width = 0;
    op.saturation_range = Float2{0, 1};
    op.feather = 0;
    take_correction(op, mask, rendered, std::move(source));
    return op;
  }
  ops::Local op;
  op.mask = rendered;
  op.adjustment = std::move(mask.adjustment);
  op.hsl = mask.hsl;
  op.grading = std::move(mask.grading);
  op.paint_source = std::move(source);
  return op;
}

// The shapes a mask is drawn from: its composite shapes, or its one stroke.
std::vector<ZevirPaintShapeSource> shapes_of(const LightroomPaintMask& mask) {
  // Composite shapes win, and the mask's own dabs and brush values are then ignored. The single
  // stroke is given as a replace shape, which is what brush_values_valid requires of the first
  // one.
  if (!mask.composite_shapes.empty()) return mask.composite_shapes;
  return {ZevirPaintShapeSource{mask.dabs, ZevirMaskCombineMode::replace, mask.flow, mask.mask_value, mask.hardness,
                                mask.feather, mask.invert}};
}

// Checks the ranges that write_preserved_paint_mask also checks, but here a shape without dabs
// fails too. Points may lie up to two frame sizes outside the frame, so a dab can be centred off
// the canvas and still reach into it.
bool brush_values_valid(const std::vector<ZevirPaintShapeSource>& shapes) {
  if (shapes.empty() || shapes.size() > kMostShapes) return false;
  std::size_t dabs = 0;
  for (std::size_t i = 0; i < shapes.size(); ++i) {
    const ZevirPaintShapeSource& shape = shapes[i];
    if ((i == 0) != (shape.combine == ZevirMaskCombineMode::replace)) return false;
    if (!within(shape.flow, 0, 1) || !within(shape.mask_value, 0, 1) || !within(shape.hardness, 0, 1) ||
        !within(shape.feather, 0, 1) || shape.dabs.empty()) {
      return false;
    }
    for (const ZevirPaintDabSource& dab : shape.dabs) {
      if (!within(dab.radius, 0.0001f, 1) || (dab.flow && !within(*dab.flow, 0, 1)) ||
          (dab.hardness && !within(*dab.hardness, 0, 1)) || !within(dab.point[0], -2, 3) ||
          !within(dab.point[1], -2, 3)) {
        return false;
      }
    }
    dabs += shape.dabs.size();
  }
  return dabs >= 1 && dabs <= kMostDabs;
}

// A float edge of a dab's box as a pixel index within 0..limit.
std::int64_t box_edge(float value, std::uint32_t limit) {
  if (std::isnan(value)) return 0;
  const double clamped = std::clamp(static_cast<double>(value), 0.0, static_cast<double>(limit));
  return static_cast<std::int64_t>(clamped);
}

// A dab's pixel box, clipped to the frame: columns x0..x1, rows y0..y1 (ends excluded).
struct DabBox {
  float cx, cy, r;
  std::int64_t x0, x1, y0, y1;
  std::uint64_t pixels() const {
    return static_cast<std::uint64_t>(std::max<std::int64_t>(x1 - x0, 0)) *
           static_cast<std::uint64_t>(std::max<std::int64_t>(y1 - y0, 0));
  }
};

// The radius is a fraction of the width on both axes, so a dab stays round on any frame. On 200 x
// 100, a dab at (0.5, 0.5) with radius 0.5 has r = 100: columns 0 to 200, and rows -50 to 150
// clipped to 0 to 100, which is 20000 pixels.
DabBox box_of(const ZevirPaintDabSource& dab, std::uint32_t width, std::uint32_t height) {
  const float w = static_cast<float>(width);
  const float h = static_cast<float>(height);
  const float cx = dab.point[0] * w;
  const float cy = dab.point[1] * h;
  const float r = dab.radius * w;
  return DabBox{cx,
                cy,
                r,
                box_edge(std::floor(cx - r), width),
                box_edge(std::ceil(cx + r), width),
                box_edge(std::floor(cy - r), height),
                box_edge(std::ceil(cy + r), height)};
}

// Draws one dab into `layer`.
void draw_dab(std::span<float> layer, std::uint32_t width, std::uint32_t height, const ZevirPaintShapeSource& shape,
              const ZevirPaintDabSource& dab) {
  const auto [cx, cy, r, x0, x1, y0, y1] = box_of(dab, width, height);
  const double hardness = std::clamp(static_cast<double>(dab.hardness.value_or(shape.hardness)), 0.0, 1.0);
  // Hardness shapes the falloff (1 - distance^e1)^e2, with distance as a fraction of the radius.
  // Hardness 0 gives e1 about 1.83 and e2 about 6.43, so half way out about 0.12 is left; hardness
  // 1 gives about 17.96 and 2.16, which stays close to 1 there.
  const double e1 = std::exp(((-5.272996 * hardness + 9.42069) * hardness - 1.864655) * hardness + 0.605303);
  const double e2 = std::exp(((-5.976385 * hardness + 12.8721) * hardness - 7.987943) * hardness + 1.861162);
  const float feather = shape.feather;
  const float weight = inverse_flow_curve(std::clamp(dab.flow.value_or(shape.flow), 0.0f, 1.0f));
  const float r2 = r * r;
  for (std::int64_t py = y0; py < y1; ++py) {
    for (std::int64_t px = x0; px < x1; ++px) {
      const float dx = static_cast<float>(px) + 0.5f - cx;
      const float dy = static_cast<float>(py) + 0.5f - cy;
      // `d` is the squared distance over the squared radius, which spares a square root for pixels
      // outside the circle; that is why the power below uses e1 / 2.
      const float d = (dx * dx + dy * dy) / r2;
      if (d >= 1.0f) continue;
      float falloff = 0;
      if (!std::isfinite(d)) {
        falloff = 0;
      } else if (d <= 0) {
        falloff = 1;
      } else {
        falloff = static_cast<float>(std::pow(std::max(1.0 - std::pow(static_cast<double>(d), e1 / 2), 0.0), e2));
      }
      float edge = 1;
      // Fades the outer `feather` part of the radius down to 0 at the rim. With feather 0.5, a
      // pixel at 0.75 of the radius has d = 0.5625 > 0.25 and gets 0.25 / 0.5 = 0.5.
      if (feather > 0.0001f && d > (1 - feather) * (1 - feather)) {
        edge = std::clamp((1 - std::sqrt(d)) / std::max(feather, kFeatherFloor), 0.0f, 1.0f);
      }
      const float a = std::clamp(falloff * edge * weight * shape.mask_value, 0.0f, 1.0f);
      float& pixel = layer[static_cast<std::size_t>(py) * width + static_cast<std::size_t>(px)];
      // Dabs build up without passing 1: 0.5 over 0.5 gives 0.75.
      pixel = 1 - (1 - a) * (1 - pixel);
    }
  }
}

float merged(float canvas, float value, ZevirMaskCombineMode combine) {
  switch (combine) {
    case ZevirMaskCombineMode::replace:
      return value;
    case ZevirMaskCombineMode::add:
      return std::max(canvas, value);
    case ZevirMaskCombineMode::subtract:
      return std::max(canvas - value, 0.0f);
    case ZevirMaskCombineMode::intersect:
      return std::min(canvas, value);
  }
  return value;
}

}  // namespace

// Gives the weight draw_dab uses for a flow: 0.5 becomes 0.0642 / 0.5642, about 0.114. For flow
// within 0..1 the denominator stays positive, and full flow is returned as exactly 1 without
// rounding.
float inverse_flow_curve(float flow) {
  if (flow == 1.0f) return 1.0f;
  return std::clamp(0.1284f * flow / (1.0f - flow + 0.1284f * flow), 0.0f, 1.0f);
}

// Packs the strokes together with the name of their raster. front() exists in the single-stroke
// case, since shapes_of then returns exactly one shape.
ZevirPaintMaskSource paint_mask_source(const LightroomPaintMask& mask, std::string raster_blob) {
  ZevirPaintMaskSource source{std::move(raster_blob), shapes_of(mask)};
  // A single stroke's inversion is already in its raster.
  if (mask.composite_shapes.empty()) source.shapes.front().invert = false;
  return source;
}

// Puts a depth range before each requested operation and makes that operation intersect with it:
// for operations A and B with a request for index 1 the list becomes A, depth, B. Indexes refer to
// the list as passed in, so earlier insertions do not shift them. Every request is checked before
// the list is touched, so on an error `operations` is unchanged.
std::expected<void, std::string> lightroom_depth_range_operation(std::vector<ZevirOperation>& operations,
                                                                 const std::vector<XmpDepthRangeRefinement>& requests,
                                                                 const ZevirMaskRef& depth_map) {
  if (requests.empty()) return {};
  if (depth_map.width == 0 || depth_map.height == 0) return std::unexpected(std::string(kInvalidDepthMap));
  std::vector<const XmpDepthRangeRefinement*> by_operation(operations.size(), nullptr);
  for (const XmpDepthRangeRefinement& request : requests) {
    const auto [low, high] = request.range;
    if (request.operation_index >= operations.size() || !within(low, 0, 1) || !within(high, 0, 1) || low > high ||
        !within(request.feather, 0, 1) || by_operation[request.operation_index] != nullptr) {
      return std::unexpected(std::string(kInvalidDepthRequest));
    }
    const ZevirOperation& target = operations[request.operation_index];
    const auto* range = std::get_if<ops::RangeLocal>(&target);
    const auto* color = std::get_if<ops::ColorRangeLocal>(&target);
    const bool replaces = (range && range->combine == ZevirMaskCombineMode::replace) ||
                          (color && color->combine == ZevirMaskCombineMode::replace);
    // The combine mode is about to be overwritten with intersect, which would lose any mode other
    // than replace.
    if (!replaces) return std::unexpected(std::string(kNoRangeOperation));
    by_operation[request.operation_index] = &request;
  }
  std::vector<ZevirOperation> rebuilt;
  rebuilt.reserve(operations.size() + requests.size());
  for (std::size_t i = 0; i < operations.size(); ++i) {
    if (const XmpDepthRangeRefinement* request = by_operation[i]) {
      ops::DepthRangeLocal constraint;
      constraint.label = std::string(kDepthConstraintLabel);
      constraint.depth_blob = depth_map.mask_blob;
      constraint.depth_path = depth_map.mask_path;
      constraint.depth_range = request->range;
      constraint.feather = request->feather;
      rebuilt.emplace_back(std::move(constraint));
      ZevirOperation intersected = std::move(operations[i]);
      // The visitor must compile for every operation type, including one without a `combine`
      // member, hence the requires test.
      std::visit(
          [](auto& op) {
            if constexpr (requires { op.combine; }) op.combine = ZevirMaskCombineMode::intersect;
          },
          intersected);
      rebuilt.push_back(std::move(intersected));
    } else {
      rebuilt.push_back(std::move(operations[i]));
    }
  }
  operations = std::move(rebuilt);
  return {};
}

std::expected<std::vector<ZevirOperation>, std::string> paint_correction_operations(
    LightroomPaintMask mask, const ZevirMaskRef& rendered, const std::optional<ZevirMaskRef>& depth_map) {
  // Copied out now because `mask` is moved away below.
  std::optional<LightroomDepthRefinement> depth;
  if (mask.luminance_range && mask.luminance_range->depth_refinement) {
    depth = mask.luminance_range->depth_refinement;
  } else if (mask.color_range && mask.color_range->depth_refinement) {
    depth = mask.color_range->depth_refinement;
  }
  std::vector<ZevirOperation> operations;
  operations.push_back(paint_correction_operation(std::move(mask), rendered));
  if (!depth) return operations;
  if (!depth_map) return std::unexpected(std::string(kNeedsDepthMap));
  // The list holds one operation, so the request's index is 0. On success the depth range comes
  // first and the correction second.
  auto constrained = lightroom_depth_range_operation(
      operations, {XmpDepthRangeRefinement{0, depth->range, depth->feather}}, *depth_map);
  if (!constrained) return std::unexpected(std::move(constrained.error()));
  return operations;
}

std::expected<std::vector<std::uint8_t>, std::string> rasterize_lightroom_paint(const LightroomPaintMask& mask,
                                                                                std::uint32_t width,
                                                                                std::uint32_t height) {
  if (width < 1 || height < 1 || width > kLargestSide || height > kLargestSide ||
      std::uint64_t{width} * height > kLargestCanvas) {
    return std::unexpected(std::string(kCanvasLimit));
  }
  const std::vector<ZevirPaintShapeSource> shapes = shapes_of(mask);
  if (!brush_values_valid(shapes)) return std::unexpected(std::string(kBrushLimits));
  const std::size_t pixels = std::size_t{width} * height;
  // The work is the pixel count of every dab's clipped box; it is summed
  // before drawing, so an over-long import fails without drawing anything.
  std::uint64_t work = 0;
  for (const ZevirPaintShapeSource& shape : shapes) {
    for (const ZevirPaintDabSource& dab : shape.dabs) {
      // Uses the same box as draw_dab, so the sum is the number of pixels its loops visit. On a
      // 10000 x 10000 canvas, five dabs covering the whole frame reach the limit and a sixth
      // fails.
      work += box_of(dab, width, height).pixels();
      if (work > kMostWork) return std::unexpected(std::string(kWorkLimit));
    }
  }
  std::vector<float> canvas(pixels, 0.0f);
  std::vector<float> layer(pixels, 0.0f);
  for (const ZevirPaintShapeSource& shape : shapes) {
    // One layer is reused for all shapes; without clearing, the dabs of one shape would show in
    // the next.
    std::fill(layer.begin(), layer.end(), 0.0f);
    for (const ZevirPaintDabSource& dab : shape.dabs) draw_dab(layer, width, height, shape, dab);
    // Merges the whole frame, not just the dab boxes: an inverted or intersecting shape also
    // changes pixels no dab touched.
    for (std::size_t i = 0; i < pixels; ++i) {
      const float value = shape.invert ? 1 - layer[i] : layer[i];
      canvas[i] = merged(canvas[i], value, shape.combine);
    }
  }
  std::vector<std::uint8_t> raster(pixels);
  for (std::size_t i = 0; i < pixels; ++i) {
    const float scaled = std::round(canvas[i] * 255.0f);
    raster[i] = static_cast<std::uint8_t>(std::clamp(std::isnan(scaled) ? 0.0f : scaled, 0.0f, 255.0f));
  }
  return raster;
}

}  // namespace ambrisa::editing

/*
 * Turns retouch operations, colour samples and paint masks into Camera Raw XMP fragments, returned
 * as strings for a caller to place in a larger document. The writers format floats through
 * camera_raw_number and add only fixed text around them, so nothing is XML-escaped.
 * write_retouch_areas gets each spot's mask from target_mask_fragment, which writes an ellipse or
 * hands over to write_preserved_paint_mask. That one checks the whole source before it writes
 * anything, and std::nullopt means the mask cannot be expressed.
 */
#include "ambrisa/editing/camera_raw_fragments.hpp"

#include <algorithm>
#include <charconv>
#include <cctype>
#include <cmath>
#include <cstdlib>

namespace ambrisa::editing {

// Writes plain decimals without an exponent: the digits come from to_chars and the exponent only
// places the point. 1500 gives digits 15 and exponent 3, so two zeros follow; 12.5 gives 125 and
// 1, so the point goes after 12; 0.00015 gives 15 and -4, so three zeros come first. Negative zero
// keeps its sign as -0.
std::string camera_raw_number(float value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  std::string out = std::signbit(value) ? "-" : "";
  if (value == 0) return out + "0";
  // The shortest digits that read back as this float, and the exponent of the first.
  char buffer[32];
  const auto written = std::to_chars(buffer, buffer + sizeof buffer, std::fabs(value), std::chars_format::scientific);
  const std::string_view text(buffer, static_cast<std::size_t>(written.ptr - buffer));
  const std::size_t e_at = text.find('e');
  std::string digits(text.substr(0, e_at));
  std::erase(digits, '.');
  const int exponent = std::atoi(std::string(text.substr(e_at + 1)).c_str());
  const int n = static_cast<int>(digits.size());
  if (exponent >= n - 1) {
    out += digits;
    out.append(static_cast<std::size_t>(exponent + 1 - n), '0');
  } else if (exponent >= 0) {
    out += digits.substr(0, static_cast<std::size_t>(exponent + 1));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(exponent + 1));
  } else {
    out += "0.";
    out.append(static_cast<std::size_t>(-exponent - 1), '0');
    out += digits;
  }
  return out;
}

namespace {

std::string num(float v) { return camera_raw_number(v); }

// A spot with neither a mask nor a paint source becomes an ellipse, with equal sizes when radius_y
// is absent. Otherwise both must be present and name the same blob, since the strokes only stand
// for the raster they belong to; any other mix gives std::nullopt.
std::optional<std::string> target_mask_fragment(const operations::Retouch& r) {
  if (!r.target_mask && !r.paint_source) {
    return "<rdf:li><rdf:Description crs:What=\"Mask/Ellipse\" crs:MaskActive=\"true\" crs:MaskBlendMode=\"0\" "
           "crs:MaskInverted=\"false\" crs:X=\"" +
           num(r.target_point[0]) + "\" crs:Y=\"" + num(r.target_point[1]) + "\" crs:SizeX=\"" + num(r.radius) +
           "\" crs:SizeY=\"" + num(r.radius_y.value_or(r.radius)) + "\"/></rdf:li>";
  }
  if (!r.target_mask || !r.paint_source || r.target_mask->mask_blob != r.paint_source->raster_blob) return std::nullopt;
  return write_preserved_paint_mask(*r.paint_source, ZevirMaskCombineMode::replace);
}

// Camera Raw's brush flow curve and its inverse, in 32-bit floats.
constexpr float flow_a = 0.8716f;
constexpr float flow_b = 0.1284f;

// Folds a subtracting shape's mask value into its dab flow, because write_preserved_paint_mask
// writes crs:MaskValue 0 for such shapes. The flow goes through the inverse curve, is scaled, and
// comes back through the curve: flow 1 with mask value 0.5 gives 0.5 / 0.5642, about 0.886.
float subtract_flow(float flow, float mask_value) {
  const float t = std::clamp(flow, 0.0f, 1.0f);
  float u = 1;
  if (t < 1) {
    const float d = 1 - t + flow_b * t;
    u = d <= 0 ? 1.0f : std::clamp((flow_b * t) / d, 0.0f, 1.0f);
  }
  const float v = std::clamp(u * mask_value, 0.0f, 1.0f);
  return v >= 1 ? 1.0f : v / (flow_a * v + flow_b);
}

}  // namespace

// Content-aware spots and spots whose mask cannot be written are left out without an error, so the
// result can hold fewer areas than the list has retouches.
std::string write_retouch_areas(const std::vector<ZevirOperation>& operation_list) {
  std::string out;
  for (const auto& operation : operation_list) {
    const auto* r = std::get_if<operations::Retouch>(&operation);
    if (!r || r->mode == ZevirRetouchMode::content_aware) continue;
    const auto mask = target_mask_fragment(*r);
    if (!mask) continue;
    out += "<rdf:li><rdf:Description crs:SpotType=\"";
    out += r->mode == ZevirRetouchMode::clone ? "clone" : "heal";
    out += "\" crs:SourceState=\"sourceSetExplicitly\" crs:Method=\"gaussian\" crs:SourceX=\"" + num(r->source_point[0]) +
           "\" crs:OffsetY=\"" + num(r->source_point[1]) + "\" crs:Opacity=\"" + num(r->opacity) + "\" crs:Feather=\"" +
           num(r->feather) + "\"><crs:Masks><rdf:Seq>" + *mask + "</rdf:Seq></crs:Masks></rdf:Description></rdf:li>";
  }
  return out;
}

// `end` is exclusive, and the loop also stops at the shorter of the two lists, so a range past
// their ends is cut.
std::string write_point_models(const std::vector<Float3>& colors, const std::vector<Float2>& points, std::size_t first,
                               std::size_t end) {
  std::string out;
  for (std::size_t i = first; i < end && i < colors.size() && i < points.size(); ++i) {
    append_point_model(out, ZevirColorRangeSample{colors[i], points[i]});
  }
  return out;
}

void append_point_model(std::string& out, const ZevirColorRangeSample& s) {
  out += "<rdf:li>" + num(s.rgb[0]) + " " + num(s.rgb[1]) + " " + num(s.rgb[2]) + " " + num(s.point[0]) + " " +
         num(s.point[1]) + " 0</rdf:li>";
}

std::string write_sample_point_models(const std::optional<ZevirColorRangeSample>& first,
                                      const std::vector<ZevirColorRangeSample>& more) {
  std::string out;
  if (first) append_point_model(out, *first);
  for (const auto& sample : more) append_point_model(out, sample);
  return out;
}

std::optional<std::string> write_preserved_paint_mask(const ZevirPaintMaskSource& source, ZevirMaskCombineMode combine) {
  if (combine == ZevirMaskCombineMode::add || combine == ZevirMaskCombineMode::subtract) return std::nullopt;
  const auto& blob = source.raster_blob;
  if (blob.size() != 64 || !std::ranges::all_of(blob, [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); })) {
    return std::nullopt;
  }
  if (source.shapes.empty() || source.shapes.size() > 8) return std::nullopt;
  const auto in = [](float v, float low, float high) { return v >= low && v <= high; };  // false for NaN
  std::size_t dabs = 0;
  for (std::size_t i = 0; i < source.shapes.size(); ++i) {
    const auto& shape = source.shapes[i];
    // Exactly the first shape must replace; a later replace would discard the shapes before it.
    if ((i == 0) != (shape.combine == ZevirMaskCombineMode::replace)) return std::nullopt;
    if (!in(shape.flow, 0, 1) || !in(shape.mask_value, 0, 1) || !in(shape.hardness, 0, 1) || !in(shape.feather, 0, 1)) {
      return std::nullopt;
    }
    for (const auto& dab : shape.dabs) {
      if (!in(dab.point[0], -2, 3) || !in(dab.point[1], -2, 3) || !in(dab.radius, 0.0001f, 1) ||
          (dab.flow && !in(*dab.flow, 0, 1)) || (dab.hardness && !in(*dab.hardness, 0, 1))) {
        return std::nullopt;
      }
    }
    dabs += shape.dabs.size();
  }
  // The limit is on the sum over the shapes, so one shape may be empty as long as another has
  // dabs.
  if (dabs == 0 || dabs > 100000) return std::nullopt;
  std::string out;
  for (const auto& shape : source.shapes) {
    // Subtract and intersect share blend mode 1 and differ in value: subtract writes 0 and
    // intersect keeps its mask value. Replace and add both use blend mode 0.
    const bool blend = shape.combine == ZevirMaskCombineMode::subtract || shape.combine == ZevirMaskCombineMode::intersect;
    const float value = shape.combine == ZevirMaskCombineMode::subtract ? 0.0f : shape.mask_value;
    // A shape without dabs has no radius of its own.
    const float radius = shape.dabs.empty() ? 0.0f : shape.dabs.front().radius;
    out += "<rdf:li crs:What=\"Mask/Paint\" crs:MaskActive=\"true\" crs:MaskName=\"Ambrisa preserved Lightroom Paint\" "
           "crs:MaskBlendMode=\"";
    out += blend ? "1" : "0";
    out += "\" crs:MaskValue=\"" + num(value) + "\" crs:MaskInverted=\"" + (shape.invert ? "true" : "false") +
           "\" crs:Flow=\"" + num(shape.flow) + "\" crs:Radius=\"" + num(radius) + "\" crs:CenterWeight=\"" +
           num(shape.hardness) + "\" crs:Feather=\"" + num(shape.feather) + "\"><crs:Dabs><rdf:Seq>" +
           write_paint_dabs(shape) + "</rdf:Seq></crs:Dabs></rdf:li>";
  }
  return out;
}

// Each dab is four list items in fixed order: radius, flow, hardness, then the position. A dab's
// own flow or hardness wins over the shape's.
std::string write_paint_dabs(const ZevirPaintShapeSource& shape) {
  std::string out;
  for (const auto& dab : shape.dabs) {
    float flow = dab.flow.value_or(shape.flow);
    if (shape.combine == ZevirMaskCombineMode::subtract) flow = subtract_flow(flow, shape.mask_value);
    out += "<rdf:li>r " + num(dab.radius) + "</rdf:li><rdf:li>f " + num(flow) + "</rdf:li><rdf:li>h " +
           num(dab.hardness.value_or(shape.hardness)) + "</rdf:li><rdf:li>d " + num(dab.point[0]) + " " +
           num(dab.point[1]) + "</rdf:li>";
  }
  return out;
}

}  // namespace ambrisa::editing

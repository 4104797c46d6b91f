#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "ambrisa/editing/document.hpp"
#include "ambrisa/editing/masks.hpp"

// Text fragments of Camera Raw XMP develop settings built from edit records:
// retouch areas, colour-range point models and paint dabs. Each builder
// concatenates its entries without separators; entries that Camera Raw
// cannot express are left out, so a builder never fails.
namespace ambrisa::editing {

// A 32-bit float as plain positional decimal with its shortest digits: no
// exponent, no ".0" (1, 0.0000001, 25000000000, -0, NaN, inf, -inf).
std::string camera_raw_number(float value);

// The Mask/Paint entries of a painted mask, one per shape, or none when the
// mask cannot be expressed (an add or subtract mask, more than 8 shapes or
// 100000 dabs, a value out of range...).
std::optional<std::string> write_preserved_paint_mask(const ZevirPaintMaskSource& source, ZevirMaskCombineMode combine);

// The entries of crs:RetouchAreas, one per clone or heal retouch, in document
// order. A retouch with a target mask takes its mask from a paint source of
// the same blob; without one it is left out.
std::string write_retouch_areas(const std::vector<ZevirOperation>& operations);

// "<rdf:li>r g b x y 0</rdf:li>" for the colours and points of indices first .. end - 1.
std::string write_point_models(const std::vector<Float3>& colors, const std::vector<Float2>& points, std::size_t first,
                               std::size_t end);
void append_point_model(std::string& out, const ZevirColorRangeSample& sample);
std::string write_sample_point_models(const std::optional<ZevirColorRangeSample>& first,
                                      const std::vector<ZevirColorRangeSample>& more);

// Four entries per dab: radius, flow, hardness and centre; a subtract
// shape's mask value is folded into the flow.
std::string write_paint_dabs(const ZevirPaintShapeSource& shape);

}  // namespace ambrisa::editing

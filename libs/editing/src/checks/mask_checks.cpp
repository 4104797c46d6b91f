// The checks of mask references, painted masks, range geometry, semantic
// prompts and generated canvases.
#include <cmath>
#include <cstdint>

#include "ambrisa/editing/operation_checks.hpp"
#include "ambrisa/platform/utf8.hpp"
#include "check_support.hpp"

namespace ambrisa::editing {

using checks::all_in;
using checks::in;

namespace {

// The limit of 160 counts bytes of the untrimmed text, so surrounding whitespace uses it up too.
bool is_valid_model_profile(const std::optional<std::string>& profile) {
  return profile && !platform::trim_unicode_whitespace(*profile).empty() && profile->size() <= 160;
}

bool geometry_leaf_valid(const ZevirRangeGeometry& geometry) {
  if (const auto* linear = std::get_if<range_geometry::Linear>(&geometry)) {
    return all_in(linear->start, 0, 1) && all_in(linear->end, 0, 1);
  }
  if (const auto* radial = std::get_if<range_geometry::Radial>(&geometry)) {
    return all_in(radial->center, 0, 1) && all_in(radial->radius, 0.0001f, 1) && in(radial->feather, 0, 1);
  }
  return false;
}

}  // namespace

// A geometry that is not a composite is judged as a single leaf. A composite needs 2 to 8 parts,
// the first with replace and the later ones with add or intersect: replace, add, intersect passes,
// while replace, replace is refused.
bool validate_range_geometry(const ZevirRangeGeometry& geometry) {
  const auto* composite = std::get_if<range_geometry::Composite>(&geometry);
  if (!composite) return geometry_leaf_valid(geometry);
  const auto& parts = composite->components;
  if (parts.size() < 2 || parts.size() > 8) return false;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const auto combine = parts[i].combine;
    const bool combine_ok = i == 0 ? combine == ZevirMaskCombineMode::replace
                                   : combine == ZevirMaskCombineMode::add || combine == ZevirMaskCombineMode::intersect;
    // A composite inside a composite is refused: geometry_leaf_valid knows leaves only.
    if (!combine_ok || !geometry_leaf_valid(parts[i].geometry)) return false;
  }
  return true;
}

bool validate_paint_mask_source(const ZevirPaintMaskSource& source) {
  if (source.shapes.empty() || source.shapes.size() > 8 || !is_blob_hash_text(source.raster_blob)) return false;
  std::size_t dabs = 0;
  for (std::size_t i = 0; i < source.shapes.size(); ++i) {
    const auto& shape = source.shapes[i];
    if (shape.dabs.empty()) return false;
    dabs += shape.dabs.size();
    // Refuses when exactly one side holds, so the first shape must use replace and no later one
    // may. With add at index 0 the test reads true != false; with replace at index 1 it reads
    // false != true.
    if ((i == 0) != (shape.combine == ZevirMaskCombineMode::replace)) return false;
    if (!all_in({shape.flow, shape.mask_value, shape.hardness, shape.feather}, 0, 1)) return false;
    for (const auto& dab : shape.dabs) {
      // A dab's point may lie up to 2 beyond either end of the 0 to 1 range, so strokes can run
      // outside it.
      if (!all_in(dab.point, -2, 3) || !in(dab.radius, 0.0001f, 1)) return false;
      if ((dab.flow && !in(*dab.flow, 0, 1)) || (dab.hardness && !in(*dab.hardness, 0, 1))) return false;
    }
  }
  // The limit applies to the dabs of all shapes together, not to each shape.
  return dabs <= 100'000;
}

bool validate_semantic_mask_prompt(const ZevirSemanticMaskPrompt& prompt) {
  if (const auto* point = std::get_if<Float2>(&prompt)) return all_in(*point, 0, 1);
  if (const auto* points = std::get_if<ZevirSemanticPointsPrompt>(&prompt)) {
    const auto& p = *points;
    if (p.points.empty() || p.points.size() > 16 || p.labels.size() != p.points.size()) return false;
    for (const auto& point : p.points) {
      if (!all_in(point, 0, 1)) return false;
    }
    // At least one label must be above zero: labels 0 and -1 are each in range, yet a prompt made
    // of only those is refused.
    return all_in(p.labels, -1, 3) && std::any_of(p.labels.begin(), p.labels.end(), [](float l) { return l > 0; });
  }
  const auto& [x, y, width, height] = std::get<Float4>(prompt);
  // The rectangle must have an area and end within 1: x 0.5 with width 0.5 reaches exactly 1 and
  // passes, width 0.75 reaches 1.25 and is refused.
  return std::isfinite(x) && std::isfinite(y) && std::isfinite(width) && std::isfinite(height) && x >= 0 && y >= 0 &&
         width > 0 && height > 0 && x + width <= 1 && y + height <= 1;
}

bool check_affine_transform(const AffineTransform& t) {
  for (double v : {t.a, t.b, t.c, t.d, t.e, t.f}) {
    if (!std::isfinite(v)) return false;
  }
  // The determinant of the 2x2 part must not vanish, or the transform could not be inverted. With
  // a=1, b=2, d=2, e=4 it is 4 - 4 = 0 and refused; c and f only need to be finite.
  return std::abs(t.a * t.e - t.b * t.d) >= 0x1p-52;
}

// Every failure is reported as the mask fault, whichever field caused it. The mask must also name
// the same source blob as the caller's, so a mask made for another image is refused.
OperationCheck validate_blob_reference(const ZevirMaskRef& mask, std::string_view source_blob) {
  const auto refused = std::unexpected(OperationCheckError{OperationFault::mask});
  if (!is_blob_hash_text(mask.mask_blob) || mask.source_blob != source_blob) return refused;
  if (mask.width == 0 || mask.height == 0) return refused;
  if (!in(mask.feather, 0, 1) || !in(mask.contrast, 0.25f, 4) || !in(mask.opacity, 0, 1) || !in(mask.edge, -1, 1) ||
      !in(mask.edge_offset, -1, 1)) {
    return refused;
  }
  if (mask.semantic_part && !is_valid_semantic_part(*mask.semantic_part)) return refused;
  if (!check_affine_transform(mask.transform)) return refused;
  // A model profile and a prompt may appear only with a semantic kind. With a kind, the profile is
  // required and the prompt stays optional.
  if (!mask.semantic_kind) {
    if (mask.model_profile || mask.prompt) return refused;
  } else if (!is_valid_model_profile(mask.model_profile) ||
             (mask.prompt && !validate_semantic_mask_prompt(*mask.prompt))) {
    return refused;
  }
  return {};
}

bool validate_generated_canvas(const ZevirGeneratedCanvas& c, std::uint32_t source_width, std::uint32_t source_height) {
  if (c.source_width != source_width || c.source_height != source_height) return false;
  if (c.output_width > 65536 || c.output_height > 65536) return false;
  // At least one side must grow. The offset test below then keeps the source wholly inside: a 4000
  // wide source in a 5000 wide output allows an offset of up to 1000.
  if (c.output_width <= c.source_width && c.output_height <= c.source_height) return false;
  // In 64 bits, so a large offset cannot wrap around.
  if (std::uint64_t{c.offset[0]} + c.source_width > c.output_width ||
      std::uint64_t{c.offset[1]} + c.source_height > c.output_height) {
    return false;
  }
  // Widened before multiplying, because 65536 x 65536 is 2^32 and would wrap to 0 in 32 bits. 8000
  // x 8000 is exactly at the limit.
  return std::uint64_t{c.output_width} * c.output_height <= 64'000'000;
}

}  // namespace ambrisa::editing

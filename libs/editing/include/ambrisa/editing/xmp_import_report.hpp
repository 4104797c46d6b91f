#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ambrisa/editing/error.hpp"
#include "ambrisa/editing/masks.hpp"
#include "ambrisa/editing/operation.hpp"
#include "ambrisa/editing/values.hpp"

// What reading one Camera Raw XMP sidecar mapped to edit operations and what
// it left out: the reply of the XMP import, all sixteen keys always written.
namespace ambrisa::editing {

// A painted mask as the file describes it (dabs and shapes as in edit documents).
struct XmpPaintMask {
  std::vector<ZevirPaintDabSource> dabs;
  std::vector<ZevirPaintShapeSource> composite_shapes;
  float flow = 1;
  float mask_value = 1;
  float hardness = 1;
  float feather = 0;
  bool invert = false;
  std::optional<nlohmann::json> hsl;  // the HSL range object as mapped
  std::optional<std::string> label;
};

struct XmpDepthRangeRefinement {
  std::uint64_t operation_index = 0;
  Float2 range{};  // a bound that is not finite is written as null
  float feather = 0;
};

struct XmpRetouchPaintMask {
  std::uint64_t retouch_index = 0;
  XmpPaintMask paint;
};

struct XmpImportReport {
  std::vector<ZevirOperation> operations;
  std::vector<XmpDepthRangeRefinement> depth_range_refinements;
  std::vector<std::string> keyword_paths;
  std::vector<XmpPaintMask> paint_masks;
  std::vector<XmpRetouchPaintMask> retouch_paint_masks;
  std::optional<std::uint8_t> catalog_rating;
  std::optional<std::string> catalog_pick_state;
  std::optional<std::string> catalog_color_label;
  std::vector<std::string> global_fields;
  std::vector<std::string> detail_fields;
  std::vector<std::string> present_fields;
  std::vector<std::string> unsupported_fields;
  bool has_unsupported_automatic_perspective = false;
  std::vector<std::string> approximated_fields;
  bool retouch_areas_present = false;
  bool retouch_areas_complete = false;
};

// The report's compact JSON; fails as a whole when an operation cannot be
// written (a number that is not finite, a path that is not valid UTF-8).
std::expected<std::string, EditingError> write_xmp_import_report(const XmpImportReport& report);

}  // namespace ambrisa::editing

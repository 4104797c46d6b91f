/*
 * Writes an XMP import report as JSON text. The describe overloads tie each JSON key to a struct
 * member, and write_xmp_import_report has the JSON writer go through the report after checking
 * that its operations can be stored. The keys are the output format: a member can be renamed
 * freely, a key cannot without changing what readers find.
 */
#include "ambrisa/editing/xmp_import_report.hpp"

#include "ambrisa/editing/write.hpp"
#include "ambrisa/platform/utf8.hpp"
#include "codecs.hpp"
#include "records_json.hpp"

namespace ambrisa::editing {

// The table is a function-local static, built on the first call and shared afterwards, so the
// returned reference stays valid. The other overloads do the same.
inline const auto& describe(json::Tag<XmpPaintMask>) {
  using R = XmpPaintMask;
  static const auto d = json::record<R>(
      "XmpPaintMask", json::lenient, field("dabs", &R::dabs), field("compositeShapes", &R::composite_shapes),
      field("flow", &R::flow), field("maskValue", &R::mask_value), field("hardness", &R::hardness),
      field("feather", &R::feather), field("invert", &R::invert), field("hsl", &R::hsl), field("label", &R::label));
  return d;
}

inline const auto& describe(json::Tag<XmpDepthRangeRefinement>) {
  using R = XmpDepthRangeRefinement;
  static const auto d = json::record<R>("XmpDepthRangeRefinement", json::lenient,
                                        field("operationIndex", &R::operation_index), field("range", &R::range),
                                        field("feather", &R::feather));
  return d;
}

inline const auto& describe(json::Tag<XmpRetouchPaintMask>) {
  using R = XmpRetouchPaintMask;
  static const auto d = json::record<R>("XmpRetouchPaintMask", json::lenient,
                                        field("retouchIndex", &R::retouch_index), field("paint", &R::paint));
  return d;
}

// The JSON gets its members from this list, so a new field of the report needs an entry here.
inline const auto& describe(json::Tag<XmpImportReport>) {
  using R = XmpImportReport;
  static const auto d = json::record<R>(
      "XmpImportReport", json::lenient, field("operations", &R::operations),
      field("depthRangeRefinements", &R::depth_range_refinements), field("keywordPaths", &R::keyword_paths),
      field("paintMasks", &R::paint_masks), field("retouchPaintMasks", &R::retouch_paint_masks),
      field("catalogRating", &R::catalog_rating), field("catalogPickState", &R::catalog_pick_state),
      field("catalogColorLabel", &R::catalog_color_label), field("globalFields", &R::global_fields),
      field("detailFields", &R::detail_fields), field("presentFields", &R::present_fields),
      field("unsupportedFields", &R::unsupported_fields),
      field("hasUnsupportedAutomaticPerspective", &R::has_unsupported_automatic_perspective),
      field("approximatedFields", &R::approximated_fields), field("retouchAreasPresent", &R::retouch_areas_present),
      field("retouchAreasComplete", &R::retouch_areas_complete));
  return d;
}

// The text from write_operations is used only for its checks: its error is passed on, text that is
// not valid UTF-8 fails, and the operations are written again as part of the whole report.
std::expected<std::string, EditingError> write_xmp_import_report(const XmpImportReport& report) {
  // The operations first on their own: they must be storable as they stand.
  auto operations = write_operations(report.operations);
  if (!operations) return std::unexpected(std::move(operations.error()));
  if (!platform::is_valid_utf8(*operations)) {
    return editing_failure("path contains invalid UTF-8 characters");
  }
  // The rest in the same number forms; a depth bound that is not finite is null.
  const std::size_t non_finite = json::detail::non_finite_written;
  std::string out;
  json::append_text(out, report, json::F32Text::edit);
  // The counter lives outside this function; it is put back so that writing the report leaves no
  // trace in it for the caller.
  json::detail::non_finite_written = non_finite;
  return out;
}

}  // namespace ambrisa::editing

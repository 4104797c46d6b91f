// The "original" sizing is a record without members; the record reader's
// member loop then counts nothing, which GCC warns about.
#pragma GCC diagnostic ignored "-Wunused-but-set-variable"

#include "ambrisa/media/export_options.hpp"

#include "ambrisa/json/json.hpp"

namespace ambrisa::media {

using json::field;

namespace {
// The variants skip members of other names; the watermark refuses them and
// takes all eight elements in its array form.
constexpr json::RecordOptions sizing_variant{json::Unknown::skip, false, true};
}  // namespace

// This and the other describe functions return a reference, so the description must be static; a
// plain local would be gone by the time the caller used it. It is built on the first call and
// shared afterwards.
inline const auto& describe(json::Tag<ExportSizingOriginal>) {
  static const auto d = json::record<ExportSizingOriginal>("ZevirExportSizing::Original", sizing_variant);
  return d;
}

inline const auto& describe(json::Tag<ExportSizingLongEdge>) {
  using R = ExportSizingLongEdge;
  // The quoted names are the JSON spelling and the member pointers say where each value goes, so a
  // C++ member can be renamed without changing the format.
  static const auto d = json::record<R>("ZevirExportSizing::LongEdge", sizing_variant, field("pixels", &R::pixels),
                                        field("allowUpscale", &R::allow_upscale));
  return d;
}

inline const auto& describe(json::Tag<ExportSizingFitInside>) {
  using R = ExportSizingFitInside;
  static const auto d =
      json::record<R>("ZevirExportSizing::FitInside", sizing_variant, field("width", &R::width),
                      field("height", &R::height), field("allowUpscale", &R::allow_upscale));
  return d;
}

// The "mode" member tells which sizing is meant, as in "longEdge" with its pixels. The list holds
// names without types, so its order has to agree with the order of the alternatives in
// ZevirExportSizing.
inline const auto& describe_tagged(json::Tag<ZevirExportSizing>) {
  static const auto d =
      json::tagged<ZevirExportSizing>("ZevirExportSizing", "mode", {"original", "longEdge", "fitInside"});
  return d;
}

inline const auto& describe_enum(json::Tag<ZevirWatermarkPosition>) {
  using E = ZevirWatermarkPosition;
  // Unlike the record descriptions, the enum tables are constexpr and need no set-up at run time.
  // An enumerator added to the type needs a line here to get a JSON name.
  static constexpr auto d = json::enumeration<E>({{E::top_left, "topLeft"},
                                                  {E::top_center, "topCenter"},
                                                  {E::top_right, "topRight"},
                                                  {E::center_left, "centerLeft"},
                                                  {E::center, "center"},
                                                  {E::center_right, "centerRight"},
                                                  {E::bottom_left, "bottomLeft"},
                                                  {E::bottom_center, "bottomCenter"},
                                                  {E::bottom_right, "bottomRight"}});
  return d;
}

inline const auto& describe_enum(json::Tag<ZevirWatermarkColor>) {
  using E = ZevirWatermarkColor;
  static constexpr auto d = json::enumeration<E>({{E::white, "white"}, {E::black, "black"}});
  return d;
}

inline const auto& describe_enum(json::Tag<ZevirOutputSharpening>) {
  using E = ZevirOutputSharpening;
  static constexpr auto d = json::enumeration<E>({{E::off, "off"},
                                                  {E::screen_low, "screenLow"},
                                                  {E::screen_standard, "screenStandard"},
                                                  {E::screen_high, "screenHigh"}});
  return d;
}

inline const auto& describe(json::Tag<ZevirExportWatermark>) {
  using R = ZevirExportWatermark;
  // An array has no member names to go by, so keep the order of these fields stable: text comes
  // first and marginPercent last.
  static const auto d = json::record<R>(
      "ZevirExportWatermark", json::strict, field("text", &R::text), field("logoId", &R::logo_id),
      field("logoName", &R::logo_name), field("position", &R::position), field("color", &R::color),
      field("opacityPercent", &R::opacity_percent), field("sizePercent", &R::size_percent),
      field("marginPercent", &R::margin_percent));
  return d;
}

std::expected<ZevirExportSizing, ExportOptionError> read_export_sizing(const nlohmann::json& value) {
  return json::read_value<ZevirExportSizing>(value);
}

// Does not check that the value is an array; it hands it to the same reader as the object form.
std::expected<ZevirExportWatermark, ExportOptionError> read_export_watermark_array(const nlohmann::json& elements) {
  return json::read_value<ZevirExportWatermark>(elements);
}

// The result has two layers: an error means the value could not be read, while success with an
// empty optional means null was given, so no watermark. Callers must check both before using it.
std::expected<std::optional<ZevirExportWatermark>, ExportOptionError> read_export_watermark(const nlohmann::json& value) {
  if (value.is_null()) return std::nullopt;
  if (value.is_array()) return read_export_watermark_array(value);
  // Objects end up here, and so does a value of any other type, such as a number; this function
  // does not sort those out itself.
  return json::read_value<ZevirExportWatermark>(value);
}

std::expected<ZevirWatermarkPosition, ExportOptionError> read_watermark_position_value(const nlohmann::json& value) {
  return json::read_value<ZevirWatermarkPosition>(value);
}

std::expected<ZevirWatermarkColor, ExportOptionError> read_watermark_color(const nlohmann::json& value) {
  return json::read_value<ZevirWatermarkColor>(value);
}

// Null and "off" stay distinct: null succeeds with an empty optional, while "off" gives an
// optional that holds the off value. A caller can thus tell a setting left open from one switched
// off.
std::expected<std::optional<ZevirOutputSharpening>, ExportOptionError> read_optional_output_sharpening(
    const nlohmann::json& value) {
  if (value.is_null()) return std::nullopt;
  return json::read_value<ZevirOutputSharpening>(value);
}

}  // namespace ambrisa::media

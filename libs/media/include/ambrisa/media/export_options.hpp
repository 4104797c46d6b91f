#pragma once

// The option records an export request carries from the web UI: how the
// image is sized, which watermark is drawn on it, and the screen output
// sharpening level. They arrive as members of already parsed JSON values
// (IPC arguments, batch request items); an absent member or a null means no
// record, which the callers test before reading.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

#include "ambrisa/json/error.hpp"
#include "ambrisa/media/export_stages.hpp"

namespace ambrisa::media {

struct ExportSizingOriginal {
  friend bool operator==(const ExportSizingOriginal&, const ExportSizingOriginal&) = default;
};
struct ExportSizingLongEdge {
  std::uint32_t pixels = 0;
  bool allow_upscale = false;
  friend bool operator==(const ExportSizingLongEdge&, const ExportSizingLongEdge&) = default;
};
struct ExportSizingFitInside {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool allow_upscale = false;
  friend bool operator==(const ExportSizingFitInside&, const ExportSizingFitInside&) = default;
};
// Tagged by "mode": "original", "longEdge", "fitInside".
using ZevirExportSizing = std::variant<ExportSizingOriginal, ExportSizingLongEdge, ExportSizingFitInside>;

enum class ZevirWatermarkPosition : std::uint8_t {
  top_left,
  top_center,
  top_right,
  center_left,
  center,
  center_right,
  bottom_left,
  bottom_center,
  bottom_right,
};

enum class ZevirWatermarkColor : std::uint8_t { white, black };

struct ZevirExportWatermark {
  std::string text;
  std::optional<std::string> logo_id;
  std::optional<std::string> logo_name;
  ZevirWatermarkPosition position = ZevirWatermarkPosition::bottom_right;
  ZevirWatermarkColor color = ZevirWatermarkColor::white;
  std::uint8_t opacity_percent = 0;
  std::uint8_t size_percent = 0;
  std::uint8_t margin_percent = 0;
  friend bool operator==(const ZevirExportWatermark&, const ZevirExportWatermark&) = default;
};

using ExportOptionError = json::JsonError;

// An object (with "mode" anywhere) or an array (the mode first, then the
// variant's members in order).
std::expected<ZevirExportSizing, ExportOptionError> read_export_sizing(const nlohmann::json& value);

// The watermark's eight members as array elements, in order.
std::expected<ZevirExportWatermark, ExportOptionError> read_export_watermark_array(const nlohmann::json& elements);
// A watermark value: null gives none, an array goes to the array form, an
// object is read by member names; any other type fails.
std::expected<std::optional<ZevirExportWatermark>, ExportOptionError> read_export_watermark(const nlohmann::json& value);
// A position by name, or as a one-key map whose value is null.
std::expected<ZevirWatermarkPosition, ExportOptionError> read_watermark_position_value(const nlohmann::json& value);
std::expected<ZevirWatermarkColor, ExportOptionError> read_watermark_color(const nlohmann::json& value);

// An `outputSharpening` value: null gives none; else a level by name
// ("off", "screenLow", "screenStandard", "screenHigh") or as a one-key map
// whose value is null. Levels are never given by index.
std::expected<std::optional<ZevirOutputSharpening>, ExportOptionError> read_optional_output_sharpening(
    const nlohmann::json& value);

}  // namespace ambrisa::media

#pragma once

// The export's last stages over a rendered, resized staging frame (JPEG, PNG
// or TIFF): screen output sharpening and the watermark, each run with the
// `vips` tool and written as a new staging file in the frame's own format.
// They are blocking (the export runs them on a blocking task), have no
// deadline, and answer a failure as a message the export shows; a failed
// stage leaves neither its staging file nor an intermediate file behind.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "ambrisa/media/probe.hpp"

namespace ambrisa::media {

// The output sharpening level an export asks for, in index order.
enum class ZevirOutputSharpening : std::uint8_t { off, screen_low, screen_standard, screen_high };

using StageResult = std::expected<void, std::string>;

// Sharpens all bands, keeps the source's alpha band unsharpened and encodes
// the result to `staging` (JPEG at `jpeg_quality`).
StageResult sharpen_export_output(const MediaEngine& tools, const std::filesystem::path& source,
                                  const std::filesystem::path& staging, std::uint8_t jpeg_quality,
                                  ZevirOutputSharpening sharpening);

// Where the drawing's top-left corner lies on the frame and its size, in pixels.
struct WatermarkPlacement {
  std::uint32_t x = 0;
  std::uint32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

inline constexpr std::size_t kTextWatermarkSvgLimit = 32768;
inline constexpr std::size_t kLogoWatermarkSvgLimit = 8000000;
inline constexpr std::uintmax_t kLogoWatermarkFileLimit = 5000000;

// Renders the SVG drawing and composes it over the frame at the placement.
StageResult compose_text_watermark(const MediaEngine& tools, const std::filesystem::path& source,
                                   const std::filesystem::path& staging, std::uint8_t jpeg_quality,
                                   std::string_view drawing, const WatermarkPlacement& placement);

// A PNG logo (at most 5 MB, 1 to 4096 pixels a side) drawn at the placement
// with the opacity: wrapped in an SVG drawing, then composed as above.
StageResult compose_logo_watermark(const MediaEngine& tools, const std::filesystem::path& source,
                                   const std::filesystem::path& staging, std::uint8_t jpeg_quality,
                                   const std::filesystem::path& logo, std::uint8_t opacity_percent,
                                   const WatermarkPlacement& placement);

// The one-line SVG document that draws the PNG bytes at the size with the opacity.
std::string logo_watermark_svg(std::string_view png_bytes, std::uint32_t width, std::uint32_t height,
                               std::uint8_t opacity_percent);

}  // namespace ambrisa::media

#pragma once

// Where an export's watermark goes on the written image and how it is drawn:
// the checks of the watermark record, the logo's scaled box, and the text's
// box with its one-line SVG drawing. All sizes are output pixels.

#include <cstdint>
#include <expected>
#include <string>

#include "ambrisa/media/export_options.hpp"
#include "ambrisa/media/export_stages.hpp"

namespace ambrisa::media {

// A text watermark of 1 to 128 printable characters, or a logo watermark
// with a UUID and no text; opacity 1-100, size 1-20 and margin 0-20 percent.
std::expected<void, std::string> validate_export_watermark(const ZevirExportWatermark& watermark);

// The logo's box on an output of the given size: scaled to the size percent
// of the short edge (never enlarged, at most 4096 on its longer side) and
// anchored at the position with the margin.
std::expected<WatermarkPlacement, std::string> logo_watermark_geometry(const ZevirExportWatermark& watermark,
                                                                       std::uint32_t output_width,
                                                                       std::uint32_t output_height,
                                                                       std::uint32_t logo_width,
                                                                       std::uint32_t logo_height);

struct TextWatermarkLayout {
  std::string svg;
  WatermarkPlacement placement;
};

// The text's box and its SVG drawing (outlined text squeezed to the width
// the output leaves it).
std::expected<TextWatermarkLayout, std::string> text_watermark_layout(const ZevirExportWatermark& watermark,
                                                                      std::uint32_t output_width,
                                                                      std::uint32_t output_height);

}  // namespace ambrisa::media

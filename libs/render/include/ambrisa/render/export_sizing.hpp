#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "ambrisa/render/images.hpp"
#include "ambrisa/render/rapid_error.hpp"

namespace ambrisa::render {

inline constexpr std::uint32_t kMaxExportSide = 32768;
inline constexpr std::uint64_t kMaxExportPixels = 80'000'000;

struct OriginalSize {};
struct LongEdge {
  std::uint32_t pixels = 0;
  bool allow_upscale = false;
};
struct FitInside {
  std::uint32_t width = 0, height = 0;
  bool allow_upscale = false;
};
using ExportSizing = std::variant<OriginalSize, LongEdge, FitInside>;

struct PixelSize {
  std::uint32_t width = 0, height = 0;
  friend bool operator==(const PixelSize&, const PixelSize&) = default;
};

// The pixel size of an exported file, within 32,768 per side and 80 MP.
std::expected<PixelSize, std::string> export_target_size(std::uint32_t width, std::uint32_t height,
                                                         const ExportSizing& sizing);

// Lanczos3 on premultiplied float RGBA; the pixels themselves when the size
// does not change.
std::expected<std::vector<float>, std::string> resize_export_image(std::uint32_t width, std::uint32_t height,
                                                                   std::vector<float> pixels,
                                                                   std::uint32_t target_width,
                                                                   std::uint32_t target_height);

// Bilinear (triangle) resampling of each channel, for previews.
std::expected<RgbaImage, RapidError> resize_preview_image(const RgbaImage& image, std::uint32_t target_width,
                                                          std::uint32_t target_height);

}  // namespace ambrisa::render

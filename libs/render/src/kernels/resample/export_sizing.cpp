/*
 * Works out export dimensions from a sizing choice and scales float RGBA images to a given size
 * for export or preview. The size calculation touches no pixels; its result can be passed on as
 * the target of the export resize, which checks its own arguments again. Both resize paths
 * validate first, hand back the input when the size already matches, and otherwise go through the
 * shared resampler. Failures come back as error values.
 */
#include "ambrisa/render/export_sizing.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "kernels/resample/separable_resampler.hpp"

namespace ambrisa::render {
namespace {

using kernels::ResampleFilter;

struct Rule {
  std::uint64_t target_length, source_length;
  bool allow_upscale;
};

}  // namespace

std::expected<PixelSize, std::string> export_target_size(std::uint32_t w, std::uint32_t h,
                                                         const ExportSizing& sizing) {
  // Beyond rejecting empty images, this keeps the divisor source_length below from being zero.
  if (w == 0 || h == 0) return std::unexpected("Source export dimensions must be positive");
  const std::string limit = std::to_string(kMaxExportSide);
  Rule rule{};
  if (std::holds_alternative<OriginalSize>(sizing)) return PixelSize{w, h};
  if (const auto* edge = std::get_if<LongEdge>(&sizing)) {
    if (edge->pixels < 1 || edge->pixels > kMaxExportSide) {
      return std::unexpected("Long edge must be 1\u2013" + limit + " pixels");
    }
    rule = {edge->pixels, std::max(w, h), edge->allow_upscale};
  } else {
    const auto& fit = std::get<FitInside>(sizing);
    if (fit.width < 1 || fit.width > kMaxExportSide || fit.height < 1 || fit.height > kMaxExportSide) {
      return std::unexpected("Width and height must be 1\u2013" + limit + " pixels");
    }
    // Compares w/h with fit.width/fit.height by cross-multiplying in 64 bits, so no fraction is
    // rounded. The tighter side sets the scale: 4000x6000 into 1000x1000 gives 4,000,000 <
    // 6,000,000, so height rules and the result is 667x1000.
    const bool taller = std::uint64_t{w} * fit.height < std::uint64_t{h} * fit.width;
    rule = taller ? Rule{fit.height, h, fit.allow_upscale} : Rule{fit.width, w, fit.allow_upscale};
  }
  // Without allow_upscale, a target equal to or longer than the source side leaves the size as it
  // is.
  if (!(rule.target_length < rule.source_length || rule.allow_upscale)) return PixelSize{w, h};
  const std::uint64_t half = rule.source_length / 2;
  // Adding half the divisor rounds to nearest instead of down. For 6000x4000 with a long edge of
  // 3000, the height is (12,000,000 + 3000) / 6000 = 2000.
  const std::uint64_t nw = (std::uint64_t{w} * rule.target_length + half) / rule.source_length;
  const std::uint64_t nh = (std::uint64_t{h} * rule.target_length + half) / rule.source_length;
  if (nw > std::numeric_limits<std::uint32_t>::max() || nh > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected("Scaled export dimension overflows");
  }
  // A very thin image can round to zero on its short side, so each side is kept at one pixel or
  // more: 10000x1 at long edge 100 gives 100x1.
  const std::uint64_t fw = std::max<std::uint64_t>(nw, 1), fh = std::max<std::uint64_t>(nh, 1);
  if (nw > kMaxExportSide || nh > kMaxExportSide || fw * fh > kMaxExportPixels) {
    return std::unexpected("Requested export size exceeds the supported pixel limit");
  }
  return PixelSize{static_cast<std::uint32_t>(fw), static_cast<std::uint32_t>(fh)};
}

std::expected<std::vector<float>, std::string> resize_export_image(std::uint32_t w, std::uint32_t h,
                                                                   std::vector<float> pixels, std::uint32_t tw,
                                                                   std::uint32_t th) {
  const std::uint64_t area = std::uint64_t{w} * h;
  // With area at most 2^62 - 1, the area * 4 in the next check cannot wrap in 64 bits.
  if (area > (std::uint64_t{1} << 62) - 1) return std::unexpected("Source image dimensions overflow");
  if (pixels.size() != area * 4 || !std::all_of(pixels.begin(), pixels.end(), [](float v) { return std::isfinite(v); })) {
    return std::unexpected("Source export pixels are invalid or non-finite");
  }
  if (tw < 1 || tw > kMaxExportSide || th < 1 || th > kMaxExportSide || std::uint64_t{tw} * th > kMaxExportPixels) {
    return std::unexpected("Requested export dimensions exceed the supported pixel limit");
  }
  if (tw == w && th == h) return pixels;
  // A zero-area source with an empty buffer passes the size check above, so it has to be stopped
  // here before resampling.
  if (area == 0) return std::unexpected("Invalid Float32 export buffer: the source image is empty");
  // Colour is multiplied by alpha so that transparent pixels do not bleed into their neighbours.
  // Averaging opaque red with fully transparent green gives red 0.5 at alpha 0.5, which divides
  // back to pure red.
  for (std::size_t i = 0; i < pixels.size(); i += 4) {
    for (int c = 0; c < 3; ++c) pixels[i + c] *= pixels[i + 3];
  }
  std::vector<float> out = kernels::resample_rgba(pixels, w, h, tw, th, ResampleFilter::Lanczos3);
  pixels = {};
  for (std::size_t i = 0; i < out.size(); i += 4) {
    const float alpha = out[i + 3];
    // Undoes the multiplication; zero alpha gives black because dividing by it would produce
    // infinities or NaN.
    for (int c = 0; c < 3; ++c) out[i + c] = alpha != 0.0f ? out[i + c] / alpha : 0.0f;
  }
  return out;
}

// Channels are filtered as stored, with no alpha weighting and no scan for non-finite values,
// unlike the export path.
std::expected<RgbaImage, RapidError> resize_preview_image(const RgbaImage& image, std::uint32_t tw,
                                                          std::uint32_t th) {
  if (tw == 0 || th == 0) return std::unexpected(RapidError::preview("preview resize dimensions must be positive"));
  if (image.width == 0 || image.height == 0) {
    return std::unexpected(RapidError::preview("preview resize source dimensions must be positive"));
  }
  if (image.pixels.size() != std::size_t{image.width} * image.height * 4) {
    return std::unexpected(RapidError::preview("invalid preview resize source: the pixels do not match the size"));
  }
  if (tw == image.width && th == image.height) return image;
  return RgbaImage{tw, th, kernels::resample_rgba(image.pixels, image.width, image.height, tw, th,
                                                  kernels::ResampleFilter::Triangle)};
}

}  // namespace ambrisa::render

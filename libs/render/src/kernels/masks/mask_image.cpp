/*
 * Loads an image file as a mask of one float per pixel, and hashes files to hex text.
 * decode_mask_image builds on decode_luminance_image and adds a strict range check, so callers
 * that accept values outside 0 to 1 use the latter directly. Decoding errors are passed on
 * unchanged.
 */
#include "ambrisa/render/mask_image.hpp"

#include <algorithm>
#include <cmath>

#include "ambrisa/platform/sha256.hpp"
#include "ambrisa/render/render_source.hpp"

namespace ambrisa::render {

std::expected<FloatMask, RapidError> decode_luminance_image(const std::filesystem::path& path) {
  auto raster = decode_raster_source(path);
  if (!raster) return std::unexpected(raster.error());
  auto expanded = finish_raster_source(*raster, std::nullopt, false, nullptr);
  if (!expanded) return std::unexpected(expanded.error());
  const bool grey = raster->layout == RasterLayout::Grey8 || raster->layout == RasterLayout::GreyAlpha8 ||
                    raster->layout == RasterLayout::Grey16 || raster->layout == RasterLayout::GreyAlpha16;
  FloatMask mask{expanded->width, expanded->height, {}};
  mask.values.resize(std::size_t{mask.width} * mask.height);
  const float* p = expanded->pixels.data();
  for (std::size_t i = 0; i < mask.values.size(); ++i, p += 4) {
    // Grey layouts take the first channel directly, which avoids the rounding of a weighted sum.
    mask.values[i] = grey ? p[0] : 0.2126f * p[0] + 0.7152f * p[1] + 0.0722f * p[2];
  }
  return mask;
}

std::expected<FloatMask, RapidError> decode_mask_image(const std::filesystem::path& path) {
  auto mask = decode_luminance_image(path);
  if (!mask) return mask;
  // The test is written as a negated range so that NaN fails it too. One bad value rejects the
  // whole mask, and accepted values end up at most 1.
  for (float& v : mask->values) {
    // The weights sum to one; values just above 1 are the rounding of white.
    if (!(v >= 0.0f && v <= 1.0f + 4e-7f)) return std::unexpected(RapidError{RapidErrorKind::InvalidMask, {}});
    v = std::min(v, 1.0f);
  }
  return mask;
}

std::expected<std::string, std::string> sha256_file_hex(const std::filesystem::path& path) {
  auto digest = platform::sha256_file(path);
  if (!digest) return std::unexpected("Cannot read " + path.string() + ": " + digest.error().message() + ".");
  return std::move(digest->sha256);
}

}  // namespace ambrisa::render

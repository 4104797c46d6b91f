/*
 * Decodes an image file and feeds chosen pixels to the Auto Enhance analysis: from the whole
 * picture, from under a stack of saved masks, or from under one region mask. The three analyses
 * share decode_auto_enhance_source. The stack variant also runs its layers through layer_mask,
 * folding each into one accumulated mask before it samples the image, while the region variant
 * fits its mask to the image first. Errors travel back as message strings from the step that
 * stopped.
 */
#include "ambrisa/render/auto_enhance_files.hpp"

#include <limits>
#include <optional>
#include <vector>

#include "ambrisa/render/color_range.hpp"
#include "ambrisa/render/mask_image.hpp"
#include "ambrisa/render/mask_refinement.hpp"
#include "ambrisa/render/render_source.hpp"
#include "ambrisa/render/resampling_warps.hpp"

namespace ambrisa::render {
namespace {

// Largest pixel count that is analysed whole: 1024 x 1024 is exactly the limit, so 1024 x 1025 is
// sampled on a grid.
constexpr std::uint64_t kWholeImagePixels = 1'048'576;


// The stored transform's rows (a, b, c) and (d, e, f) as the mask warp takes them.
MaskAffine mask_affine(const editing::AffineTransform& t) { return MaskAffine{t.a, t.b, t.c, t.d, t.e, t.f}; }

// One saved layer brought onto the image: proved, decoded, checked,
// transformed, resampled and refined (inversion is left to the caller).
std::expected<std::vector<float>, std::string> layer_mask(const ZevirAutoEnhanceMaskLayer& layer,
                                                          const RgbaImage& image) {
  const editing::ZevirMaskRef& ref = layer.mask;
  if (!ref.mask_path) return std::unexpected("selected mask has no persisted content path");
  const std::filesystem::path path = ref.mask_path->text;
  auto digest = sha256_file_hex(path);
  if (!digest) return std::unexpected(digest.error());
  // The digest must match before decoding, so a file replaced under the same path fails here
  // instead of steering the analysis with a different selection.
  if (*digest != ref.mask_blob) return std::unexpected("selected mask content changed since it was saved");
  auto decoded = decode_mask_image(path);
  if (!decoded) return std::unexpected(decoded.error().message());
  if (decoded->width != ref.width || decoded->height != ref.height) {
    return std::unexpected("selected mask dimensions changed since they were saved");
  }
  auto transformed = transform_mask_affine(std::move(*decoded), mask_affine(ref.transform));
  if (!transformed) return std::unexpected(transformed.error().message());
  FloatMask mask = resize_mask_triangle(*transformed, image.width, image.height);
  const MaskRefinement refinement{ref.feather, ref.contrast, ref.opacity, ref.edge, ref.edge_offset};
  // Layers with a semantic kind are refined with the image pixels as guide, which is why the mask
  // was resized to the image first. Both calls work in place on mask.values, so `refined` is
  // checked just for failure.
  auto refined = ref.semantic_kind
                     ? refine_mask_guided(mask.values, mask.width, mask.height, image.pixels, image.width,
                                          image.height, refinement, nullptr)
                     : refine_mask(mask.values, mask.width, mask.height, refinement, nullptr);
  if (!refined) return std::unexpected(refined.error());
  return std::move(mask.values);
}

}  // namespace

std::expected<RgbaImage, std::string> decode_auto_enhance_source(const std::filesystem::path& path) {
  const ChosenSourceFile chosen{path, false};
  RenderSource source;
  source.path = path;
  source.input_stage = editing::PixelStage::raw_mosaic;
  // The raw attempt's error is dropped, since it may only mean that the file is a raster. When
  // both attempts fail, the caller gets the raster message.
  if (auto raw = decode_render_source(source, chosen, nullptr, nullptr)) return std::move(*raw);
  source.input_stage = editing::PixelStage::display_rgb;
  auto raster = decode_render_source(source, chosen, nullptr, nullptr);
  if (!raster) return std::unexpected(raster.error().message());
  return std::move(*raster);
}

std::expected<AutoEnhanceAnalysis, std::string> auto_enhance_image_file(const std::filesystem::path& path) {
  auto image = decode_auto_enhance_source(path);
  if (!image) return std::unexpected(image.error());
  const std::uint64_t pixels = std::uint64_t{image->width} * image->height;
  // The limit test comes first, so pixels * 4 cannot overflow. A buffer shorter than its
  // dimensions promise falls through to the grid path.
  if (pixels <= kWholeImagePixels && image->pixels.size() >= pixels * 4) {
    return analyze_current_result(std::span<const float>(image->pixels).first(pixels * 4));
  }
  if (image->pixels.size() < 4) return analyze_current_result({});
  return analyze_current_result(gather_grid_pixels(image->pixels, image->width, image->height));
}

std::expected<AutoEnhanceAnalysis, std::string> auto_enhance_mask_stack_layer(
    const std::filesystem::path& path, std::span<const ZevirAutoEnhanceMaskLayer> layers, std::size_t target_index) {
  if (target_index >= layers.size()) return std::unexpected("selected mask index is invalid");
  auto image = decode_auto_enhance_source(path);
  if (!image) return std::unexpected(image.error());
  const std::uint64_t pixels = std::uint64_t{image->width} * image->height;
  // The division tests for overflow before the product on the right is evaluated.
  if (pixels > std::numeric_limits<std::uint64_t>::max() / 4 || image->pixels.size() < pixels * 4) {
    return std::unexpected("decoded Auto Enhance source dimensions are invalid");
  }
  std::optional<std::vector<float>> accumulated;
  // Layers up to and including the target take part, in stack order. With target_index 2, layers
  // 0, 1 and 2 are combined and later ones are ignored.
  for (std::size_t i = 0; i <= target_index; ++i) {
    auto mask = layer_mask(layers[i], *image);
    if (!mask) return std::unexpected(mask.error());
    if (layers[i].invert) {
      for (float& v : *mask) v = 1.0f - v;
    }
    combine_mask_component(accumulated, std::move(*mask), false, mask_combine_mode(layers[i].combine));
  }
  if (!accumulated) return std::unexpected("selected mask stack is empty");
  return analyze_enough_samples(
      gather_grid_pixels(image->pixels, image->width, image->height, std::span<const float>(*accumulated)));
}

std::expected<AutoEnhanceAnalysis, std::string> auto_enhance_masked_region(const std::filesystem::path& path,
                                                                           const FloatMask& mask) {
  if (mask.width == 0 || mask.height == 0 || mask.values.size() != std::size_t{mask.width} * mask.height) {
    return std::unexpected("The region mask does not have one value for each of its pixels.");
  }
  auto image = decode_auto_enhance_source(path);
  if (!image) return std::unexpected(image.error());
  // gather_masked_region receives no dimensions, so the mask needs the image's size for its values
  // to line up with the pixels.
  const FloatMask fitted = resize_mask_triangle(mask, image->width, image->height);
  return analyze_enough_samples(gather_masked_region(image->pixels, fitted.values));
}

}  // namespace ambrisa::render

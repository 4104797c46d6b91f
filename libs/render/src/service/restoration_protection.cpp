/*
 * Merges the restoration protection masks of an edit into one weight per pixel. Each operation's
 * mask is resolved at the size of the area the source covers, laid into a full-size component,
 * optionally inverted, scaled by its strength and folded into the running result in list order.
 * The result stays empty when the list holds no such operation.
 */
#include "ambrisa/render/restoration_protection.hpp"

#include <algorithm>
#include <cmath>

#include "ambrisa/render/color_range.hpp"

namespace ambrisa::render {

namespace {

namespace ops = editing::operations;

// Where the source lies in an image of width x height made from the canvas.
PixelRect placed_source(const editing::ZevirGeneratedCanvas& canvas, std::uint32_t width, std::uint32_t height) {
  const double sx = canvas.output_width ? double(width) / canvas.output_width : 1.0;
  const double sy = canvas.output_height ? double(height) / canvas.output_height : 1.0;
  auto side = [](double v, std::uint32_t limit) {
    return std::min<std::uint32_t>(static_cast<std::uint32_t>(std::max(std::round(v), 0.0)), limit);
  };
  PixelRect r;
  // The corner is fixed first, because the room left for the sides is measured from it. With a
  // 2000 wide canvas drawn at 1000, an offset of 300 lands at 150, leaving at most 850.
  r.x = side(canvas.offset[0] * sx, width - 1);
  r.y = side(canvas.offset[1] * sy, height - 1);
  r.width = std::max(side(canvas.source_width * sx, width - r.x), 1u);
  r.height = std::max(side(canvas.source_height * sy, height - r.y), 1u);
  return r;
}

}  // namespace

std::expected<std::optional<std::vector<float>>, RapidError> restoration_protection_mask(
    StoredMaskCaches& masks, const std::vector<editing::ZevirOperation>& operations, std::uint32_t width,
    std::uint32_t height, const RgbaImage* working, const editing::ZevirGeneratedCanvas* canvas,
    std::span<const std::filesystem::path> roots, const CancelToken* cancel) {
  // placed_source subtracts 1 from both sizes, which would wrap around at zero.
  if (width == 0 || height == 0) return std::unexpected(RapidError{RapidErrorKind::InvalidMask, {}});
  const PixelRect area = canvas ? placed_source(*canvas, width, height) : PixelRect{0, 0, width, height};
  // The working image can guide a mask only when the two cover the same pixels.
  const RgbaImage* guide = working && !canvas && working->width == width && working->height == height ? working : nullptr;
  std::optional<std::vector<float>> accumulated;
  for (const auto& operation : operations) {
    const auto* protection = std::get_if<ops::RestorationProtection>(&operation);
    if (!protection) continue;
    if (cancelled(cancel)) return std::unexpected(RapidError::cancelled());
    auto resolved = masks.resolve_mask_ref(protection->mask, area.width, area.height, MaskFrame{}, guide, roots, cancel);
    if (!resolved) return std::unexpected(resolved.error());
    // Pixels outside the source start at 0, so an inverted mask covers them in full before
    // strength is applied.
    std::vector<float> component(std::size_t{width} * height, 0.0f);
    for (std::uint32_t y = 0; y < area.height; ++y) {
      for (std::uint32_t x = 0; x < area.width; ++x) {
        component[std::size_t{area.y + y} * width + area.x + x] = (*resolved)[std::size_t{y} * area.width + x];
      }
    }
    if (protection->invert) {
      for (float& v : component) v = 1.0f - std::clamp(v, 0.0f, 1.0f);
    }
    const float strength = std::clamp(protection->strength, 0.0f, 1.0f);
    for (float& v : component) v = std::clamp(v, 0.0f, 1.0f) * strength;
    combine_mask_component(accumulated, std::move(component), false, mask_combine_mode(protection->combine));
  }
  return accumulated;
}

}  // namespace ambrisa::render

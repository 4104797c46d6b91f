/*
 * Turns Lightroom paint corrections into editing operations, one correction at a time. Each is
 * rasterized at the input size, encoded as a grey PNG and stored in the masks folder; a reference
 * to that stored mask then goes into the operations built from the correction. A failure at any
 * step adds a warning and skips just that correction, so the task always returns a result,
 * possibly with no operations.
 */
#include "ambrisa/desktop/lightroom_paint_raster.hpp"

#include <utility>

#include "ambrisa/editing/mask_store.hpp"

namespace ambrisa::desktop {
namespace {

using editing::LightroomPaintMask;

// True if either the luminance or the color range asks for depth refinement; one is enough to
// require a depth map.
bool needs_depth(const LightroomPaintMask& correction) {
  return (correction.luminance_range && correction.luminance_range->depth_refinement) ||
         (correction.color_range && correction.color_range->depth_refinement);
}

// A plain painted mask: identity placement, no feather, full opacity.
editing::ZevirMaskRef mask_reference(const LightroomPaintRasterInput& input, const LightroomPaintMask& correction,
                                     const editing::StoredMask& stored) {
  editing::ZevirMaskRef mask;
  mask.mask_blob = stored.blob;
  mask.source_blob = input.source_blob;
  mask.mask_path = editing::RecordedPath{stored.path.string()};
  mask.width = stored.width;
  mask.height = stored.height;
  mask.input_stage = input.mask_stage;
  mask.label = "Lightroom XMP: " + correction.label.value_or("Brush");
  return mask;
}

}  // namespace

LightroomPaintRasterResult run_lightroom_paint_raster_task(LightroomPaintRasterInput input) {
  LightroomPaintRasterResult result;
  result.operations.reserve(input.corrections.size());
  for (LightroomPaintMask& correction : input.corrections) {
    // Tested before any other work, so no mask is rasterized or stored for a correction that
    // cannot be completed.
    if (needs_depth(correction) && !input.depth_map) {
      result.warnings.push_back("Mask/Paint depth range: " +
                                input.depth_unavailable_reason.value_or("depth map unavailable"));
      continue;
    }
    auto raster = editing::rasterize_lightroom_paint(correction, input.width, input.height);
    if (!raster) {
      result.warnings.push_back("Mask/Paint: " + raster.error());
      continue;
    }
    auto png = editing::encode_grey_png(input.width, input.height, *raster);
    if (!png) {
      result.warnings.push_back("Mask/Paint PNG: " + png.error().text());
      continue;
    }
    auto stored = editing::store_managed_mask(input.masks_folder, *png);
    if (!stored) {
      result.warnings.push_back("Mask/Paint storage: " + stored.error().text());
      continue;
    }
    // Must be built before the next call, which moves the correction away: the mask label is read
    // from it.
    const editing::ZevirMaskRef mask = mask_reference(input, correction, *stored);
    auto operations = editing::paint_correction_operations(std::move(correction), mask, input.depth_map);
    if (!operations) {
      result.warnings.push_back("Mask/Paint depth range: " + operations.error());
      continue;
    }
    // One correction may yield several operations; they are appended in order, after those of
    // earlier corrections.
    for (auto& operation : *operations) result.operations.push_back(std::move(operation));
  }
  return result;
}

}  // namespace ambrisa::desktop

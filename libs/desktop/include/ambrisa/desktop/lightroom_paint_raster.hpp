#pragma once

// The blocking task of a Lightroom sidecar import that turns the sidecar's
// painted ("Mask/Paint") corrections into stored mask rasters and the edit
// operations that use them. A correction it cannot take is left out with
// one warning; the task itself never fails.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "ambrisa/editing/lightroom_paint.hpp"
#include "ambrisa/editing/masks.hpp"
#include "ambrisa/editing/operation.hpp"

namespace ambrisa::desktop {

struct LightroomPaintRasterInput {
  // In sidecar order.
  std::vector<editing::LightroomPaintMask> corrections;
  // The managed mask folder ("masks" in the desktop's "edit-assets").
  std::filesystem::path masks_folder;
  // The asset's source blob, copied into every mask reference.
  std::string source_blob;
  // The rendered source's size; every raster is made at this size.
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  // The generated depth map of the source, and why there is none.
  std::optional<editing::ZevirMaskRef> depth_map;
  std::optional<std::string> depth_unavailable_reason;
  // The pixel stage the masks apply at: the RAW mosaic for a RAW asset.
  editing::PixelStage mask_stage = editing::PixelStage::display_rgb;
};

struct LightroomPaintRasterResult {
  // In correction order.
  std::vector<editing::ZevirOperation> operations;
  // One per correction left out, in correction order.
  std::vector<std::string> warnings;
};

// For each correction: refuse a depth-range one without a depth map, draw the
// dabs at the source size, encode the raster as PNG, store it in the mask
// folder and make its operations. A mask stored before its operations are
// refused stays in the folder.
LightroomPaintRasterResult run_lightroom_paint_raster_task(LightroomPaintRasterInput input);

}  // namespace ambrisa::desktop

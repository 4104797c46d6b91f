#pragma once

// The fixed failures of the inpainting, outpainting and upscaling runs. Each
// is the model layer's message error carrying one fixed text, so every place
// that meets the failure reports it in the same words.
#include "ambrisa/ml/error.hpp"

namespace ambrisa::ml {

// The running count of bytes copied for one SDXL artifact overflowed 64 bits.
inline MlError sdxl_artifact_copy_size_overflow() { return MlError::message("SDXL artifact copy size overflow"); }
// The SDXL sessions' lock was poisoned by a holder that left abnormally. A
// poisoned PoisonableMutex hands no guard back (it is released already), so
// there is nothing left for the caller to release.
inline MlError sdxl_session_lock_poisoned() { return MlError::message("SDXL provider session lock is poisoned"); }
// The parsed SD 1.5 VAE encoder graph holds no graph.
inline MlError sd15_vae_graph_without_body() { return MlError::message("SD 1.5 VAE graph has no graph body"); }
// No mask pixel selects anything to repaint.
inline MlError empty_inpaint_mask() { return MlError::message("the selected mask contains no editable pixels"); }
// The upscaler graph yielded no output tensor.
inline MlError realplksr_no_output() { return MlError::message("RealPLKSR returned no output"); }
// The upscaler output's shape is not the expected one.
inline MlError realplksr_output_dimensions_invalid() {
  return MlError::message("RealPLKSR output dimensions are invalid");
}
// The scaled width times the scaled height overflows.
inline MlError realplksr_output_pixel_count_overflow() {
  return MlError::message("RealPLKSR output pixel count overflows");
}
// The size of the upscaler's working buffer overflows.
inline MlError realplksr_working_buffer_overflow() {
  return MlError::message("RealPLKSR working buffer size overflows");
}
// The source's X offset on the outpaint canvas overflows.
inline MlError outpaint_source_x_overflow() { return MlError::message("outpaint source X position overflowed"); }
// The source's Y offset on the outpaint canvas overflows.
inline MlError outpaint_source_y_overflow() { return MlError::message("outpaint source Y position overflowed"); }
// The expanded canvas height overflows.
inline MlError outpaint_canvas_height_overflow() { return MlError::message("outpaint canvas height overflowed"); }
// The expanded canvas width overflows.
inline MlError outpaint_canvas_width_overflow() { return MlError::message("outpaint canvas width overflowed"); }
// Canvas expansion was asked for without outpaint padding in the request.
inline MlError outpaint_padding_missing() { return MlError::message("outpaint padding is missing from the request"); }

}  // namespace ambrisa::ml

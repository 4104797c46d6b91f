#pragma once

// The GPU stage of a render: the equalizer passes on the source, the preview
// pass, the post-process passes, the cube LUT and (when asked for) the sRGB RGBA8 encode, recorded
// into one command stream over the context's cached buffers, submitted, and
// read back.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "ambrisa/render/cancel_token.hpp"
#include "ambrisa/render/contrast_equalizer.hpp"
#include "ambrisa/render/cube_lut.hpp"
#include "ambrisa/render/curves.hpp"
#include "ambrisa/render/gpu_context.hpp"
#include "ambrisa/render/post_process.hpp"
#include "ambrisa/render/preview_records.hpp"
#include "ambrisa/render/preview_shader.hpp"
#include "ambrisa/render/tone_equalizer.hpp"

namespace ambrisa::render {

// The largest number of floats the pass takes: 4 x (2^32 - 1).
inline constexpr std::uint64_t kPreviewMaxValues = 17'179'869'180;

struct PreviewCubeLut {
  std::string key;  // the table's content key, for the LUT table cache
  const CubeLut* lut = nullptr;
  float strength = 0;
};

struct PreviewPassInput {
  PreviewGlobals globals;
  const CurveSet* curve = nullptr;  // built lanes of the tone curve
  PreviewRecords records;
  std::optional<ToneEqualizer> tone_equalizer;
  std::optional<editing::ZevirContrastEqualizer> contrast_equalizer;  // after the tone equalizer
  PostProcessInput post_process;  // after the preview pass, before the cube LUT
  std::optional<PreviewCubeLut> cube_lut;
  const CancelToken* cancel = nullptr;
  bool gpu_encode = false;  // read back sRGB RGBA8 bytes instead of linear floats
};

// Linear RGBA floats, 4 per pixel.
struct LinearStageOutput {
  std::vector<float> values;
};
// sRGB RGBA8 bytes, R, G, B, A per pixel.
struct EncodedStageOutput {
  std::vector<std::uint8_t> bytes;
};
using GpuStageOutput = std::variant<LinearStageOutput, EncodedStageOutput>;

// Runs the GPU stage over `pixels` (linear RGBA, width x height of the
// globals) and blocks until the result is read back. Every parameter and
// record is checked before any GPU work (InvalidInput); a set token gives
// Cancelled before the work, after the submission and after the wait; more
// than kPreviewMaxValues floats is InvalidBufferSize. With AMBRISA_GPU_TRACE
// present, timing lines go to standard error.
std::expected<GpuStageOutput, gpu::GpuPreviewError> run_preview_pass(RapidGpuContext& context,
                                                                      std::span<const float> pixels,
                                                                      const PreviewPassInput& input);

// The same stage on the CPU, the render's path without a device or when the
// device refuses the image's buffers: the same checks and the same result.
std::expected<GpuStageOutput, gpu::GpuPreviewError> run_preview_cpu(std::span<const float> pixels,
                                                                     const PreviewPassInput& input);

// The stage as a render runs it: on the device when there is one, and in
// its CPU form when there is none or the device cannot hold the image's
// buffers (InvalidBufferSize: an image beyond its storage-buffer range). Every
// other failure of the device form, Cancelled included, is returned as it is.
std::expected<GpuStageOutput, gpu::GpuPreviewError> run_preview_stage(RapidGpuContext* context,
                                                                       std::span<const float> pixels,
                                                                       const PreviewPassInput& input);

}  // namespace ambrisa::render

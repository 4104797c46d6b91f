/*
 * Records the contrast equalizer as a chain of compute passes, one per scale and a final one, and
 * hands back the buffer with the result. The scales read and write two coarse buffers in turn,
 * while a third, the accumulator, stays bound through all of them and ends up as the output.
 * Nothing is submitted here: the passes run with the caller's recorder, after whatever it already
 * holds.
 */
#include "ambrisa/gpu/dispatch.hpp"
#include "ambrisa/gpu/layouts.hpp"
#include "ambrisa/render/contrast_equalizer.hpp"
#include "gpu_passes/image_pass.hpp"

namespace ambrisa::render {
namespace {

using gpu::BufferKind;
using gpu::GpuErrorKind;
using gpu::gpu_error;

}  // namespace

std::expected<std::optional<gpu::BufferHandle>, gpu::GpuPreviewError> encode_contrast_equalizer_pass(
    const RapidGpuContext& context, gpu::CommandRecorder& recorder, const gpu::BufferHandle& input,
    std::uint32_t width, std::uint32_t height, const editing::ZevirContrastEqualizer& params,
    const CancelToken* cancel) {
  if (cancelled(cancel)) return std::unexpected(gpu_error(GpuErrorKind::Cancelled));
  if (!validate_contrast_equalizer(params)) {
    return std::unexpected(gpu_error(GpuErrorKind::InvalidInput, "the contrast equalizer parameters are out of range"));
  }
  // Tested after validation, so parameters out of range are an error and not a silent skip. An
  // empty result tells the caller to go on with its input.
  if (contrast_equalizer_is_identity(params)) return std::nullopt;
  auto pass = image_pass(context, input, width, height);
  if (!pass) return std::unexpected(pass.error());
  const std::uint64_t bytes = pass->bytes;
  const gpu::DispatchGrid grid = pass->grid;
  gpu::BufferHandle buffers[3];
  const char* labels[3] = {"Ambrisa contrast equalizer coarse A", "Ambrisa contrast equalizer coarse B",
                           "Ambrisa contrast equalizer accumulated detail"};
  for (int i = 0; i < 3; ++i) {
    auto made = context.device().create_buffer(labels[i], BufferKind::Storage, bytes);
    if (!made) return std::unexpected(made.error());
    buffers[i] = *made;
  }
  const gpu::BufferHandle &coarse_a = buffers[0], &coarse_b = buffers[1], &accum = buffers[2];
  // Has to be recorded before the first scale, since the accumulator is read-write in every pass
  // and must not start with leftover contents.
  recorder.clear_buffer(accum);
  const float t = params.edge_threshold;
  // This is 1 / (2 t^2): a threshold of 0.5 gives 1 / (1.0 * 0.5) = 2.
  const float edge_scale = 1.0f / ((t + t) * t);
  const auto& shaders = context.contrast_equalizer();
  const auto dispatch = [&](const gpu::ComputePipeline& pipeline, const gpu::BufferHandle& current,
                            const gpu::BufferHandle& next, const gpu::ContrastParams& block, const char* uniform_label,
                            const char* pass_label) -> std::expected<void, gpu::GpuPreviewError> {
    // A separate uniform buffer per dispatch keeps each recorded pass's own step and scale values.
    auto uniform = context.device().create_buffer_with(uniform_label, BufferKind::Uniform,
                                                       std::as_bytes(std::span(&block, 1)), recorder);
    if (!uniform) return std::unexpected(uniform.error());
    const gpu::BufferHandle bindings[] = {current, next, accum, *uniform};
    return recorder.dispatch(pass_label, pipeline, bindings, grid);
  };
  for (int i = 0; i < params.max_scale; ++i) {
    if (cancelled(cancel)) return std::unexpected(gpu_error(GpuErrorKind::Cancelled));
    // With three scales the chain is input to A, A to B, B to A, at steps 1, 2 and 4. The input is
    // only ever read.
    const gpu::BufferHandle& current = i == 0 ? input : (i % 2 == 1 ? coarse_a : coarse_b);
    const gpu::BufferHandle& next = i % 2 == 1 ? coarse_b : coarse_a;
    const gpu::ContrastParams block{width,     height,     1u << i, 0, t, edge_scale, params.luma_scales[i],
                                    params.chroma_scales[i]};
    if (auto ran = dispatch(*shaders.decompose, current, next, block, "Ambrisa contrast equalizer scale parameters",
                            "Ambrisa contrast equalizer scale");
        !ran) {
      return std::unexpected(ran.error());
    }
  }
  // An even count ends in B, an odd one in A. The other coarse buffer fills the writable slot, so
  // no buffer is bound as both source and target.
  const bool last_in_b = params.max_scale % 2 == 0;
  const gpu::ContrastParams finish{width, height, 1, 0, t, edge_scale, 0, 0};
  if (auto ran = dispatch(*shaders.finalize, last_in_b ? coarse_b : coarse_a, last_in_b ? coarse_a : coarse_b, finish,
                          "Ambrisa contrast equalizer finalize parameters", "Ambrisa contrast equalizer finalize");
      !ran) {
    return std::unexpected(ran.error());
  }
  return accum;
}

}  // namespace ambrisa::render

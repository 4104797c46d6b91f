/*
 * Records a seven-step tone equalizer onto the caller's recorder. A guidance plane is extracted
 * from the input and blurred in two directions, coefficients are computed from it together with
 * the input and blurred likewise, and a last step applies them to the input. The input buffer is
 * only read, so the result is a separate buffer that holds its picture once the caller has
 * submitted the recorder. Settings that change nothing record no work and return an empty
 * optional.
 */
#include "ambrisa/gpu/dispatch.hpp"
#include "ambrisa/gpu/layouts.hpp"
#include "ambrisa/render/gpu_passes.hpp"
#include "ambrisa/render/tone_equalizer.hpp"
#include "gpu_passes/image_pass.hpp"

namespace ambrisa::render {
namespace {

using gpu::BufferKind;
using gpu::GpuErrorKind;
using gpu::gpu_error;

// Fills the parameter block for one step; between the steps of a pass only the direction differs.
gpu::ToneParams tone_params(std::uint32_t width, std::uint32_t height, const ToneEqualizer& p,
                            std::uint32_t direction) {
  gpu::ToneParams params;
  params.width = width;
  params.height = height;
  params.radius = p.mask_blur_radius;
  params.direction = direction;
  params.mask_contrast = p.mask_contrast;
  params.exposure_compensation = p.exposure_compensation;
  // The upper limit is 4 when highlight bands are present and 0 without them, in step with whether
  // the fourth group of bands is filled.
  params.max_ev = p.highlight_bands ? 4.0f : 0.0f;
  const auto& b = p.bands;
  params.bands[0] = {b[0], b[1], b[2], b[3]};
  params.bands[1] = {b[4], b[5], b[6], b[7]};
  // Nine bands go four to a group, so the last one sits alone and is padded with zeros.
  params.bands[2] = {b[8], 0, 0, 0};
  if (p.highlight_bands) {
    const auto& h = *p.highlight_bands;
    params.bands[3] = {h[0], h[1], h[2], h[3]};
  }
  return params;
}

}  // namespace

std::expected<std::optional<gpu::BufferHandle>, GpuPreviewError> encode_tone_equalizer_pass(
    const RapidGpuContext& context, gpu::CommandRecorder& recorder, const gpu::BufferHandle& input,
    std::uint32_t width, std::uint32_t height, const ToneEqualizer& params, const CancelToken* cancel) {
  if (!validate_tone_equalizer(params)) {
    return std::unexpected(gpu_error(GpuErrorKind::InvalidInput, "the tone equalizer parameters are out of range"));
  }
  if (cancelled(cancel)) return std::unexpected(gpu_error(GpuErrorKind::Cancelled));
  // Tested before the radius limit, so settings that have no effect are accepted even with a
  // radius above what the GPU pass supports.
  if (tone_equalizer_is_identity(params)) return std::nullopt;
  if (params.mask_blur_radius > kToneEqualizerGpuMaxRadius) {
    return std::unexpected(gpu_error(GpuErrorKind::InvalidInput, "the tone equalizer radius is above 64"));
  }
  auto pass = image_pass(context, input, width, height);
  if (!pass) return std::unexpected(pass.error());
  const std::uint64_t bytes = pass->bytes;
  const gpu::DispatchGrid grid = pass->grid;
  gpu::BufferHandle planes[5];
  const char* labels[5] = {"Ambrisa tone equalizer plane A", "Ambrisa tone equalizer plane B",
                           "Ambrisa tone equalizer coefficients A", "Ambrisa tone equalizer coefficients B",
                           "Ambrisa tone equalizer output"};
  // Five buffers as large as the picture are made on each call; a failure part way returns before
  // any dispatch is recorded.
  for (int i = 0; i < 5; ++i) {
    auto made = context.device().create_buffer(labels[i], BufferKind::Storage, bytes);
    if (!made) return std::unexpected(made.error());
    planes[i] = *made;
  }
  const gpu::BufferHandle &plane_a = planes[0], &plane_b = planes[1], &coef_a = planes[2], &coef_b = planes[3],
                          &output = planes[4];
  const auto& shaders = context.tone_equalizer();
  // Holds references to the planes and pipelines, so the table must not outlive them. A step that
  // needs one input names it twice, which keeps the bindings at four.
  struct Step {
    const gpu::ComputePipeline& pipeline;
    const gpu::BufferHandle &input0, &input1, &output;
    std::uint32_t direction;
    const char* label;
  };
  // The order matters, because two pairs of planes are reused. The horizontal blur goes from A to
  // B and the vertical one back from B to A, so plane_a holds the finished guidance when the
  // coefficients are computed, and coef_a the finished coefficients when they are applied. No step
  // writes a plane that it reads.
  const Step steps[] = {
      {*shaders.extract, input, input, plane_a, 0, "Ambrisa tone equalizer extract"},
      {*shaders.blur, plane_a, plane_a, plane_b, 0, "Ambrisa tone equalizer horizontal guidance blur"},
      {*shaders.blur, plane_b, plane_b, plane_a, 1, "Ambrisa tone equalizer vertical guidance blur"},
      {*shaders.coefficients, plane_a, input, coef_a, 0, "Ambrisa tone equalizer coefficients"},
      {*shaders.blur, coef_a, coef_a, coef_b, 0, "Ambrisa tone equalizer horizontal coefficient blur"},
      {*shaders.blur, coef_b, coef_b, coef_a, 1, "Ambrisa tone equalizer vertical coefficient blur"},
      {*shaders.apply, input, coef_a, output, 0, "Ambrisa tone equalizer apply"},
  };
  for (const Step& step : steps) {
    // Each step has a block and uniform buffer of its own, as the two directions of a blur could
    // not share one.
    const gpu::ToneParams block = tone_params(width, height, params, step.direction);
    auto uniform = context.device().create_buffer_with("Ambrisa tone equalizer parameters", BufferKind::Uniform,
                                                       std::as_bytes(std::span(&block, 1)), recorder);
    if (!uniform) return std::unexpected(uniform.error());
    const gpu::BufferHandle bindings[] = {step.input0, step.input1, step.output, *uniform};
    if (auto dispatched = recorder.dispatch(step.label, step.pipeline, bindings, grid); !dispatched) {
      return std::unexpected(dispatched.error());
    }
  }
  return output;
}

}  // namespace ambrisa::render

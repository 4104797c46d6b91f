/*
 * Renders a preview from RGBA float pixels, on the device or on the CPU, with the same stages in
 * the same order: tone equalizer, contrast equalizer, main preview pass, post-processing, cube LUT
 * and, if asked for, sRGB encoding. Both paths begin with checked_blocks, which refuses bad input
 * and packs the parameters. The device path records its stages on one recorder, handing the latest
 * buffer from stage to stage, then submits, waits and copies the result out of the readback
 * buffer. run_preview_stage chooses the path and turns to the CPU when a buffer size is refused.
 */
#include "ambrisa/render/run_preview_pass.hpp"

#include <cmath>
#include <cstring>

#include "ambrisa/gpu/dispatch.hpp"
#include "ambrisa/render/gpu_passes.hpp"
#include "ambrisa/render/resident_caches.hpp"
#include "ambrisa/render/srgb_encode.hpp"
#include "gpu_passes/trace.hpp"

namespace ambrisa::render {
namespace {

using gpu::GpuErrorKind;
using gpu::gpu_error;

std::unexpected<GpuPreviewError> invalid(std::string detail) {
  return std::unexpected(gpu_error(GpuErrorKind::InvalidInput, std::move(detail)));
}

std::unexpected<GpuPreviewError> cancelled_error() { return std::unexpected(gpu_error(GpuErrorKind::Cancelled)); }

// A view of the value's own memory, not a copy, so the value must stay alive while the view is in
// use.
template <typename T>
std::span<const std::byte> bytes_of(const T& value) {
  return std::as_bytes(std::span(&value, 1));
}

// Built once by pack_blocks and read by both paths, so the CPU and the device work from the same
// packed values.
struct PackedBlocks {
  gpu::ZevirParams params;
  gpu::ZevirCurveParams curve;
};

// Every check of the inputs, before any GPU work.
std::expected<PackedBlocks, GpuPreviewError> pack_blocks(const PreviewPassInput& input) {
  auto params = pack_preview_globals(input.globals);
  if (!params) return invalid(params.error());
  // The records are packed with the block that the globals produced, so the globals must come
  // first.
  if (auto packed = pack_preview_records(*params, input.records); !packed) return invalid(packed.error());
  auto curve = pack_curve_lanes(input.curve);
  if (!curve) return invalid(curve.error());
  if (input.tone_equalizer && !validate_tone_equalizer(*input.tone_equalizer)) {
    return invalid("the tone equalizer parameters are out of range");
  }
  if (input.contrast_equalizer && !validate_contrast_equalizer(*input.contrast_equalizer)) {
    return invalid("the contrast equalizer parameters are out of range");
  }
  // Widened before multiplying: 70,000 by 70,000 is 4.9 billion, which would wrap in 32 bits.
  const std::uint64_t pixels = std::uint64_t{input.globals.width} * input.globals.height;
  for (const AtmosphereLocalEntry& local : input.post_process.locals) {
    if (local.mask.size() != pixels) return invalid("a local atmosphere's mask does not have one value per pixel");
  }
  if (const auto& lut = input.cube_lut) {
    if (lut->lut == nullptr) return invalid("the cube LUT has no table");
    if (!std::isfinite(lut->strength) || lut->strength > 1.0f) return invalid("the LUT strength is outside (0, 1]");
    // The table's contents are examined only for a strength above zero; at zero or below the CPU
    // path leaves the LUT out.
    if (lut->strength > 0 && !cube_lut_usable(*lut->lut)) return invalid("the cube LUT cannot be sampled");
  }
  return PackedBlocks{*params, *curve};
}

// The checks before any work: whole pixels matching the size, then the
// parameters; a set token wins over a size that is merely too large.
std::expected<PackedBlocks, GpuPreviewError> checked_blocks(std::span<const float> pixels,
                                                            const PreviewPassInput& input) {
  const std::uint64_t values = pixels.size();
  if (values == 0 || values % 4 != 0) return invalid("the pixel values are not a non-zero multiple of four");
  // Only noted here, because a cancelled render must be reported as cancelled before its size is
  // complained about.
  const bool too_many = values > kPreviewMaxValues;
  std::optional<PackedBlocks> blocks;
  // An oversized image skips the packing and leaves blocks empty. The too_many return further down
  // is what makes the final dereference valid.
  if (!too_many) {
    auto packed = pack_blocks(input);
    if (!packed) return std::unexpected(packed.error());
    blocks = *packed;
  }
  if (cancelled(input.cancel)) return cancelled_error();
  if (too_many) {
    return std::unexpected(gpu_error(GpuErrorKind::InvalidBufferSize, "the image has more than 2^32 - 1 pixels"));
  }
  if (values / 4 != std::uint64_t{input.globals.width} * input.globals.height) {
    return invalid("the pixels do not match the image size");
  }
  return *blocks;
}

}  // namespace

// Works on its own copy of the pixels, since the stages change the image in place or replace it.
// The cancel token is looked at in checked_blocks and again after the last image stage, not
// between stages.
std::expected<GpuStageOutput, GpuPreviewError> run_preview_cpu(std::span<const float> pixels,
                                                               const PreviewPassInput& input) {
  auto blocks = checked_blocks(pixels, input);
  if (!blocks) return std::unexpected(blocks.error());
  const std::uint32_t width = input.globals.width, height = input.globals.height;
  std::vector<float> image(pixels.begin(), pixels.end());
  if (input.tone_equalizer) apply_tone_equalizer_cpu(image, width, height, *input.tone_equalizer);
  if (input.contrast_equalizer) apply_contrast_equalizer_cpu(image, width, height, *input.contrast_equalizer);
  image = preview_pass_cpu(blocks->params, blocks->curve, image);
  auto finished = post_process_cpu(image, width, height, input.post_process);
  if (!finished) return invalid(finished.error());
  image = std::move(*finished);
  if (const auto& lut = input.cube_lut; lut && lut->strength > 0) apply_cube_lut_cpu(image, *lut->lut, lut->strength);
  if (cancelled(input.cancel)) return cancelled_error();
  if (!input.gpu_encode) return LinearStageOutput{std::move(image)};
  const std::vector<std::uint32_t> words = encode_srgb_rgba8_cpu(image);
  // One 32-bit word holds one encoded pixel. The copy keeps the host's byte order, so on a
  // little-endian machine the low byte of each word comes first.
  std::vector<std::uint8_t> bytes(words.size() * 4);
  std::memcpy(bytes.data(), words.data(), bytes.size());
  return EncodedStageOutput{std::move(bytes)};
}

// Records everything before submitting anything but the source upload, so an error while recording
// leaves the preview commands unsubmitted. The output vector is filled from the readback buffer
// once the wait has succeeded.
std::expected<GpuStageOutput, GpuPreviewError> run_preview_pass(RapidGpuContext& context,
                                                                 std::span<const float> pixels,
                                                                 const PreviewPassInput& input) {
  auto blocks = checked_blocks(pixels, input);
  if (!blocks) return std::unexpected(blocks.error());
  const std::uint64_t values = pixels.size();
  const std::uint32_t width = input.globals.width, height = input.globals.height;
  // The narrowing relies on checked_blocks having refused larger images.
  const std::uint32_t count = static_cast<std::uint32_t>(values / 4);
  auto grid = gpu::dispatch_grid(count);
  if (!grid) return std::unexpected(grid.error());
  const bool encode = input.gpu_encode;

  // Four bytes for each float: 1920 by 1080 has 8,294,400 values and needs 33,177,600 bytes.
  if (auto fits = context.device().check_storage_size(values * 4); !fits) return std::unexpected(fits.error());
  auto source = upload_source_pixels(context, pixels, width, height);
  if (!source) return std::unexpected(source.error());
  // An encoded pixel takes four bytes, as many as it has values, so the readback needs values
  // bytes. For 1920 by 1080 that is 8,294,400 bytes, against 33,177,600 for linear floats.
  auto buffers = preview_buffers(context, values * 4, encode ? values : values * 4, encode);
  if (!buffers) return std::unexpected(buffers.error());

  gpu::CommandRecorder recorder = context.device().begin("Ambrisa Rapid preview encoder");
  // Names the buffer with the latest picture; each stage reads it, and those that produce
  // something replace it.
  gpu::BufferHandle current = *source;
  if (input.tone_equalizer) {
    auto equalized = encode_tone_equalizer_pass(context, recorder, current, width, height, *input.tone_equalizer,
                                                input.cancel);
    if (!equalized) return std::unexpected(equalized.error());
    // An empty optional means that the stage had nothing to do, so the next one reads the same
    // buffer as before.
    if (*equalized) current = **equalized;
  }
  if (input.contrast_equalizer) {
    auto equalized = encode_contrast_equalizer_pass(context, recorder, current, width, height,
                                                    *input.contrast_equalizer, input.cancel);
    if (!equalized) return std::unexpected(equalized.error());
    if (*equalized) current = **equalized;
  }

  const auto upload_start = trace::Clock::now();
  // The parameter buffers belong to the context and are reused by each render, so they are
  // rewritten here, on the same recorder and ahead of the dispatch that reads them.
  if (auto written = recorder.write_buffer(context.preview_params(), 0, bytes_of(blocks->params)); !written) {
    return std::unexpected(written.error());
  }
  if (auto written = recorder.write_buffer(context.preview_curve(), 0, bytes_of(blocks->curve)); !written) {
    return std::unexpected(written.error());
  }
  if (trace::enabled()) trace::elapsed("uniform_upload_ms", upload_start);

  const gpu::BufferHandle bindings[] = {current, buffers->output, context.preview_params(), context.preview_curve()};
  if (auto dispatched = recorder.dispatch("Ambrisa Rapid preview pass", context.preview_pipeline(), bindings, *grid);
      !dispatched) {
    return std::unexpected(dispatched.error());
  }
  // Post-processing may write into the buffer it is given. By now that is the preview output and
  // not the cached source pixels, which have to stay intact for later cache hits.
  current = buffers->output;

  auto finished = encode_post_process_passes(context, recorder, current, width, height, input.post_process,
                                             input.cancel);
  if (!finished) return std::unexpected(finished.error());
  // The result can be the output buffer or the ping buffer, depending on the number of steps, so
  // the returned handle must be followed.
  if (*finished) current = (*finished)->result;

  if (const auto& lut = input.cube_lut) {
    auto mapped = encode_cube_lut_pass(context, recorder, current, width, height, lut->key, *lut->lut, lut->strength,
                                       input.cancel);
    if (!mapped) return std::unexpected(mapped.error());
    if (*mapped) current = **mapped;
  }

  // Read once for the remaining timings, because enabled() looks up the environment on every call.
  const bool tracing = trace::enabled();
  const auto submit_start = trace::Clock::now();
  if (encode) {
    if (auto encoded = encode_srgb_rgba8_into(context, recorder, current, buffers->encoded, width, height);
        !encoded) {
      return std::unexpected(encoded.error());
    }
    // The byte counts here must agree with the readback size requested from preview_buffers above.
    recorder.copy_buffer(buffers->encoded, buffers->readback, values);
  } else {
    recorder.copy_buffer(current, buffers->readback, values * 4);
  }
  auto submission = context.device().submit(std::move(recorder));
  if (!submission) return std::unexpected(submission.error());
  if (tracing) trace::elapsed("submit_ms", submit_start);
  // A cancelled render does not read back; the submission's end waits for
  // the device before its buffers are let go.
  if (cancelled(input.cancel)) return cancelled_error();

  const auto poll_start = trace::Clock::now();
  // The mapped bytes may be read only after this wait has succeeded, as the copy into the readback
  // buffer is part of the submission.
  if (auto waited = (*submission)->wait(); !waited) return std::unexpected(waited.error());
  if (tracing) trace::elapsed("poll_ms", poll_start);
  if (cancelled(input.cancel)) return cancelled_error();

  const auto copy_start = trace::Clock::now();
  const std::span<const std::byte> mapped = buffers->readback->mapped();
  // A missing or short mapping becomes an error here, before memcpy could read past its end.
  if (mapped.size() < (encode ? values : values * 4)) {
    return std::unexpected(gpu_error(GpuErrorKind::Mapping, "the readback buffer is not mapped"));
  }
  GpuStageOutput output;
  if (encode) {
    // The bytes are copied out because the readback buffer stays in the context's slot and is
    // written again by the next render of the same size.
    std::vector<std::uint8_t> bytes(values);
    std::memcpy(bytes.data(), mapped.data(), bytes.size());
    output = EncodedStageOutput{std::move(bytes)};
  } else {
    std::vector<float> linear(values);
    std::memcpy(linear.data(), mapped.data(), values * 4);
    output = LinearStageOutput{std::move(linear)};
  }
  if (tracing) trace::elapsed("map_copy_ms", copy_start);
  return output;
}

// Without a context the CPU does the work. With one, InvalidBufferSize is the sole error that
// leads to the CPU; cancellation, bad input and other device errors go back to the caller
// unchanged.
std::expected<GpuStageOutput, GpuPreviewError> run_preview_stage(RapidGpuContext* context,
                                                                  std::span<const float> pixels,
                                                                  const PreviewPassInput& input) {
  if (context == nullptr) return run_preview_cpu(pixels, input);
  auto on_device = run_preview_pass(*context, pixels, input);
  if (on_device || on_device.error().kind != GpuErrorKind::InvalidBufferSize) return on_device;
  if (trace::enabled()) std::fprintf(stderr, "ambrisa-gpu preview_stage=cpu_fallback\n");
  // An image over the pixel limit also arrives here, and is refused again by the same check in
  // checked_blocks.
  return run_preview_cpu(pixels, input);
}

}  // namespace ambrisa::render

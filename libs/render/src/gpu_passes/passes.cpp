/*
 * Records and runs the whole-image passes of the preview: sRGB encoding, cube LUT, the main
 * preview pass and the tone equalizer. The encode_ functions that take a recorder add a pass to
 * the caller's stream and submit none of it, so passes can be chained. The gpu_ functions wrap one
 * pass in a full round trip on a single recorder: check sizes, upload the pixels, record the pass,
 * then let read_back submit and copy the result out. Linear pixels are four floats, 16 bytes each,
 * and encoded ones are one 32-bit word. The context supplies the pipelines, the LUT table cache
 * and some parameter buffers that calls share.
 */
#include <cmath>
#include <cstring>
#include <limits>

#include "ambrisa/gpu/dispatch.hpp"
#include "ambrisa/gpu/layouts.hpp"
#include "ambrisa/render/gpu_passes.hpp"
#include "ambrisa/render/preview_shader.hpp"
#include "ambrisa/render/srgb_encode.hpp"
#include "ambrisa/render/tone_equalizer.hpp"

namespace ambrisa::render {
namespace {

using gpu::BufferKind;
using gpu::GpuErrorKind;
using gpu::gpu_error;

// Room for 2,097,152 entries of 16 bytes, which is a lattice of 128 points per axis with no shaper
// beside it.
constexpr std::uint64_t kMaxLutTableBytes = 33'554'432;

// Pixel indices are 32-bit in the shaders.
std::expected<std::uint32_t, GpuPreviewError> pixel_count(std::uint32_t width, std::uint32_t height) {
  // Multiplied in 64 bits, so 65536 x 65536 is refused rather than wrapping to 0. A zero count
  // passes and is left to later steps.
  const std::uint64_t count = std::uint64_t{width} * height;
  if (count > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(gpu_error(GpuErrorKind::InvalidBufferSize, "the image has more than 2^32 pixels"));
  }
  return static_cast<std::uint32_t>(count);
}

// Every storage buffer a pass binds must fit the device's binding range.
std::expected<void, GpuPreviewError> check_storage(const RapidGpuContext& context,
                                                   std::initializer_list<std::uint64_t> sizes) {
  // Stops at the first size that does not fit and returns the device's own error.
  for (std::uint64_t bytes : sizes) {
    if (auto fits = context.device().check_storage_size(bytes); !fits) return fits;
  }
  return {};
}

// A view of the caller's object, not a copy, so the value has to outlive its use.
template <typename T>
std::span<const std::byte> bytes_of(const T& value) {
  return std::as_bytes(std::span(&value, 1));
}

gpu::Vec4 vec4(const std::array<float, 3>& v) { return {v[0], v[1], v[2], 0.0f}; }

// Makes a new buffer per call, so two passes recorded into one stream each keep their own
// parameters.
std::expected<gpu::BufferHandle, GpuPreviewError> uniform_with(const RapidGpuContext& context,
                                                               gpu::CommandRecorder& recorder, std::string label,
                                                               std::span<const std::byte> bytes) {
  auto buffer = context.device().create_buffer(std::move(label), BufferKind::Uniform, bytes.size());
  if (!buffer) return std::unexpected(buffer.error());
  if (auto written = recorder.write_buffer(*buffer, 0, bytes); !written) return std::unexpected(written.error());
  return *buffer;
}

// The table as the shader reads it: lattice samples, then shaper entries,
// each widened to four floats with 0 in the last.
std::vector<float> table_upload(const CubeLut& lut) {
  const std::size_t shaper = lut.shaper ? lut.shaper->entries.size() : 0;
  std::vector<float> data;
  // A 2-point lattice has 8 samples and gives 32 floats, or 128 bytes, the same as the entries *
  // 16 that lut_table checks and charges.
  data.reserve((lut.table.size() + shaper) * 4);
  auto put = [&](const Rgb& c) { data.insert(data.end(), {c.r, c.g, c.b, 0.0f}); };
  // The lattice has to come first: shaper entries start at index lut.table.size(), right behind
  // it.
  for (const Rgb& c : lut.table) put(c);
  if (lut.shaper) {
    for (const Rgb& c : lut.shaper->entries) put(c);
  }
  return data;
}

// The table from the cache, or uploaded now and cached. The upload is
// submitted at once, not recorded into the caller's stream: a stream that is
// cancelled or dropped after recording must not leave a cached table whose
// bytes never reached the device.
std::expected<gpu::BufferHandle, GpuPreviewError> lut_table(RapidGpuContext& context, const std::string& key,
                                                            const CubeLut& lut) {
  // A hit is decided by the key alone and the LUT is not compared, so a changed table needs a new
  // key or the old one is used.
  if (auto cached = context.lut_tables().get(key)) return *cached;
  // For 33 points per axis and a shaper of 1,024 entries this is 35,937 + 1,024 = 36,961 entries,
  // or 591,376 bytes.
  const std::uint64_t entries = lut.table.size() + (lut.shaper ? lut.shaper->entries.size() : 0);
  const std::uint64_t bytes = entries * 16;
  // Fewer than 16 bytes means no entry at all. The limits are tested before the table is widened,
  // so an oversized one costs no copy.
  if (bytes < 16 || bytes > kMaxLutTableBytes) {
    return std::unexpected(gpu_error(GpuErrorKind::InvalidBufferSize,
                                     "a cube LUT table of " + std::to_string(bytes) + " bytes is outside 16..33554432"));
  }
  if (auto fits = context.device().check_storage_size(bytes); !fits) return std::unexpected(fits.error());
  const std::vector<float> data = table_upload(lut);
  gpu::CommandRecorder upload = context.device().begin("Ambrisa cube LUT table upload");
  auto buffer = upload_pixels(context, upload, data, "Ambrisa cube LUT table");
  if (!buffer) return std::unexpected(buffer.error());
  if (auto ran = context.device().run(std::move(upload)); !ran) return std::unexpected(ran.error());
  // Comes after the run succeeded, so a failed upload is not cached and the next call tries again.
  context.lut_tables().insert(key, *buffer, bytes);
  return *buffer;
}

// Ends a stream: takes the recorder over, adds the copy to a readable buffer, submits everything
// and copies the bytes out. T has to match what the pass wrote, float for linear pixels and a
// 32-bit word for encoded ones. A 1920 x 1080 encoded image is 8,294,400 bytes and gives 2,073,600
// words.
template <typename T>
std::expected<std::vector<T>, GpuPreviewError> read_back(const RapidGpuContext& context, gpu::CommandRecorder recorder,
                                                         const gpu::BufferHandle& source) {
  auto readback = context.device().create_buffer("Ambrisa preview readback", BufferKind::Readback, source->size());
  if (!readback) return std::unexpected(readback.error());
  // Has to be recorded after the pass that fills the source, or it would copy the contents from
  // before it.
  recorder.copy_buffer(source, *readback, source->size());
  if (auto ran = context.device().run(std::move(recorder)); !ran) return std::unexpected(ran.error());
  std::vector<T> values(source->size() / sizeof(T));
  std::memcpy(values.data(), (*readback)->mapped().data(), values.size() * sizeof(T));
  return values;
}

}  // namespace

// The pixels belong to the given recorder's stream, so a pass that reads the buffer should be
// recorded there too.
std::expected<gpu::BufferHandle, GpuPreviewError> upload_pixels(const RapidGpuContext& context,
                                                                gpu::CommandRecorder& recorder,
                                                                std::span<const float> pixels, std::string label) {
  return context.device().create_buffer_with(std::move(label), BufferKind::Storage, std::as_bytes(pixels), recorder);
}

// Encodes into a buffer the caller owns, which can therefore be used again from frame to frame.
// Either buffer may be larger than the image; a smaller one is refused before anything is
// recorded.
std::expected<void, GpuPreviewError> encode_srgb_rgba8_into(const RapidGpuContext& context,
                                                           gpu::CommandRecorder& recorder,
                                                           const gpu::BufferHandle& linear,
                                                           const gpu::BufferHandle& output, std::uint32_t width,
                                                           std::uint32_t height) {
  auto count = pixel_count(width, height);
  if (!count) return std::unexpected(count.error());
  // Four floats come in and one word goes out per pixel, so a 100 x 100 image needs 160,000 bytes
  // here and 40,000 in the output.
  if (linear->size() < std::uint64_t{*count} * 16) {
    return std::unexpected(gpu_error(GpuErrorKind::InvalidInput, "the linear buffer is smaller than the image"));
  }
  if (output->size() < std::uint64_t{*count} * 4) {
    return std::unexpected(gpu_error(GpuErrorKind::InvalidInput, "the encoded buffer is smaller than the image"));
  }
  // Tests the full buffer sizes, not the part the image uses, because the whole buffers are bound.
  if (auto fits = check_storage(context, {linear->size(), output->size()}); !fits) {
    return std::unexpected(fits.error());
  }
  auto grid = gpu::dispatch_grid(*count);
  if (!grid) return std::unexpected(grid.error());
  const gpu::SrgbEncodeParams params{width, height, {0, 0}};
  // The parameters go into a buffer the context owns, while the LUT pass makes its own for each
  // call.
  if (auto written = recorder.write_buffer(context.encode_params(), 0, bytes_of(params)); !written) {
    return std::unexpected(written.error());
  }
  const gpu::BufferHandle bindings[] = {linear, output, context.encode_params()};
  return recorder.dispatch("Ambrisa preview linear to sRGB RGBA8 pass", context.encode_pipeline(), bindings, *grid);
}

// Allocates an output of exactly the image's size and leaves the rest to encode_srgb_rgba8_into.
std::expected<gpu::BufferHandle, GpuPreviewError> encode_srgb_rgba8_pass(const RapidGpuContext& context,
                                                                         gpu::CommandRecorder& recorder,
                                                                         const gpu::BufferHandle& linear,
                                                                         std::uint32_t width, std::uint32_t height) {
  auto count = pixel_count(width, height);
  if (!count) return std::unexpected(count.error());
  // Checked here as well as in the callee, because the allocation comes before that call.
  if (auto fits = context.device().check_storage_size(std::uint64_t{*count} * 4); !fits) {
    return std::unexpected(fits.error());
  }
  auto output = context.device().create_buffer("Ambrisa preview encoded RGBA8 output", BufferKind::Storage,
                                               std::uint64_t{*count} * 4);
  if (!output) return std::unexpected(output.error());
  if (auto encoded = encode_srgb_rgba8_into(context, recorder, linear, *output, width, height); !encoded) {
    return std::unexpected(encoded.error());
  }
  return *output;
}

// Has three outcomes: an error, an empty optional when the LUT has no effect and nothing was
// recorded, or a new buffer with the result. The input is not overwritten, so on an empty result
// the caller goes on with it.
std::expected<std::optional<gpu::BufferHandle>, GpuPreviewError> encode_cube_lut_pass(
    RapidGpuContext& context, gpu::CommandRecorder& recorder, const gpu::BufferHandle& input, std::uint32_t width,
    std::uint32_t height, const std::string& key, const CubeLut& lut, float strength, const CancelToken* cancel) {
  // Zero and below mean the LUT is off, and this returns before any other argument is looked at.
  // NaN fails this comparison and is caught by the finite test below.
  if (strength <= 0.0f) return std::nullopt;
  if (!std::isfinite(strength) || strength > 1.0f) {
    return std::unexpected(gpu_error(GpuErrorKind::InvalidInput, "the LUT strength is outside (0, 1]"));
  }
  // Tested before the table lookup, which on a miss uploads and submits work of its own.
  if (cancelled(cancel)) return std::unexpected(gpu_error(GpuErrorKind::Cancelled));
  auto count = pixel_count(width, height);
  if (!count) return std::unexpected(count.error());
  // Has to come before lut_table, or an unusable table would be uploaded and cached under its key.
  if (!cube_lut_usable(lut)) {
    return std::unexpected(gpu_error(GpuErrorKind::InvalidInput, "the cube LUT has fewer than 2 points per axis"));
  }
  const std::uint64_t pixel_bytes = std::uint64_t{*count} * 16;
  if (input->size() < pixel_bytes) {
    return std::unexpected(gpu_error(GpuErrorKind::InvalidInput, "the input buffer is smaller than the image"));
  }
  if (auto fits = check_storage(context, {input->size(), pixel_bytes}); !fits) return std::unexpected(fits.error());
  auto grid = gpu::dispatch_grid(*count);
  if (!grid) return std::unexpected(grid.error());
  // Left until the cheaper checks have passed, so an image that is refused does not cause a table
  // upload.
  auto table = lut_table(context, key, lut);
  if (!table) return std::unexpected(table.error());
  auto output = context.device().create_buffer("Ambrisa cube LUT output", BufferKind::Storage, pixel_bytes);
  if (!output) return std::unexpected(output.error());

  gpu::LutPassParams params;
  params.width = width;
  params.height = height;
  params.pixel_count = *count;
  params.size = lut.size;
  params.domain_min = vec4(lut.domain_min);
  params.domain_max = vec4(lut.domain_max);
  params.strength = strength;
  // Without a shaper these fields keep the defaults of LutPassParams.
  if (lut.shaper) {
    params.shaper_size = static_cast<std::uint32_t>(lut.shaper->entries.size());
    params.shaper_domain_min = vec4(lut.shaper->domain_min);
    params.shaper_domain_max = vec4(lut.shaper->domain_max);
  }
  auto uniform = uniform_with(context, recorder, "Ambrisa cube LUT parameters", bytes_of(params));
  if (!uniform) return std::unexpected(uniform.error());
  const gpu::BufferHandle bindings[] = {input, *output, *uniform, *table};
  if (auto dispatched = recorder.dispatch("Ambrisa cube LUT pass", context.cube_lut_pipeline(), bindings, *grid);
      !dispatched) {
    return std::unexpected(dispatched.error());
  }
  // The pass is already in the caller's stream at this point, and the caller has to drop that
  // stream to cancel it. The table stays cached, since its upload has run.
  if (cancelled(cancel)) return std::unexpected(gpu_error(GpuErrorKind::Cancelled));
  return *output;
}

// Upload, encoding and readback share one recorder, so the device is submitted to once, in
// read_back.
std::expected<std::vector<std::uint32_t>, GpuPreviewError> gpu_encode_srgb_rgba8(const RapidGpuContext& context,
                                                                                 std::span<const float> pixels,
                                                                                 std::uint32_t width,
                                                                                 std::uint32_t height) {
  // The pass itself checks just that the buffer is large enough; this also refuses too many
  // floats.
  if (pixels.size() != std::uint64_t{width} * height * 4) {
    return std::unexpected(gpu_error(GpuErrorKind::InvalidInput, "the pixels do not match the image size"));
  }
  if (auto fits = check_storage(context, {pixels.size_bytes()}); !fits) return std::unexpected(fits.error());
  gpu::CommandRecorder recorder = context.device().begin("Ambrisa preview encode");
  auto linear = upload_pixels(context, recorder, pixels, "Ambrisa preview linear pixels");
  if (!linear) return std::unexpected(linear.error());
  auto words = encode_srgb_rgba8_pass(context, recorder, *linear, width, height);
  if (!words) return std::unexpected(words.error());
  return read_back<std::uint32_t>(context, std::move(recorder), *words);
}

std::expected<std::vector<float>, GpuPreviewError> gpu_apply_cube_lut(RapidGpuContext& context,
                                                                      std::span<const float> pixels,
                                                                      std::uint32_t width, std::uint32_t height,
                                                                      const std::string& key, const CubeLut& lut,
                                                                      float strength, const CancelToken* cancel) {
  if (pixels.size() != std::uint64_t{width} * height * 4) {
    return std::unexpected(gpu_error(GpuErrorKind::InvalidInput, "the pixels do not match the image size"));
  }
  if (auto fits = check_storage(context, {pixels.size_bytes()}); !fits) return std::unexpected(fits.error());
  gpu::CommandRecorder recorder = context.device().begin("Ambrisa cube LUT");
  auto input = upload_pixels(context, recorder, pixels, "Ambrisa cube LUT input");
  if (!input) return std::unexpected(input.error());
  // A missing table is uploaded inside this call through a recorder of its own, ahead of the
  // stream being built here.
  auto output = encode_cube_lut_pass(context, recorder, *input, width, height, key, lut, strength, cancel);
  if (!output) return std::unexpected(output.error());
  // At strength 0 there is no output buffer, and the uploaded input is read back instead, so the
  // caller gets its pixels unchanged.
  return read_back<float>(context, std::move(recorder), output->value_or(*input));
}

// Works with or without a device: a null context or any GPU error leads to the CPU encoder. The
// error itself is dropped, so callers cannot tell which way was taken.
std::vector<std::uint32_t> encode_srgb_rgba8(const RapidGpuContext* context, std::span<const float> pixels,
                                             std::uint32_t width, std::uint32_t height) {
  if (context) {
    auto words = gpu_encode_srgb_rgba8(*context, pixels, width, height);
    if (words) return std::move(*words);
  }
  return encode_srgb_rgba8_cpu(pixels);
}

// The caller fills both parameter blocks, and the pixel count inside params has to agree with its
// width and height.
std::expected<std::vector<float>, GpuPreviewError> gpu_preview_pass(const RapidGpuContext& context,
                                                                         const gpu::ZevirParams& params,
                                                                         const gpu::ZevirCurveParams& curve,
                                                                         std::span<const float> source) {
  // The product is taken in 64 bits, so a pixel_count that wrapped around does not match. For
  // 65536 x 65536 it would be 0 against 2^32.
  if (params.width == 0 || params.height == 0 ||
      std::uint64_t{params.width} * params.height != params.pixel_count ||
      source.size() != std::uint64_t{params.pixel_count} * 4) {
    return std::unexpected(gpu_error(GpuErrorKind::InvalidInput, "the pixels do not match the image size"));
  }
  if (auto fits = check_storage(context, {source.size_bytes()}); !fits) return std::unexpected(fits.error());
  auto grid = gpu::dispatch_grid(params.pixel_count);
  if (!grid) return std::unexpected(grid.error());
  gpu::CommandRecorder recorder = context.device().begin("Ambrisa Rapid preview encoder");
  auto input = upload_pixels(context, recorder, source, "Ambrisa Rapid preview source");
  if (!input) return std::unexpected(input.error());
  // The pass keeps four floats per pixel, so the output is as large as the source.
  auto output =
      context.device().create_buffer("Ambrisa Rapid preview output", BufferKind::Storage, source.size_bytes());
  if (!output) return std::unexpected(output.error());
  // Both parameter blocks are recorded ahead of the dispatch, which reads them from buffers the
  // context owns.
  if (auto written = recorder.write_buffer(context.preview_params(), 0, bytes_of(params)); !written) {
    return std::unexpected(written.error());
  }
  if (auto written = recorder.write_buffer(context.preview_curve(), 0, bytes_of(curve)); !written) {
    return std::unexpected(written.error());
  }
  const gpu::BufferHandle bindings[] = {*input, *output, context.preview_params(), context.preview_curve()};
  if (auto dispatched =
          recorder.dispatch("Ambrisa Rapid preview pass", context.preview_pipeline(), bindings, *grid);
      !dispatched) {
    return std::unexpected(dispatched.error());
  }
  return read_back<float>(context, std::move(recorder), *output);
}

// Follows the same path as gpu_apply_cube_lut but differs when the pass has nothing to do.
std::expected<std::vector<float>, GpuPreviewError> gpu_apply_tone_equalizer(const RapidGpuContext& context,
                                                                            std::span<const float> pixels,
                                                                            std::uint32_t width,
                                                                            std::uint32_t height,
                                                                            const ToneEqualizer& params,
                                                                            const CancelToken* cancel) {
  if (pixels.size() != std::uint64_t{width} * height * 4) {
    return std::unexpected(gpu_error(GpuErrorKind::InvalidInput, "the pixels do not match the image size"));
  }
  if (auto fits = check_storage(context, {pixels.size_bytes()}); !fits) return std::unexpected(fits.error());
  gpu::CommandRecorder recorder = context.device().begin("Ambrisa tone equalizer");
  auto input = upload_pixels(context, recorder, pixels, "Ambrisa tone equalizer input");
  if (!input) return std::unexpected(input.error());
  auto output = encode_tone_equalizer_pass(context, recorder, *input, width, height, params, cancel);
  if (!output) return std::unexpected(output.error());
  // An empty optional means no pass was needed. The input is copied on the CPU and the recorder is
  // dropped unsubmitted, which saves the trip to the device.
  if (!*output) return std::vector<float>(pixels.begin(), pixels.end());
  // The first star opens the expected, the second the optional, which the line above has shown to
  // be filled.
  return read_back<float>(context, std::move(recorder), **output);
}

}  // namespace ambrisa::render

/*
 * Records the post-process steps onto the caller's recorder in a fixed order: diffuse sharpening,
 * denoising, the global atmosphere, then the local ones. Chain moves the picture back and forth
 * between the caller's image buffer and one ping buffer, so the image buffer can be overwritten
 * and the result lies in whichever was written last. Atmosphere steps also read a mask, either
 * taken from the context's cache or built for this render. The picture's own commands are left for
 * the caller to submit; uploads of cacheable masks run at once on a recorder of their own.
 */
#include <algorithm>
#include <cmath>

#include "ambrisa/gpu/dispatch.hpp"
#include "ambrisa/gpu/layouts.hpp"
#include "ambrisa/render/post_process.hpp"
#include "ambrisa/render/resident_caches.hpp"
#include "gpu_passes/image_pass.hpp"

namespace ambrisa::render {
namespace {

using gpu::BufferKind;
using gpu::GpuPreviewError;
using gpu::GpuErrorKind;
using gpu::gpu_error;

// Spreads each mask value over four floats, with the value in the first and zeros in the rest,
// clamped to 0..1. A mask of {0.5, 2} becomes {0.5, 0, 0, 0, 1, 0, 0, 0}.
std::vector<float> mask_texels(std::span<const float> mask) {
  std::vector<float> texels(mask.size() * 4, 0.0f);
  for (std::size_t i = 0; i < mask.size(); ++i) {
    const float m = mask[i];
    texels[i * 4] = m > 0 ? std::min(m, 1.0f) : 0.0f;  // NaN counts as 0
  }
  return texels;
}

// A mask buffer from the cache, or uploaded now and cached. The upload is
// submitted at once so that a cached mask always holds its values, whatever
// becomes of the caller's commands.
std::expected<gpu::BufferHandle, GpuPreviewError> cached_mask(RapidGpuContext& context, const AtmosphereMaskKey& key,
                                                              std::span<const float> mask, const char* label) {
  if (auto hit = context.atmosphere_masks().get(key)) return *hit;
  const std::vector<float> texels = mask_texels(mask);
  gpu::CommandRecorder upload = context.device().begin("Ambrisa atmosphere mask upload");
  auto buffer = context.device().create_buffer_with(label, BufferKind::Storage, std::as_bytes(std::span(texels)), upload);
  if (!buffer) return std::unexpected(buffer.error());
  if (auto ran = context.device().run(std::move(upload)); !ran) return std::unexpected(ran.error());
  // Inserting after the upload has succeeded keeps a failed one out of the cache. The size charged
  // is that of the expanded texels, 16 bytes for each mask value.
  context.atmosphere_masks().insert(key, *buffer, texels.size() * sizeof(float));
  return *buffer;
}

// The buffers and the position of a run of steps. It refers to the caller's context, recorder and
// image handle, so it must not outlive them.
struct Chain {
  RapidGpuContext& context;
  gpu::CommandRecorder& recorder;
  const gpu::BufferHandle& image;
  gpu::BufferHandle ping;
  std::uint32_t width, height;
  gpu::DispatchGrid grid;
  // Tells which buffer holds the latest picture: false at first, because the input arrives in
  // image.
  bool in_ping = false;

  // Records one dispatch that reads the latest picture and writes the other buffer, so no step
  // writes over its own input. A null aux means that the step needs no mask.
  std::expected<void, GpuPreviewError> step(const gpu::ComputePipeline& pipeline, const gpu::BufferHandle* aux,
                                            gpu::Vec4 scalars, gpu::Vec4 noise_a, gpu::Vec4 noise_b,
                                            const char* label) {
    const gpu::BufferHandle& input = in_ping ? ping : image;
    const gpu::BufferHandle& output = in_ping ? image : ping;
    const gpu::PostParams params{width, height, {0, 0}, scalars, noise_a, noise_b};
    // Each step gets its own uniform buffer, so that the parameters of one recorded dispatch do
    // not replace those of another.
    auto uniform = context.device().create_buffer_with("Ambrisa post process parameters", BufferKind::Uniform,
                                                       std::as_bytes(std::span(&params, 1)), recorder);
    if (!uniform) return std::unexpected(uniform.error());
    // Without a mask the input fills the second slot too, which keeps the bindings at four for
    // each pipeline.
    const gpu::BufferHandle bindings[] = {input, aux ? *aux : input, output, *uniform};
    if (auto dispatched = recorder.dispatch(label, pipeline, bindings, grid); !dispatched) return dispatched;
    // Swapped only once the dispatch is recorded; after a failure the flag still names the last
    // good picture.
    in_ping = !in_ping;
    return {};
  }
};

}  // namespace

// Returns an empty optional when no step is asked for, and the caller then keeps its own buffer.
// Otherwise the returned handle is the one to read from, as image may hold an earlier stage.
std::expected<std::optional<PostProcessRecorded>, gpu::GpuPreviewError> encode_post_process_passes(
    RapidGpuContext& context, gpu::CommandRecorder& recorder, const gpu::BufferHandle& image, std::uint32_t width,
    std::uint32_t height, const PostProcessInput& in, const CancelToken* cancel) {
  const bool diffuse = in.diffuse && diffuse_sharpen_applies(*in.diffuse);
  // A denoise profile that fails validation, or has no strength, is left out rather than reported
  // as an error.
  const bool denoise = in.denoise && validate_denoise_profile(*in.denoise) && in.denoise->strength > 0;
  if (!diffuse && !denoise && !in.atmosphere && in.locals.empty()) return std::nullopt;
  const auto cancelled_error = [] { return std::unexpected(gpu_error(GpuErrorKind::Cancelled)); };
  if (cancelled(cancel)) return cancelled_error();
  auto pass = image_pass(context, image, width, height);
  if (!pass) return std::unexpected(pass.error());
  const std::uint64_t count = pass->pixel_count, bytes = pass->bytes;
  auto ping = context.device().create_buffer("Ambrisa post process ping buffer", BufferKind::Storage, bytes);
  if (!ping) return std::unexpected(ping.error());
  Chain chain{context, recorder, image, *ping, width, height, pass->grid};
  const auto& shaders = context.post_process();

  if (diffuse) {
    const auto& d = *in.diffuse;
    // Each iteration reads the one before it. Three of them go image to ping, ping to image, image
    // to ping, so an odd number ends in ping.
    for (int i = 0; i < d.iterations; ++i) {
      if (cancelled(cancel)) return cancelled_error();
      if (auto ran = chain.step(*shaders.diffuse, nullptr, {d.radius, d.sharpness, d.threshold, 0}, {}, {},
                                "Ambrisa diffuse sharpen pass");
          !ran) {
        return std::unexpected(ran.error());
      }
    }
  }
  if (denoise) {
    if (cancelled(cancel)) return cancelled_error();
    const auto& d = *in.denoise;
    if (auto ran = chain.step(*shaders.denoise, nullptr, {d.strength, d.shadows, d.edge_threshold, 0},
                              {d.noise_a[0], d.noise_a[1], d.noise_a[2], 0}, {d.noise_b[0], d.noise_b[1], d.noise_b[2], 0},
                              "Ambrisa profiled denoise pass");
        !ran) {
      return std::unexpected(ran.error());
    }
  }
  const auto atmosphere_step = [&](const editing::ZevirAtmosphereParams& a, const gpu::BufferHandle& mask,
                                   const char* label) {
    return chain.step(*shaders.atmosphere, &mask, {a.fog, a.glow, a.warmth, a.depth},
                      {a.rays, a.ray_length, a.ray_position[0], a.ray_position[1]}, {}, label);
  };
  // A global atmosphere that fails validation is passed over without an error. If it was the sole
  // request, the result is the unchanged image.
  if (in.atmosphere && validate_atmosphere(*in.atmosphere)) {
    if (cancelled(cancel)) return cancelled_error();
    // A mask of ones lets the global atmosphere use the same pipeline as the local ones, acting on
    // the whole picture.
    const std::vector<float> ones(count, 1.0f);
    auto full = cached_mask(context, AtmosphereMaskKey{"", width, height, {}}, ones,
                            "Ambrisa global atmosphere full mask");
    if (!full) return std::unexpected(full.error());
    if (auto ran = atmosphere_step(*in.atmosphere, *full, "Ambrisa global atmosphere GPU pass"); !ran) {
      return std::unexpected(ran.error());
    }
  }
  // Handed to fold_local_mask for entry after entry, so the entries must be visited in their given
  // order.
  std::optional<std::vector<float>> accumulated;
  for (const AtmosphereLocalEntry& entry : in.locals) {
    if (cancelled(cancel)) return cancelled_error();
    // Checked before the fold and the upload, so that the mask matches the picture pixel for
    // pixel.
    if (entry.mask.size() != count) {
      return std::unexpected(
          gpu_error(GpuErrorKind::InvalidInput, "a local atmosphere's mask does not have one value per pixel"));
    }
    // Only a mask that is the entry's own (not inverted, not folded into an
    // earlier one) is worth keeping between renders.
    const bool cacheable =
        !entry.invert && (!accumulated || entry.combine == editing::ZevirMaskCombineMode::replace);
    // Must follow the cacheable test, which asks about the accumulated mask as it stood before
    // this entry.
    const std::vector<float> mask = fold_local_mask(accumulated, entry);
    gpu::BufferHandle buffer;
    if (cacheable) {
      // The fingerprint of the mask's values is part of the key, so an edited mask under the same
      // entry key does not find the old buffer.
      const AtmosphereMaskKey key{entry.key, width, height, content_fingerprint(std::as_bytes(std::span(mask)))};
      auto cached = cached_mask(context, key, mask, "Ambrisa atmosphere mask");
      if (!cached) return std::unexpected(cached.error());
      buffer = *cached;
    } else {
      // This mask is uploaded through the caller's recorder and stays out of the cache, since its
      // values depend on the caller's commands being run.
      const std::vector<float> texels = mask_texels(mask);
      auto made = context.device().create_buffer_with("Ambrisa atmosphere mask", BufferKind::Storage,
                                                      std::as_bytes(std::span(texels)), recorder);
      if (!made) return std::unexpected(made.error());
      buffer = *made;
    }
    if (auto ran = atmosphere_step(entry.params, buffer, "Ambrisa atmosphere GPU pass"); !ran) {
      return std::unexpected(ran.error());
    }
  }
  return PostProcessRecorded{chain.in_ping ? chain.ping : image, chain.in_ping};
}

}  // namespace ambrisa::render

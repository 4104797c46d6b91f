#pragma once

// One evaluation of the SD 1.5 9-channel inpainting U-Net under
// classifier-free guidance, and the latent routines around the denoising
// loop: seeded Gaussian noise, the active tail of the timestep schedule for a
// denoising strength, and the forward-diffusion blend of the source latents
// with noise at the first active timestep.
//
// Buffers are single-precision, row-major (channel, row, column): latents and
// masked-image latents [4, 64, 64], the mask [1, 64, 64], the conditioning
// [2, 77, 768] (the negative prompt's embedding first). The FP16 graph takes
// "sample" [n, 9, 64, 64] (latents, mask, masked-image latents), "timestep"
// [1] and "encoder_hidden_states" [n, 77, 768], and gives "out_sample"
// [n, 4, 64, 64]. The session is used while the caller holds the SD 1.5
// session set's lock.

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "ambrisa/ml/error.hpp"
#include "ambrisa/ml/session.hpp"

namespace ambrisa::ml {

inline constexpr std::size_t kSd15LatentValues = 4 * 64 * 64;            // 16,384
inline constexpr std::size_t kSd15MaskValues = 64 * 64;                  // 4,096
inline constexpr std::size_t kSd15ConditioningHalf = 77 * 768;           // 59,136
inline constexpr std::size_t kSd15ConditioningValues = 2 * 77 * 768;     // 118,272
inline constexpr std::size_t kSd15SampleRowValues = 9 * 64 * 64;         // 36,864
inline constexpr std::size_t kSd15PredictionValues = 2 * kSd15LatentValues;  // 32,768

// 32,768 noise predictions, [2, 4, 64, 64], row 0 from the first
// conditioning half. Batched: one run of batch 2; sequential: two runs of
// batch 1 (the second skipped when the first fails), joined in the same
// layout. Wrong buffer sizes: "SD 1.5 inpaint tensor dimensions are invalid".
// Then "cannot create UNet sample: {}", "cannot create UNet timestep: {}",
// "cannot create UNet text conditioning: {}", "SD 1.5 denoising step failed:
// {}", "SD 1.5 UNet returned no sample", "SD 1.5 UNet output is invalid: {}",
// "SD 1.5 UNet output shape is invalid".
std::expected<std::vector<float>, MlError> run_sd15_unet(const OnnxSession& unet, std::span<const float> latents,
                                                         std::span<const float> mask,
                                                         std::span<const float> masked_image_latents,
                                                         std::uint64_t timestep, std::span<const float> conditioning,
                                                         bool sequential);

// One batch-one run with one conditioning half (59,136 values): 16,384
// predictions. Texts: "cannot create single UNet sample: {}", "cannot create
// single UNet timestep: {}", "cannot create single UNet conditioning: {}",
// "SD 1.5 single denoising step failed: {}", "SD 1.5 UNet returned no single
// sample", "SD 1.5 single UNet output is invalid: {}", "SD 1.5 single UNet
// output shape is invalid".
std::expected<std::vector<float>, MlError> run_sd15_unet_single(const OnnxSession& unet,
                                                                std::span<const float> latents,
                                                                std::span<const float> mask,
                                                                std::span<const float> masked_image_latents,
                                                                std::uint64_t timestep,
                                                                std::span<const float> conditioning_half);

// `count` standard-normal values from a SplitMix64 stream seeded with `seed`
// through the Box-Muller transform (two draws a pair; an odd count keeps only
// the last pair's cosine value).
std::vector<float> sd15_gaussian_noise(std::uint64_t seed, std::size_t count);

// The tail of the schedule a denoising strength runs: floor(steps * strength)
// steps (at least 1, at most steps; a step count of 0 counts as 1), starting
// no later than the schedule's last entry.
std::vector<std::uint64_t> sd15_active_timesteps(std::span<const std::uint64_t> schedule, std::size_t step_count,
                                                 float strength);

// noise * sqrt(1 - alpha) + source * sqrt(alpha) over 16,384 values; other
// lengths (of the source or of the noise) or an alpha that is not finite or
// outside 0..1: "SD 1.5 source-noise blend dimensions or alpha are invalid".
std::expected<std::vector<float>, MlError> blend_sd15_source_noise(std::span<const float> source,
                                                                   std::span<const float> noise, float alpha);

// "SD 1.5 has no active denoising steps".
MlError sd15_no_active_steps();

}  // namespace ambrisa::ml

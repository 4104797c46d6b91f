/*
 * Runs one denoising step of the SD 1.5 UNet and supplies the numeric helpers around it: seeded
 * noise, the choice of timesteps and the mixing of source with noise. The public step functions
 * check sizes and then share one routine, which packs the inputs as half floats, runs the session,
 * checks the output and converts it back to floats. A step covers two conditioning halves, either
 * in one batch of two or in two runs of one, and both ways return the same layout. No state is
 * kept between calls.
 */
#include "ambrisa/ml/sd15_unet_step.hpp"

#include <cmath>
#include <limits>
#include <string>

#include "ambrisa/ml/diffusion_scheduler.hpp"

namespace ambrisa::ml {
namespace {

MlError failure(std::string text) { return MlError::message(std::move(text)); }

// The texts of one form of the step.
struct StepTexts {
  // All texts except missing and shape hold a {} for the detail. The invalid text serves both the
  // session's own output error and the float16 check in run_step.
  const char* sample;
  const char* timestep;
  const char* conditioning;
  const char* run;
  const char* missing;
  const char* invalid;
  const char* shape;
};

// Filled by position, so both tables must keep the field order of StepTexts.
constexpr StepTexts kBatched{"cannot create UNet sample: {}",
                             "cannot create UNet timestep: {}",
                             "cannot create UNet text conditioning: {}",
                             "SD 1.5 denoising step failed: {}",
                             "SD 1.5 UNet returned no sample",
                             "SD 1.5 UNet output is invalid: {}",
                             "SD 1.5 UNet output shape is invalid"};
constexpr StepTexts kSingle{"cannot create single UNet sample: {}",
                            "cannot create single UNet timestep: {}",
                            "cannot create single UNet conditioning: {}",
                            "SD 1.5 single denoising step failed: {}",
                            "SD 1.5 UNet returned no single sample",
                            "SD 1.5 single UNet output is invalid: {}",
                            "SD 1.5 single UNet output shape is invalid"};

// One run of `batch` identical sample rows against `conditioning` (batch
// halves of 59,136 values). The sizes are the caller's to check.
std::expected<std::vector<float>, MlError> run_step(const OnnxSession& unet, std::span<const float> latents,
                                                    std::span<const float> mask,
                                                    std::span<const float> masked_image_latents,
                                                    std::uint64_t timestep, std::span<const float> conditioning,
                                                    std::int64_t batch, const StepTexts& texts) {
  const auto rows = static_cast<std::size_t>(batch);
  std::vector<std::uint16_t> sample;
  sample.reserve(rows * kSd15SampleRowValues);
  // Each row is laid out as latents, then mask, then masked-image latents, matching the nine
  // channels of the input shape: 9 x 64 x 64 = 36,864 values. Changing the order would feed the
  // wrong planes to the model without any size error.
  for (std::size_t row = 0; row < rows; ++row) {
    f32_to_f16_extend(latents, sample);
    f32_to_f16_extend(mask, sample);
    f32_to_f16_extend(masked_image_latents, sample);
  }
  // Half floats hold every integer up to 2,048 exactly, so a timestep such as 999 is unchanged;
  // larger ones may be rounded.
  const std::uint16_t step = float_to_half(static_cast<float>(timestep));
  std::vector<std::uint16_t> hidden;
  hidden.reserve(conditioning.size());
  f32_to_f16_extend(conditioning, hidden);

  // The shapes must agree with the packed buffers. With a batch of 2 the conditioning is 2 x 77 x
  // 768 = 118,272 values.
  TensorInput inputs[] = {TensorInput::float16s("sample", {batch, 9, 64, 64}, sample),
                          TensorInput::float16s("timestep", {1}, std::span<const std::uint16_t>(&step, 1)),
                          TensorInput::float16s("encoder_hidden_states", {batch, 77, 768}, hidden)};
  inputs[0].failure_text = texts.sample;
  inputs[1].failure_text = texts.timestep;
  inputs[2].failure_text = texts.conditioning;
  const std::string output = "out_sample";
  RunTexts run_texts;
  run_texts.run = texts.run;
  run_texts.missing_output = texts.missing;
  run_texts.output = texts.invalid;
  auto outputs = unet.run(inputs, std::span<const std::string>(&output, 1), run_texts);
  if (!outputs) return std::unexpected(outputs.error());
  const Tensor& predicted = outputs->front();
  // Output of another element type is rejected, not converted.
  if (predicted.float16s() == nullptr) {
    return std::unexpected(failure(fill_text(texts.invalid, "out_sample holds values that are not float16")));
  }
  const std::vector<std::int64_t> shape{batch, 4, 64, 64};
  // The declared shape and the real element count are both checked, since callers index the result
  // by fixed sizes. A batch of 2 must declare 2 x 4 x 64 x 64 = 32,768 values.
  if (predicted.shape != shape || predicted.float16s()->size() != rows * kSd15LatentValues) {
    return std::unexpected(failure(texts.shape));
  }
  return halves_to_floats(*predicted.float16s());
}

}  // namespace

// The result holds the prediction for the first conditioning half, followed by the one for the
// second. Sequential mode trades a second run for a smaller batch, and its error texts are those
// of the single form.
std::expected<std::vector<float>, MlError> run_sd15_unet(const OnnxSession& unet, std::span<const float> latents,
                                                         std::span<const float> mask,
                                                         std::span<const float> masked_image_latents,
                                                         std::uint64_t timestep, std::span<const float> conditioning,
                                                         bool sequential) {
  if (latents.size() != kSd15LatentValues || mask.size() != kSd15MaskValues ||
      masked_image_latents.size() != kSd15LatentValues || conditioning.size() != kSd15ConditioningValues) {
    return std::unexpected(failure("SD 1.5 inpaint tensor dimensions are invalid"));
  }
  if (!sequential) return run_step(unet, latents, mask, masked_image_latents, timestep, conditioning, 2, kBatched);
  // The halves must run in this order because the results are joined in the same order; a failure
  // in the first skips the second.
  auto first = run_sd15_unet_single(unet, latents, mask, masked_image_latents, timestep,
                                    conditioning.first(kSd15ConditioningHalf));
  if (!first) return std::unexpected(first.error());
  auto second = run_sd15_unet_single(unet, latents, mask, masked_image_latents, timestep,
                                     conditioning.subspan(kSd15ConditioningHalf));
  if (!second) return std::unexpected(second.error());
  std::vector<float> out;
  out.reserve(kSd15PredictionValues);
  out.insert(out.end(), first->begin(), first->end());
  out.insert(out.end(), second->begin(), second->end());
  return out;
}

std::expected<std::vector<float>, MlError> run_sd15_unet_single(const OnnxSession& unet,
                                                                std::span<const float> latents,
                                                                std::span<const float> mask,
                                                                std::span<const float> masked_image_latents,
                                                                std::uint64_t timestep,
                                                                std::span<const float> conditioning_half) {
  // Checked again here because this function can be called directly, and run_step relies on its
  // callers for sizes.
  if (latents.size() != kSd15LatentValues || mask.size() != kSd15MaskValues ||
      masked_image_latents.size() != kSd15LatentValues || conditioning_half.size() != kSd15ConditioningHalf) {
    return std::unexpected(failure("SD 1.5 inpaint tensor dimensions are invalid"));
  }
  return run_step(unet, latents, mask, masked_image_latents, timestep, conditioning_half, 1, kSingle);
}

// Builds normal noise by turning pairs of uniform values into pairs of normal ones (Box-Muller).
// The seed fixes the whole sequence, so equal seeds give equal uniform draws, and a smaller count
// yields a prefix of a larger one.
std::vector<float> sd15_gaussian_noise(std::uint64_t seed, std::size_t count) {
  constexpr std::uint64_t kGamma = 0x9E3779B97F4A7C15ULL;
  std::uint64_t state = seed;
  const auto uniform = [&state] {
    // Unsigned wrap-around is intended: the state is a counter modulo 2^64, and the lines below
    // scramble a copy of it.
    state += kGamma;
    std::uint64_t z = state;
    // These are the SplitMix64 mixing steps. Its usual closing z ^ (z >> 31) would alter only the
    // low 33 bits, which the shift by 40 discards anyway.
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    // The top 24 bits plus one half, scaled by 2^-24, can never be zero, so the logarithm below
    // stays finite. The smallest value is 2^-25; the largest may round to 1.0, which simply gives
    // a radius of zero.
    return static_cast<float>((static_cast<double>(z >> 40) + 0.5) * 0x1p-24);
  };
  std::vector<float> out;
  out.reserve(count);
  while (out.size() < count) {
    // Two separate statements fix the order of the draws. Inside one expression the order could
    // vary and change the noise for a given seed.
    const float u1 = uniform();
    const float u2 = uniform();
    const float r = std::sqrt(std::log(u1) * -2.0F);
    const float theta = u2 * 6.2831855F;
    out.push_back(std::cos(theta) * r);
    // With an odd count the last sine value is dropped: a count of 3 draws two pairs and keeps
    // three values.
    if (out.size() < count) out.push_back(std::sin(theta) * r);
  }
  return out;
}

std::vector<std::uint64_t> sd15_active_timesteps(std::span<const std::uint64_t> schedule, std::size_t step_count,
                                                 float strength) {
  const std::size_t steps = step_count == 0 ? 1 : step_count;
  const float wanted = std::floor(static_cast<float>(steps) * strength);
  std::size_t initial = 0;
  // Converting a float beyond the range of size_t is undefined behaviour, so huge and infinite
  // values are capped before the cast.
  if (wanted >= static_cast<float>(std::numeric_limits<std::size_t>::max())) {
    initial = std::numeric_limits<std::size_t>::max();
  } else if (wanted > 0.0F) {  // negative values and NaN stay 0
    initial = static_cast<std::size_t>(wanted);
  }
  // At least one step runs even at strength 0, and a strength above 1 cannot ask for more than all
  // steps.
  initial = initial == 0 ? 1 : std::min(initial, steps);
  std::size_t start = steps - initial;
  // Guards against a schedule shorter than the step count: 50 steps at strength 0.5 would start at
  // 25, but with 20 entries the start becomes 19 and only the last entry is returned.
  start = std::min(start, schedule.empty() ? 0 : schedule.size() - 1);
  if (schedule.empty()) return {};
  return std::vector<std::uint64_t>(schedule.begin() + static_cast<std::ptrdiff_t>(start), schedule.end());
}

std::expected<std::vector<float>, MlError> blend_sd15_source_noise(std::span<const float> source,
                                                                   std::span<const float> noise, float alpha) {
  // isfinite is needed for NaN, which would pass both range comparisons because each of them is
  // false.
  if (source.size() != kSd15LatentValues || noise.size() != kSd15LatentValues || !std::isfinite(alpha) ||
      alpha < 0.0F || alpha > 1.0F) {
    return std::unexpected(failure("SD 1.5 source-noise blend dimensions or alpha are invalid"));
  }
  // The squares of the two weights add up to 1, so independent inputs of unit variance keep that
  // variance. An alpha of 0.64 weights the source by 0.8 and the noise by 0.6.
  const float a = std::sqrt(alpha);
  const float b = std::sqrt(1.0F - alpha);
  std::vector<float> out(source.size());
  for (std::size_t i = 0; i < source.size(); ++i) {
    // Each product rounded on its own before the sum.
    const volatile float scaled_noise = noise[i] * b;
    // Going through volatile stops the compiler from fusing a product with the sum, which would
    // round once instead of twice and could change the last bit between builds.
    const volatile float scaled_source = source[i] * a;
    out[i] = scaled_noise + scaled_source;
  }
  return out;
}

MlError sd15_no_active_steps() { return failure("SD 1.5 has no active denoising steps"); }

}  // namespace ambrisa::ml

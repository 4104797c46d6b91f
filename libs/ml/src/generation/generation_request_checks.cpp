/*
 * Checks a generation request against fixed limits and turns generation errors into text.
 * validate_generation_request runs its checks in a fixed order and returns at the first failure,
 * so the caller sees one reason even when several apply. The small helpers accept an absent
 * optional; where a mode cannot do without a value, a separate check requires it.
 */
#include "ambrisa/ml/generation_request_checks.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>

#include "ambrisa/platform/utf8.hpp"

namespace ambrisa::ml {
namespace {

using editing::ZevirGenerationMode;

constexpr std::size_t kMaxModelProfileChars = 160;
constexpr std::size_t kMaxPromptChars = 4096;
constexpr std::uint32_t kMaxPaddingPixels = 4096;

std::unexpected<GenerationError> refuse(std::string message) {
  return std::unexpected(GenerationError::invalid_request(std::move(message)));
}

// Whether a present value lies in [low, high]; NaN and infinities do not.
bool within(const std::optional<float>& value, float low, float high) {
  return !value || (std::isfinite(*value) && *value >= low && *value <= high);
}

// Counts code points, not bytes, so 4096 two-byte letters (8192 bytes) still fit a limit of 4096.
bool at_most_chars(const std::optional<std::string>& text, std::size_t limit) {
  return !text || platform::utf8_code_point_count(*text) <= limit;
}

}  // namespace

std::string GenerationError::text() const {
  switch (kind_) {
    case GenerationErrorKind::InvalidRequest:
      return "invalid generation request: " + detail_;
    case GenerationErrorKind::TaskNotFound:
      return "generation task was not found";
    case GenerationErrorKind::TaskNotMutable:
      return "generation task is not in a mutable state";
    case GenerationErrorKind::InvalidCandidate:
      return "generation candidate is invalid: " + detail_;
    case GenerationErrorKind::TaskCancelled:
      return "generation task was cancelled";
    case GenerationErrorKind::TaskFailed:
      return "generation task failed: " + detail_;
  }
  // Reached only when kind_ matches none of the cases above.
  return {};
}

std::expected<void, GenerationError> validate_generation_request(const editing::ZevirGenerationRequest& request) {
  // Trimming serves only the emptiness test: a profile of blanks is refused, but the length limit
  // counts the untrimmed text, outer blanks included.
  if (platform::trim_unicode_whitespace(request.model_profile).empty() ||
      platform::utf8_code_point_count(request.model_profile) > kMaxModelProfileChars) {
    return refuse("model profile must contain 1 to 160 characters");
  }
  if (request.candidate_count < 1 || request.candidate_count > 8) {
    return refuse("candidate count must be between 1 and 8");
  }
  if (request.max_attempts < 1 || request.max_attempts > 3) return refuse("max attempts must be between 1 and 3");
  if (!at_most_chars(request.prompt, kMaxPromptChars)) return refuse("prompt must contain at most 4096 characters");
  if (!at_most_chars(request.negative_prompt, kMaxPromptChars)) {
    return refuse("negative prompt must contain at most 4096 characters");
  }
  if (!within(request.guidance_scale, 1.0F, 30.0F)) return refuse("guidance scale must be between 1 and 30");
  if (request.inference_steps && (*request.inference_steps < 1 || *request.inference_steps > 100)) {
    return refuse("inference steps must be between 1 and 100");
  }
  if (!within(request.denoising_strength, 0.05F, 1.0F)) {
    return refuse("denoising strength must be between 0.05 and 1");
  }
  if (!within(request.context_margin, 0.0F, 1.0F)) return refuse("context margin must be between 0 and 1");

  const bool outpaint = request.mode == ZevirGenerationMode::outpaint;
  // Outpaint needs no mask, and a mask that is present anyway is not refused here.
  if (!outpaint && !request.mask_blob) return refuse("inpaint and replace tasks require a mask blob");
  // For replace a blank prompt counts as missing; the other modes may leave the prompt out.
  if (request.mode == ZevirGenerationMode::replace &&
      (!request.prompt || platform::trim_unicode_whitespace(*request.prompt).empty())) {
    return refuse("replace requests require a non-empty prompt");
  }
  if (outpaint) {
    if (!request.outpaint_padding) return refuse("outpaint requests require canvas padding");
    const auto& widths = *request.outpaint_padding;
    // Both tests are needed: zeros with a single 64 pass, zeros alone fail because the canvas
    // would not grow, and a 5000 fails even beside valid widths.
    const bool bounded = std::ranges::all_of(widths, [](std::uint32_t w) { return w <= kMaxPaddingPixels; });
    const bool grows = std::ranges::any_of(widths, [](std::uint32_t w) { return w > 0; });
    if (!bounded || !grows) return refuse("outpaint padding must contain at least one value between 1 and 4096");
    return {};
  }
  // The test is for presence, not size, so padding made of zeros is refused as well.
  if (request.outpaint_padding) return refuse("outpaint padding is only valid for outpaint requests");
  return {};
}

}  // namespace ambrisa::ml

/*
 * Decides whether an edit document may be rendered with given preview options, and on which
 * processor some of its stages run. Validating a document covers its version, build string and
 * operations, with a source snapshot check as an optional last step. Checking a request goes from
 * the options to the revision and then to a memory estimate held against a budget. The estimate
 * uses saturating 64-bit arithmetic, so huge dimensions cannot wrap round to a small number. No
 * function here keeps state between calls.
 */
#include "ambrisa/render/render_request.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "ambrisa/render/operation_validation.hpp"
#include "ambrisa/render/source_identity.hpp"

namespace ambrisa::render {

namespace {

constexpr std::uint64_t u64_max = std::numeric_limits<std::uint64_t>::max();

// The division detects overflow before the product is formed; a zero a skips it, since it would
// divide by zero.
std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  if (a != 0 && b > u64_max / a) return u64_max;
  return a * b;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return a > u64_max - b ? u64_max : a + b; }

bool is_blank(const std::string& text) {
  // An empty string counts as blank because all_of holds for an empty range. The unsigned char
  // parameter is needed because isspace is undefined for most negative values, which plain char
  // can hold.
  return std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isspace(c) != 0; });
}

// The super-resolution factor of the last detail operation, 0 without one.
std::uint32_t super_resolution_factor(const editing::ZevirEditDocument& document) {
  std::uint32_t factor = 0;
  for (const auto& operation : document.operations) {
    if (const auto* detail = std::get_if<editing::operations::Detail>(&operation)) {
      // Assigned for each Detail found, so a later one without super-resolution resets the factor
      // to 0. A value of 50 gives 2 and 51 gives 4, the same split as in plan_super_resolution; if
      // the two differ, the estimate describes another render.
      factor = detail->super_resolution > 0 ? (detail->super_resolution > 50 ? 4 : 2) : 0;
    }
  }
  return factor;
}

bool has_raw_denoise(const editing::ZevirEditDocument& document) {
  return std::any_of(document.operations.begin(), document.operations.end(), [](const auto& operation) {
    return std::holds_alternative<editing::operations::RawDenoise>(operation);
  });
}

}  // namespace

std::expected<void, RapidError> validate_render_document(const editing::ZevirEditDocument& document) {
  if (document.version != 1 || is_blank(document.rapid_build)) {
    return std::unexpected(RapidError{RapidErrorKind::InvalidDocument, {}});
  }
  for (const auto& operation : document.operations) {
    // The first operation that fails ends the loop, and its own error is returned.
    if (auto checked = validate_operation(operation, document); !checked) return checked;
  }
  return {};
}

std::expected<void, RapidError> validate_render_document_with_source(const editing::ZevirEditDocument& document) {
  if (auto checked = validate_render_document(document); !checked) return checked;
  if (!verify_source_snapshot(document)) return std::unexpected(RapidError{RapidErrorKind::SourceUnavailable, {}});
  return {};
}

// Counts 32 bytes per source pixel and 128 per output pixel, plus 32 per super-resolved pixel. A
// 6000x4000 source shown at 1920x1080 gives 768,000,000 + 265,420,800 = 1,033,420,800.
std::uint64_t render_resource_estimate(const editing::ZevirEditDocument& document, const RapidPreviewOptions& options,
                                       bool smart_preview_exists) {
  const auto& source = document.source;
  const std::uint64_t output_pixels = std::uint64_t{options.width} * options.height;
  std::uint64_t width = source.width, height = source.height;
  if (source.resource_dimensions) width = source.resource_dimensions->first, height = source.resource_dimensions->second;
  std::uint64_t source_pixels = saturating_mul(width, height);
  // With a smart preview on hand an interactive render is charged for output-sized input, but RAW
  // denoise keeps the full source cost.
  if (options.quality == ZevirPreviewQuality::Interactive && smart_preview_exists && !has_raw_denoise(document)) {
    source_pixels = output_pixels;
  }
  std::uint64_t estimate = saturating_add(saturating_mul(source_pixels, 32), saturating_mul(output_pixels, 128));
  if (std::uint32_t factor = super_resolution_factor(document); factor != 0) {
    // Outside Full quality the input is first brought to 2048 on its longer side.
    std::uint64_t input_pixels = source_pixels;
    std::uint64_t longer = std::max(width, height);
    if (options.quality != ZevirPreviewQuality::Full && longer > 2048) {
      double scale = 2048.0 / double(longer);
      // The floor of 1 keeps thin images from vanishing: for 10000x2 the short side scales to 0.41
      // and would round to 0.
      auto side = [&](std::uint64_t v) { return std::max<std::uint64_t>(std::llround(double(v) * scale), 1); };
      input_pixels = side(width) * side(height);
    }
    estimate = saturating_add(estimate, saturating_mul(saturating_mul(input_pixels, factor * factor), 32));
  }
  return estimate;
}

std::expected<void, RapidError> check_render_request(const editing::ZevirEditDocument& document,
                                                     const RapidPreviewOptions& options) {
  // Runs first because it bounds the output size, and it spares bad requests the file lookup
  // below.
  if (!preview_options_are_valid(options)) return std::unexpected(RapidError{RapidErrorKind::InvalidPreviewRequest, {}});
  if (options.revision != document.revision) {
    return std::unexpected(RapidError{RapidErrorKind::StaleRevision, {}, document.revision, options.revision});
  }
  const auto& proxy = document.source.proxy_path;
  std::uint64_t estimate = render_resource_estimate(document, options, proxy && is_existing_file(proxy->text));
  if (estimate > render_resource_budget_bytes) {
    return std::unexpected(
        RapidError{RapidErrorKind::PreviewResourceBudgetExceeded, {}, estimate, render_resource_budget_bytes});
  }
  return {};
}

std::pair<bool, bool> select_cpu_fallbacks(bool small_image, bool refined_or_full, bool valid_diffuse_sharpen,
                                           bool usable_profiled_denoise) {
  // Small images and interactive renders get no CPU fallback; otherwise each stage falls back only
  // if its own input flag is set.
  if (small_image || !refined_or_full) return {false, false};
  return {valid_diffuse_sharpen, usable_profiled_denoise};
}

StagePlacement place_render_stages(const PlacementInputs& inputs) {
  StagePlacement placement;
  const bool large = inputs.output_pixels > equalizer_gpu_pixel_limit;
  const bool refined_or_full = inputs.quality != ZevirPreviewQuality::Interactive;
  placement.tone_equalizer_on_cpu = inputs.tone_equalizer && (inputs.tone_equalizer_blur_radius > 64 || large);
  placement.contrast_equalizer_on_cpu = inputs.contrast_equalizer && large;
  const bool small = inputs.output_pixels <= fallback_gpu_pixel_limit;
  std::tie(placement.diffuse_fallback, placement.denoise_fallback) =
      select_cpu_fallbacks(small, refined_or_full, inputs.valid_diffuse_sharpen, inputs.usable_profiled_denoise);
  placement.diffuse_and_denoise_on_gpu = small && refined_or_full;
  // Depends on the fallbacks assigned above, so it has to stay after them: atmosphere moves to the
  // CPU as soon as either one is active.
  placement.atmosphere_on_cpu = inputs.atmosphere && (placement.diffuse_fallback || placement.denoise_fallback);
  return placement;
}

}  // namespace ambrisa::render

#pragma once
// The checks made on a render request before any pixel is touched, the
// resource estimate, and where the stages of one render run by its size.
#include <cstdint>
#include <expected>
#include <optional>

#include "ambrisa/editing/document.hpp"
#include "ambrisa/render/rapid_error.hpp"
#include "ambrisa/render/render_service.hpp"

namespace ambrisa::render {

inline constexpr std::uint64_t render_resource_budget_bytes = 6'442'450'944ull;  // 6 GiB

// Version 1, a build text that is not blank, then every operation through
// the operation validator; the first refusal.
std::expected<void, RapidError> validate_render_document(const editing::ZevirEditDocument& document);
// The same, then the source files against their recorded hashes
// (SourceUnavailable).
std::expected<void, RapidError> validate_render_document_with_source(const editing::ZevirEditDocument& document);

// The bytes one render needs, saturating: source pixels x 32 + output
// pixels x 128, plus 32 bytes per pixel of a super-resolution result (the
// enlarged image and its conventional twin). `smart_preview_exists` selects
// the Interactive exception (the smart preview stands in for the source).
std::uint64_t render_resource_estimate(const editing::ZevirEditDocument& document, const RapidPreviewOptions& options,
                                       bool smart_preview_exists);

// Options, revision and estimate, in that order (after the document check).
std::expected<void, RapidError> check_render_request(const editing::ZevirEditDocument& document,
                                                     const RapidPreviewOptions& options);

// Which stages run on the CPU for an output of `output_pixels`.
struct StagePlacement {
  bool tone_equalizer_on_cpu = false;
  bool contrast_equalizer_on_cpu = false;
  bool diffuse_fallback = false;
  bool denoise_fallback = false;
  bool diffuse_and_denoise_on_gpu = false;
  bool atmosphere_on_cpu = false;
};

struct PlacementInputs {
  std::uint64_t output_pixels = 0;
  ZevirPreviewQuality quality = ZevirPreviewQuality::Interactive;
  bool tone_equalizer = false;
  float tone_equalizer_blur_radius = 0;
  bool contrast_equalizer = false;
  bool valid_diffuse_sharpen = false;  // present, iterations 1..64, radius, sharpness and threshold usable
  bool usable_profiled_denoise = false;  // present, valid, strength above 0
  bool atmosphere = false;
};

inline constexpr std::uint64_t equalizer_gpu_pixel_limit = 12'000'000;
inline constexpr std::uint64_t fallback_gpu_pixel_limit = 25'000'000;

// (diffuse fallback, denoise fallback)
std::pair<bool, bool> select_cpu_fallbacks(bool small_image, bool refined_or_full, bool valid_diffuse_sharpen,
                                           bool usable_profiled_denoise);
StagePlacement place_render_stages(const PlacementInputs& inputs);

}  // namespace ambrisa::render

#pragma once

// One render of an asset under edit operations for the editor: a fresh edit
// document over the asset's original, handed to the preview render worker,
// answered with the frame as a PNG and the render's identity.
#include <array>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "ambrisa/desktop/preview_linear_outputs.hpp"
#include "ambrisa/desktop/shell/app_state.hpp"
#include "ambrisa/editing/operation.hpp"
#include "ambrisa/render/render_service.hpp"

namespace ambrisa::desktop {

struct RapidRenderRequest {
  std::string asset_id;
  std::vector<editing::ZevirOperation> operations;
  std::uint32_t width = 0, height = 0;
  render::ZevirPreviewQuality quality = render::ZevirPreviewQuality::Interactive;
  std::optional<render::PreviewRoi> roi;
  // HDR output (up to 8,000,000 pixels, rendered at Full quality) and the
  // render's linear pixels for luminance sampling.
  bool hdr = false;
  bool luminance_sampling = false;
  // Exports run as their own caller and kind: no preview supersedes them.
  render::RapidRenderKind kind = render::RapidRenderKind::Preview;
};

struct GpuPreviewResult {
  std::uint32_t width = 0, height = 0;
  std::uint64_t revision = 0;
  std::string png_base64;
  platform::Uuid document_id;
  std::string source_blob;
  std::string recipe_hash;
  bool using_proxy = false;
  std::optional<LuminanceSamplingProxy> luminance_sampling_proxy;
  std::optional<std::string> hdr_rgba16f_base64;
  std::optional<HdrHistogram> hdr_histogram;
  // Luminance sampling only; never written into the reply.
  std::optional<std::vector<float>> linear_samples;
};

// Every failure is one message for the command to reject with.
std::expected<GpuPreviewResult, std::string> run_rapid_render(shell::AppState& app, RapidRenderRequest request);

// The reply object: width, height, revision, pngBase64, documentId,
// sourceBlob, recipeHash, usingProxy, autoEnhanceSuggestion (null), the
// luminance sampling proxy when there is one, then the HDR members (null
// without HDR output).
std::string gpu_preview_result_json(const GpuPreviewResult& result);

}  // namespace ambrisa::desktop

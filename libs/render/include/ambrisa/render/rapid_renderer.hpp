#pragma once
// The renderer the render service runs for every request: the document and
// source checks, the options, revision and resource estimate, the source
// stage through the source caches, the resize to the requested box, the walk
// of the global operations into the preview pass, and the display encode.
#include <filesystem>
#include <memory>
#include <vector>
#include <optional>

#include "ambrisa/render/byte_budget_lru.hpp"
#include "ambrisa/render/container_profile.hpp"
#include "ambrisa/render/cube_lut.hpp"
#include "ambrisa/render/gpu_context.hpp"
#include "ambrisa/render/raw_denoise_road.hpp"
#include "ambrisa/render/source_steps.hpp"
#include "ambrisa/render/render_parameters.hpp"
#include "ambrisa/render/render_request.hpp"
#include "ambrisa/render/render_service.hpp"
#include "ambrisa/render/restoration_models.hpp"
#include "ambrisa/render/run_preview_pass.hpp"
#include "ambrisa/render/source_caches.hpp"
#include "ambrisa/render/source_frame.hpp"
#include "ambrisa/render/source_identity.hpp"

namespace ambrisa::render {

class RapidEngineRenderer final : public RapidRenderer {
 public:
  // Without a GPU context the preview pass runs in its CPU form. The render
  // opens files (sources, smart previews, stored content) only inside the
  // readable roots: the library's managed folders and its source folders.
  // Lens profiles, chromatic aberration and defringing go to the lens
  // corrector, the CPU one when none is given. RAW denoise and AI
  // super-resolution run through the given model sessions; an edit that
  // needs a session the renderer lacks is refused.
  RapidEngineRenderer(std::shared_ptr<RapidGpuContext> gpu, std::vector<std::filesystem::path> readable_roots,
                      std::shared_ptr<LensCorrector> lens_corrector = nullptr, RestorationModels models = {});

  RapidRenderResult render_document(editing::ZevirEditDocument document, RapidPreviewOptions options,
                                    CancelToken cancel) override;

  const RenderSourceCaches& source_caches() const { return caches_; }
  const StoredMaskCaches& stored_masks() const { return masks_; }

 private:
  // After the GPU stage, in order: the CPU fallbacks with the atmospheres,
  // point colours, the LUT when it runs here, draw layers, lens blurs, strong
  // noise reduction, fallback sharpening, black and white, local adjustments.
  std::expected<void, RapidError> run_post_gpu_stages(RgbaImage& image, const RapidRenderParameters& params,
                                                      const PreviewPassInput& input, const StagePlacement& placement,
                                                      bool lut_on_cpu, const FrameGeometry* geometry,
                                                      const std::optional<DepthViewport>& viewport,
                                                      const CancelToken& cancel);
  // The RAW denoise road over this renderer's caches and sessions.
  RawDenoiseRoad denoise_road(const editing::ZevirEditDocument& document,
                              const editing::ZevirRawDenoiseProfile& profile, const RenderSource& source,
                              const std::expected<RawMosaic, RapidError>& mosaic,
                              const editing::operations::CameraProfile* camera, ZevirPreviewQuality quality,
                              const CancelToken& cancel);

  std::shared_ptr<RapidGpuContext> gpu_;
  std::vector<std::filesystem::path> roots_;
  std::shared_ptr<LensCorrector> lens_corrector_;
  RestorationModels models_;
  RenderSourceCaches caches_;
  // Working images after the source stage and the resize, by prepared-source
  // key, with the size of the shaped frame a preview region was cut from.
  struct PreparedImage {
    RgbaImage image;
    std::uint32_t frame_width = 0, frame_height = 0;
    // The size the geometry step started from.
    std::array<std::uint32_t, 2> geometry_input{0, 0};
  };
  ByteBudgetLru<std::string, std::shared_ptr<const PreparedImage>> prepared_{source_cache_budget_bytes,
                                                                             LruEviction::AfterInsert};
  std::optional<SourceValidationKey> verified_key_;
  StoredMaskCaches masks_;
  CubeLutCache luts_;
  // The camera profiles RAW files carry, for RAW denoise without a profile.
  ContainerProfileCache container_profiles_;
};

// The output size of a w x h frame fitted into the tw x th box (enlarging
// too), each side rounded half away from zero and at least 1.
PixelRect fit_output_size(std::uint32_t width, std::uint32_t height, std::uint32_t box_width,
                          std::uint32_t box_height);

}  // namespace ambrisa::render

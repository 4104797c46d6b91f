#pragma once

// The desktop's model engines as the render engine's restoration sessions:
// the RawNIND denoiser behind the RAW denoise operation, the RealPLKSR
// upscaler behind AI super-resolution. A renderer given these runs the
// installed models; one given none refuses the edits that need them.

#include <memory>

#include "ambrisa/ml/raw_denoise_operation.hpp"
#include "ambrisa/ml/realplksr_upscaler.hpp"
#include "ambrisa/render/restoration_models.hpp"

namespace ambrisa::desktop {

class RawNindRenderSession final : public render::RawDenoiseSession {
 public:
  explicit RawNindRenderSession(std::shared_ptr<ml::RawNindDenoiser> denoiser) : denoiser_(std::move(denoiser)) {}
  std::expected<render::RawDenoiseOutput, std::string> infer(const render::RawDenoiseInput& input,
                                                             const render::CancelToken* cancel) override;

 private:
  std::shared_ptr<ml::RawNindDenoiser> denoiser_;
};

// RealPLKSR works on display-referred RGB in 0..1; alpha is carried over
// from the nearest input pixel.
class RealPlksrRenderSession final : public render::SuperResolutionSession {
 public:
  explicit RealPlksrRenderSession(std::shared_ptr<ml::RealPlksrEngine> engine) : engine_(std::move(engine)) {}
  bool takes_display_referred() const override { return true; }
  std::expected<render::RgbaImage, std::string> upscale(const render::RgbaImage& image, std::uint32_t factor,
                                                        const render::CancelToken* cancel) override;

 private:
  std::shared_ptr<ml::RealPlksrEngine> engine_;
};

// The sessions of the engines that are loaded (either may be null).
render::RestorationModels restoration_models_of(std::shared_ptr<ml::RawNindDenoiser> denoiser,
                                                std::shared_ptr<ml::RealPlksrEngine> upscaler);

}  // namespace ambrisa::desktop

/*
 * Connects the machine-learning engines to the restoration interfaces of the renderer. Two session
 * classes convert the renderer's input into what an engine takes, run it, and convert the output
 * back, passing errors on as text. A small factory wraps whichever engines are loaded, so the
 * renderer receives a session for just those models that are present.
 */
#include "ambrisa/desktop/restoration_sessions.hpp"

#include <algorithm>

#include "ambrisa/ml/generation_failures.hpp"

namespace ambrisa::desktop {

std::expected<render::RawDenoiseOutput, std::string> RawNindRenderSession::infer(const render::RawDenoiseInput& input,
                                                                                 const render::CancelToken* cancel) {
  const bool bayer = input.kind == render::RawDenoiseInputKind::BayerPlanes;
  ml::RawDenoiseInput planes;
  planes.planes = input.planes;
  planes.width = input.width;
  planes.height = input.height;
  planes.cfa_layout = input.profile.cfa_layout;
  planes.cfa_width = input.profile.cfa_width;
  planes.cfa_height = input.profile.cfa_height;
  // Bayer input comes as four planes, and the other kind is handled as three.
  planes.plane_count = bayer ? 4 : 3;
  // A null cancel token becomes a null flag, so the caller may leave it out.
  auto output = ml::denoise_raw(*denoiser_, planes, input.profile, cancel ? cancel->flag() : nullptr);
  if (!output) return std::unexpected(std::move(output.error()));
  // The linear variant takes and gives BT.2020 primaries.
  return render::RawDenoiseOutput{output->width, output->height, std::move(output->rgb), output->linear_model};
}

std::expected<render::RgbaImage, std::string> RealPlksrRenderSession::upscale(const render::RgbaImage& image,
                                                                              std::uint32_t factor,
                                                                              const render::CancelToken* cancel) {
  if (factor != 2 && factor != 4) return std::unexpected(std::string("RealPLKSR enlarges two or four times"));
  const std::size_t pixels = std::size_t{image.width} * image.height;
  // The buffer must hold exactly four floats per pixel, since the loops below index it without
  // further checks.
  if (image.pixels.size() != pixels * 4) return std::unexpected(std::string("RealPLKSR input dimensions are invalid"));
  ml::FloatRgbImage rgb{image.width, image.height, std::vector<float>(pixels * 3)};
  for (std::size_t p = 0; p < pixels; ++p) {
    // Alpha is left out and colours are limited to 0 to 1, so a highlight of 1.7 enters the model
    // as 1.0.
    for (int c = 0; c < 3; ++c) rgb.rgb[p * 3 + c] = std::clamp(image.pixels[p * 4 + c], 0.0f, 1.0f);
  }
  auto enlarged = engine_->upscale(rgb, static_cast<std::uint8_t>(factor), cancel ? cancel->flag() : nullptr);
  if (!enlarged) return std::unexpected(enlarged.error().message());
  const std::size_t out_pixels = std::size_t{enlarged->width} * enlarged->height;
  // The engine's buffer is checked against its own stated size before it is indexed.
  if (enlarged->rgb.size() != out_pixels * 3) {
    return std::unexpected(ml::realplksr_output_dimensions_invalid().message());
  }
  render::RgbaImage out{enlarged->width, enlarged->height, std::vector<float>(out_pixels * 4)};
  for (std::uint32_t y = 0; y < out.height; ++y) {
    // The model returns no alpha, so it is taken from the nearest source pixel. Enlarging 100 rows
    // to 200, output row 199 maps to 199 * 100 / 200 = 99, the last source row.
    const std::size_t sy = std::min<std::size_t>(std::size_t{y} * image.height / std::max(out.height, 1u), image.height - 1);
    for (std::uint32_t x = 0; x < out.width; ++x) {
      const std::size_t sx = std::min<std::size_t>(std::size_t{x} * image.width / std::max(out.width, 1u), image.width - 1);
      const std::size_t o = std::size_t{y} * out.width + x;
      for (int c = 0; c < 3; ++c) out.pixels[o * 4 + c] = enlarged->rgb[o * 3 + c];
      out.pixels[o * 4 + 3] = image.pixels[(sy * image.width + sx) * 4 + 3];
    }
  }
  return out;
}

// A null engine leaves its session unset, which is how a worker is started without that model.
render::RestorationModels restoration_models_of(std::shared_ptr<ml::RawNindDenoiser> denoiser,
                                                std::shared_ptr<ml::RealPlksrEngine> upscaler) {
  render::RestorationModels models;
  if (denoiser) models.raw_denoise = std::make_shared<RawNindRenderSession>(std::move(denoiser));
  if (upscaler) models.super_resolution = std::make_shared<RealPlksrRenderSession>(std::move(upscaler));
  return models;
}

}  // namespace ambrisa::desktop

#include "ambrisa/gpu/layouts.hpp"
#include "ambrisa/gpu/shaders.hpp"
#include "ambrisa/render/gpu_context.hpp"

namespace ambrisa::render {

using gpu::BindingKind;

RapidGpuContext::RapidGpuContext(gpu::Device device, std::shared_ptr<gpu::ComputePipeline> encode,
                                 std::shared_ptr<gpu::ComputePipeline> cube_lut, gpu::BufferHandle encode_params,
                                 PreviewShader preview, ToneEqualizerShaders tone_equalizer)
    : device_(std::move(device)),
      encode_pipeline_(std::move(encode)),
      cube_lut_pipeline_(std::move(cube_lut)),
      encode_params_(std::move(encode_params)),
      preview_(std::move(preview)),
      tone_equalizer_(std::move(tone_equalizer)) {}

std::expected<std::shared_ptr<RapidGpuContext>, gpu::GpuPreviewError> RapidGpuContext::create(
    const gpu::DeviceOptions& options) {
  auto device = gpu::Device::create(options);
  if (!device) return std::unexpected(device.error());
  auto encode = device->create_pipeline({"Ambrisa linear-to-sRGB RGBA8 shader",
                                         "Ambrisa linear-to-sRGB RGBA8 bindings",
                                         "Ambrisa linear-to-sRGB RGBA8 compute pipeline",
                                         gpu::shader_words::srgb_encode,
                                         "main",
                                         {BindingKind::ReadStorage, BindingKind::ReadWriteStorage, BindingKind::Uniform}});
  if (!encode) return std::unexpected(encode.error());
  auto params = device->create_buffer("Ambrisa linear-to-sRGB RGBA8 parameters", gpu::BufferKind::Uniform, 16);
  if (!params) return std::unexpected(params.error());
  auto cube_lut = device->create_pipeline(
      {"Ambrisa cube LUT shader",
       "Ambrisa cube LUT bindings",
       "Ambrisa cube LUT compute pipeline",
       gpu::shader_words::cube_lut,
       "main",
       {BindingKind::ReadStorage, BindingKind::ReadWriteStorage, BindingKind::Uniform, BindingKind::ReadStorage}});
  if (!cube_lut) return std::unexpected(cube_lut.error());
  auto preview = device->create_pipeline(
      {"Ambrisa-owned base color shader",
       "Ambrisa Rapid preview bindings",
       "Ambrisa Rapid exposure contrast pipeline",
       gpu::shader_words::rapid_preview,
       "main",
       {BindingKind::ReadStorage, BindingKind::ReadWriteStorage, BindingKind::Uniform, BindingKind::Uniform}});
  if (!preview) return std::unexpected(preview.error());
  auto preview_params = device->create_buffer("Ambrisa Rapid preview parameters", gpu::BufferKind::Uniform,
                                              sizeof(gpu::ZevirParams));
  if (!preview_params) return std::unexpected(preview_params.error());
  auto preview_curve =
      device->create_buffer("Ambrisa Rapid tone curve", gpu::BufferKind::Uniform, sizeof(gpu::ZevirCurveParams));
  if (!preview_curve) return std::unexpected(preview_curve.error());
  ToneEqualizerShaders tone;
  const struct {
    std::shared_ptr<gpu::ComputePipeline>* pipeline;
    const char* entry;
    std::span<const std::uint32_t> words;
  } tone_entries[] = {{&tone.extract, "extract", gpu::shader_words::tone_equalizer_extract},
                      {&tone.blur, "blur", gpu::shader_words::tone_equalizer_blur},
                      {&tone.coefficients, "coefficients", gpu::shader_words::tone_equalizer_coefficients},
                      {&tone.apply, "apply", gpu::shader_words::tone_equalizer_apply}};
  for (const auto& entry : tone_entries) {
    auto made = device->create_pipeline(
        {"Ambrisa-owned tone equalizer shader",
         "Ambrisa tone equalizer bindings",
         std::string("Ambrisa tone equalizer ") + entry.entry + " pipeline",
         entry.words,
         "main",
         {BindingKind::ReadStorage, BindingKind::ReadStorage, BindingKind::ReadWriteStorage, BindingKind::Uniform}});
    if (!made) return std::unexpected(made.error());
    *entry.pipeline = std::move(*made);
  }
  return std::make_shared<RapidGpuContext>(std::move(*device), std::move(*encode), std::move(*cube_lut),
                                           std::move(*params),
                                           PreviewShader{std::move(*preview), std::move(*preview_params),
                                                         std::move(*preview_curve)},
                                           std::move(tone));
}

}  // namespace ambrisa::render

/*
 * Builds the GPU objects that the render passes share: the device, the compute pipelines and the
 * parameter buffers that outlast a single pass. RapidGpuContext::create makes them one after
 * another on the new device and gives back the first error, so it yields a context only when every
 * part exists. Single pipelines are made directly, while shader families go through
 * create_filter_pipelines, which fills the slots of a local struct. At the end all parts move into
 * the constructor, and passes read them from the context.
 */
#include <vector>

#include "ambrisa/gpu/layouts.hpp"
#include "ambrisa/gpu/shaders.hpp"
#include "ambrisa/render/gpu_context.hpp"

namespace ambrisa::render {

using gpu::BindingKind;

namespace {

// One pipeline to make and the slot that receives it. The slot, label and words are all borrowed,
// so an entry must not outlive the shader struct it points into.
struct FilterEntry {
  std::shared_ptr<gpu::ComputePipeline>* pipeline;
  const char* label;
  std::span<const std::uint32_t> words;
};

// Two storage buffers read, a third written, one uniform block.
const std::vector<BindingKind> kFilterBindings = {BindingKind::ReadStorage, BindingKind::ReadStorage,
                                                  BindingKind::ReadWriteStorage, BindingKind::Uniform};

// The pipelines of one shader family, all on one binding layout.
std::expected<void, gpu::GpuPreviewError> create_filter_pipelines(const gpu::Device& device,
                                                                  const char* module_label,
                                                                  const char* layout_label,
                                                                  std::span<const FilterEntry> entries,
                                                                  const std::vector<BindingKind>& bindings =
                                                                      kFilterBindings) {
  // Each slot is written as soon as its pipeline exists. After a failure the earlier slots are
  // filled and the later ones still null, so the caller has to drop the whole struct, as create
  // does.
  for (const FilterEntry& entry : entries) {
    // Within a family only the label and the shader words differ. The binding order has to match
    // the buffer list given at dispatch: the contrast equalizer, for one, passes current, next,
    // accumulator and uniform in that order.
    auto made = device.create_pipeline(
        {module_label,
         layout_label,
         entry.label,
         entry.words,
         "main",
         bindings});
    if (!made) return std::unexpected(made.error());
    *entry.pipeline = std::move(*made);
  }
  return {};
}

}  // namespace

// Takes over the parts without checking them. The pipelines must not be null, since a pass such as
// the contrast equalizer dereferences its own without a test; create ensures this by returning
// before it gets here when one fails.
RapidGpuContext::RapidGpuContext(gpu::Device device, std::shared_ptr<gpu::ComputePipeline> encode,
                                 std::shared_ptr<gpu::ComputePipeline> cube_lut, gpu::BufferHandle encode_params,
                                 PreviewShader preview, ToneEqualizerShaders tone_equalizer,
                                 PostProcessShaders post_process, ContrastEqualizerShaders contrast_equalizer,
                                 DrawLayerShaders draw_layer_shaders)
    : device_(std::move(device)),
      encode_pipeline_(std::move(encode)),
      cube_lut_pipeline_(std::move(cube_lut)),
      encode_params_(std::move(encode_params)),
      preview_(std::move(preview)),
      tone_equalizer_(std::move(tone_equalizer)),
      post_process_(std::move(post_process)),
      contrast_equalizer_(std::move(contrast_equalizer)),
      draw_layer_shaders_(std::move(draw_layer_shaders)) {}

// What has been made so far is held by locals, so an early return releases it without cleanup
// code. The device comes first because every later step creates its object on it.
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
  // Made once and kept in the context, with a size but no contents yet. The contrast equalizer
  // differs: it makes a new uniform buffer for each dispatch.
  auto params = device->create_buffer("Ambrisa linear-to-sRGB RGBA8 parameters", gpu::BufferKind::Uniform, 16);
  if (!params) return std::unexpected(params.error());
  // The first three slots follow the encode pipeline's layout; the extra read-only storage buffer
  // comes after the uniform block.
  auto cube_lut = device->create_pipeline(
      {"Ambrisa cube LUT shader",
       "Ambrisa cube LUT bindings",
       "Ambrisa cube LUT compute pipeline",
       gpu::shader_words::cube_lut,
       "main",
       {BindingKind::ReadStorage, BindingKind::ReadWriteStorage, BindingKind::Uniform, BindingKind::ReadStorage}});
  if (!cube_lut) return std::unexpected(cube_lut.error());
  // Slots 2 and 3 are both uniform blocks, so their kinds alone would not reveal the two buffers
  // being bound in the wrong order.
  auto preview = device->create_pipeline(
      {"Ambrisa-owned base color shader",
       "Ambrisa Rapid preview bindings",
       "Ambrisa Rapid exposure contrast pipeline",
       gpu::shader_words::rapid_preview,
       "main",
       {BindingKind::ReadStorage, BindingKind::ReadWriteStorage, BindingKind::Uniform, BindingKind::Uniform}});
  if (!preview) return std::unexpected(preview.error());
  // Sized from the C++ struct, so the buffer grows with it when a field is added; the curve buffer
  // below works the same way.
  auto preview_params = device->create_buffer("Ambrisa Rapid preview parameters", gpu::BufferKind::Uniform,
                                              sizeof(gpu::ZevirParams));
  if (!preview_params) return std::unexpected(preview_params.error());
  auto preview_curve =
      device->create_buffer("Ambrisa Rapid tone curve", gpu::BufferKind::Uniform, sizeof(gpu::ZevirCurveParams));
  if (!preview_curve) return std::unexpected(preview_curve.error());
  // The entries point into this struct, so it is declared before them and moved only after its
  // pipelines are made; moved earlier, the new object would miss them.
  ToneEqualizerShaders tone;
  const FilterEntry tone_entries[] = {
      {&tone.extract, "Ambrisa tone equalizer extract pipeline", gpu::shader_words::tone_equalizer_extract},
      {&tone.blur, "Ambrisa tone equalizer blur pipeline", gpu::shader_words::tone_equalizer_blur},
      {&tone.coefficients, "Ambrisa tone equalizer coefficients pipeline",
       gpu::shader_words::tone_equalizer_coefficients},
      {&tone.apply, "Ambrisa tone equalizer apply pipeline", gpu::shader_words::tone_equalizer_apply}};
  if (auto made = create_filter_pipelines(*device, "Ambrisa-owned tone equalizer shader",
                                          "Ambrisa tone equalizer bindings", tone_entries);
      !made) {
    return std::unexpected(made.error());
  }
  PostProcessShaders post;
  const FilterEntry post_entries[] = {
      {&post.diffuse, "Ambrisa diffuse sharpen GPU pipeline", gpu::shader_words::post_process_diffuse},
      {&post.denoise, "Ambrisa profiled denoise GPU pipeline", gpu::shader_words::post_process_denoise},
      {&post.atmosphere, "Ambrisa atmosphere GPU pipeline", gpu::shader_words::post_process_atmosphere}};
  // With no binding list given, this family gets kFilterBindings, as the tone equalizer does.
  if (auto made = create_filter_pipelines(*device, "Ambrisa-owned post process shader",
                                          "Ambrisa post process bindings", post_entries);
      !made) {
    return std::unexpected(made.error());
  }
  ContrastEqualizerShaders contrast;
  const FilterEntry contrast_entries[] = {
      {&contrast.decompose, "Ambrisa contrast equalizer decomposition pipeline",
       gpu::shader_words::contrast_equalizer_decompose},
      {&contrast.finalize, "Ambrisa contrast equalizer finalize pipeline",
       gpu::shader_words::contrast_equalizer_finalize}};
  // The default layout would make the second slot read-only, but here it is the coarse buffer a
  // scale writes, next to the accumulator that is also written.
  if (auto made = create_filter_pipelines(
          *device, "Ambrisa-owned contrast equalizer shader", "Ambrisa contrast equalizer bindings", contrast_entries,
          {BindingKind::ReadStorage, BindingKind::ReadWriteStorage, BindingKind::ReadWriteStorage, BindingKind::Uniform});
      !made) {
    return std::unexpected(made.error());
  }
  // One struct filled by two calls, because a call gives all its entries the same layout: the
  // composite fits the four default slots, the brush needs seven.
  DrawLayerShaders draw;
  const FilterEntry composite_entry[] = {
      {&draw.composite, "Ambrisa draw layer GPU pipeline", gpu::shader_words::draw_layer}};
  if (auto made = create_filter_pipelines(*device, "Ambrisa draw layer shader", "Ambrisa draw layer bindings",
                                          composite_entry);
      !made) {
    return std::unexpected(made.error());
  }
  const FilterEntry brush_entry[] = {
      {&draw.brush, "Ambrisa GPU brush raster pipeline", gpu::shader_words::brush_raster}};
  if (auto made = create_filter_pipelines(*device, "Ambrisa GPU brush raster shader", "Ambrisa brush raster bindings",
                                          brush_entry,
                                          {BindingKind::ReadStorage, BindingKind::ReadWriteStorage,
                                           BindingKind::ReadStorage, BindingKind::ReadStorage, BindingKind::ReadStorage,
                                           BindingKind::Uniform, BindingKind::ReadStorage});
      !made) {
    return std::unexpected(made.error());
  }
  // The locals are moved from here, so no further pipeline or buffer can be made through device
  // after this point.
  return std::make_shared<RapidGpuContext>(std::move(*device), std::move(*encode), std::move(*cube_lut),
                                           std::move(*params),
                                           PreviewShader{std::move(*preview), std::move(*preview_params),
                                                         std::move(*preview_curve)},
                                           std::move(tone), std::move(post), std::move(contrast),
                                           std::move(draw));
}

}  // namespace ambrisa::render

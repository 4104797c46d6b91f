// Megapixels per second of the render engine's passes on a 24-megapixel image:
// upload + linear-to-sRGB encode + readback on the Vulkan device (lavapipe on
// machines without a GPU) against `vips colourspace` scRGB -> sRGB, the cube
// LUT pass against `vips maplut`, and the export (Lanczos3) and preview
// (triangle) resampling against `vips resize` and `vips affine`; each vips run
// is a whole process on a .v file, measured in the same run. Then the display
// preview pass at the interactive (2048x1365) and refined (6000x4000) sizes,
// global adjustments only and every tool on, against `vips linear` + `vips
// colourspace`, the whole GPU stage (equalizers, preview pass with its tool
// records, post-process, cube LUT and RGBA8 encode, one submission) at the
// interactive size against the same, and the tone equalizer (GPU at the
// interactive size, CPU at 24 megapixels) against `vips gaussblur`.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <span>
#include <functional>
#include <string>
#include <vector>

#include "ambrisa/platform/process.hpp"
#include "ambrisa/render/cube_lut.hpp"
#include "ambrisa/render/export_sizing.hpp"
#include "ambrisa/render/gpu_passes.hpp"
#include "ambrisa/render/preview_shader.hpp"
#include "ambrisa/render/run_preview_pass.hpp"
#include "ambrisa/render/tone_equalizer.hpp"
#include "ambrisa/render/srgb_encode.hpp"

namespace {

namespace fs = std::filesystem;
using namespace ambrisa;
using Clock = std::chrono::steady_clock;

// Times the render engine's passes on a generated test pattern and sets each one beside vips
// commands run as separate processes. main writes the pattern to files for vips, creates the GPU
// context and then works through the passes; best_seconds times each job and report_size prints
// the rate and the ratio. The sections depend on their order: the setup makes linear.v and srgb.v,
// and the loop over the preview sizes makes interactive.v and interactive_pixels, which the whole
// stage and the tone equalizer use later. A failing pass only loses its figure, but a failed setup
// ends the process with status 1.
constexpr std::uint32_t kWidth = 6000, kHeight = 4000;
constexpr double kMegapixels = kWidth * double{kHeight} / 1e6;
constexpr int kRounds = 3;

bool run(const std::vector<std::string>& argv) {
  platform::ProcessRequest request;
  // The first element names the program and the rest are its arguments; at() throws on an empty
  // list.
  request.program = argv.at(0);
  request.args.assign(argv.begin() + 1, argv.end());
  auto result = platform::run_process(request);
  // Three things must hold for success: the process started, it ended by exiting, and its exit
  // code is 0. stderr can be printed only when there is a result.
  if (!result || result->end != platform::ProcessEnd::exited || result->exit_code != 0) {
    std::fprintf(stderr, "bench gpu: %s failed: %s\n", argv.at(0).c_str(),
                 result ? result->stderr_bytes.c_str() : "could not start");
    return false;
  }
  return true;
}

// The best of kRounds runs, in seconds; negative when a run failed.
double best_seconds(const std::function<bool()>& work) {
  // -1 stands for no time yet and is also the result on failure, so callers can tell a failed job
  // by its sign.
  double best = -1;
  for (int i = 0; i < kRounds; ++i) {
    const auto start = Clock::now();
    // One failed round gives up the whole figure, even if earlier rounds worked.
    if (!work()) return -1;
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    // Keeps the shortest round: 0.52, 0.48 and 0.50 s give 0.48, which is the one least disturbed
    // by other load.
    if (best < 0 || seconds < best) best = seconds;
  }
  return best;
}

// The ratio is the reference time over ours, so above 1 means we are faster: 24 MP in 0.1 s
// against 0.5 s prints 240.0 MP/s and 5.00 x. Without our time nothing goes to stdout; without a
// reference time only the ratio is left out.
void report_size(const char* figure, double megapixels, double ours_seconds, double reference_seconds) {
  if (ours_seconds <= 0) {
    std::fprintf(stderr, "bench gpu: %s did not run\n", figure);
    return;
  }
  std::printf("BENCH gpu.%s %.1f MP/s\n", figure, megapixels / ours_seconds);
  if (reference_seconds > 0) std::printf("BENCH gpu.%s_ratio %.2f x\n", figure, reference_seconds / ours_seconds);
  std::fflush(stdout);
}

// For the passes over the full 24-megapixel image. Resizes also come through here, so their rate
// counts input pixels and not the quarter as many that they produce.
void report(const char* figure, double ours_seconds, double reference_seconds) {
  report_size(figure, kMegapixels, ours_seconds, reference_seconds);
}

// Fills the table with red running fastest, then green, then blue, so entry (r, g, b) is at r +
// size * (g + size * b). The colours change places: blue input drives the red output, squeezed
// into 0.05 to 0.95, and red input drives blue. The size must be at least 2, since size 1 would
// divide by zero.
render::CubeLut cube(std::uint32_t size) {
  render::CubeLut lut;
  lut.size = size;
  const float n = static_cast<float>(size - 1);
  for (std::uint32_t b = 0; b < size; ++b)
    for (std::uint32_t g = 0; g < size; ++g)
      for (std::uint32_t r = 0; r < size; ++r) lut.table.push_back({0.9f * b / n + 0.05f, g / n, r / n});
  return lut;
}

// The device binds at most max_storage_buffer_range bytes at once (128 MiB on
// lavapipe, a third of the image): the per-pixel passes run band by band of
// whole rows, each band uploaded, encoded and read back.
std::uint32_t band_rows(const render::RapidGpuContext& context) {
  const std::uint64_t range = context.device().limits().max_storage_buffer_range;
  // A pixel is four floats, 16 bytes, so a row takes 96,000. A range of 128 MiB, the least Vulkan
  // allows, holds 1,398 rows, and the image goes in three bands. The callers step by this number,
  // so it must not be 0.
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(kHeight, range / (std::uint64_t{kWidth} * 16)));
}

bool gpu_encode_banded(const render::RapidGpuContext& context, const std::vector<float>& pixels,
                       std::vector<std::uint32_t>& words) {
  const std::uint32_t rows = band_rows(context);
  for (std::uint32_t y = 0; y < kHeight; y += rows) {
    // The last band takes the rows that are left: with bands of 1,398 rows it has 4,000 - 2,796 =
    // 1,204.
    const std::uint32_t height = std::min(rows, kHeight - y);
    // Counted in pixels, because the output has one word for each pixel; the input offset
    // multiplies it by the four floats.
    const std::size_t first = std::size_t{y} * kWidth;
    auto band = render::gpu_encode_srgb_rgba8(
        context, std::span(pixels).subspan(first * 4, std::size_t{height} * kWidth * 4), kWidth, height);
    if (!band) {
      std::fprintf(stderr, "bench gpu: encode: %s\n", band.error().message().c_str());
      return false;
    }
    // Putting the bands together is part of the timed work. The caller must size words for the
    // whole image beforehand, since the copy does not grow it.
    std::copy(band->begin(), band->end(), words.begin() + static_cast<std::ptrdiff_t>(first));
  }
  return true;
}

bool gpu_lut_banded(render::RapidGpuContext& context, const std::vector<float>& pixels, const render::CubeLut& lut,
                    std::vector<float>& mapped) {
  const std::uint32_t rows = band_rows(context);
  for (std::uint32_t y = 0; y < kHeight; y += rows) {
    const std::uint32_t height = std::min(rows, kHeight - y);
    // Counted in floats, unlike in the encode, because the input and the mapped output both have
    // four floats for each pixel.
    const std::size_t first = std::size_t{y} * kWidth * 4;
    auto band = render::gpu_apply_cube_lut(context, std::span(pixels).subspan(first, std::size_t{height} * kWidth * 4),
                                           kWidth, height, "bench", lut, 1.0f, nullptr);
    if (!band) {
      std::fprintf(stderr, "bench gpu: cube LUT: %s\n", band.error().message().c_str());
      return false;
    }
    std::copy(band->begin(), band->end(), mapped.begin() + static_cast<std::ptrdiff_t>(first));
  }
  return true;
}

// A linear .v image of the given size from the bench's test pattern.
bool vips_image(const fs::path& dir, const std::string& name, std::uint32_t width, std::uint32_t height,
                const std::vector<float>& pixels) {
  const fs::path raw = dir / (name + ".raw");
  {
    // The block closes the stream, so the file is complete on disk before vips opens it. The
    // factor 4 turns floats into bytes.
    std::ofstream file(raw, std::ios::binary);
    file.write(reinterpret_cast<const char*>(pixels.data()), static_cast<std::streamsize>(pixels.size() * 4));
  }
  // The raw file has no header, so width, height, the 4 bands and the float format must describe
  // exactly what was written. The scrgb tag marks the values as linear, which the later
  // colourspace runs convert from.
  const bool made = run({"vips", "rawload", raw.string(), (dir / (name + ".v")).string(), std::to_string(width),
                         std::to_string(height), "4", "--format", "float", "--interpretation", "scrgb"});
  // Removed whether or not the conversion worked; the timed runs read only the .v file.
  fs::remove(raw);
  return made;
}

// Red climbs from left to right to almost 1.2, so some pixels lie above the display range. Green
// climbs from top to bottom, blue is a fine pattern up to 0.5 that repeats every 256 pixels, and
// alpha is 1.
std::vector<float> pattern(std::uint32_t width, std::uint32_t height) {
  std::vector<float> pixels(std::size_t{width} * height * 4);
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      float* p = &pixels[(std::size_t{y} * width + x) * 4];
      p[0] = 1.2f * x / width;
      p[1] = static_cast<float>(y) / height;
      p[2] = 0.5f * ((x ^ y) & 255) / 255.0f;
      p[3] = 1.0f;
    }
  }
  return pixels;
}

// Parameters of the preview pass for a band of rows of a width x height canvas.
gpu::ZevirParams preview_params(bool every_tool, std::uint32_t width, std::uint32_t rows, std::uint32_t first_row,
                                std::uint32_t height) {
  render::PreviewGlobals g;
  g.exposure = 0.4f;
  g.contrast = 15;
  g.highlights = -20;
  g.shadows = 25;
  g.temperature = 6200;
  g.tint = 5;
  g.saturation = 10;
  g.width = width;
  // The pass covers only the band, while the canvas below keeps the size of the whole image.
  g.height = rows;
  g.canvas_width = width;
  g.canvas_height = height;
  // The centre of the band's first pixel and the step to the next one, both as fractions of the
  // canvas. A band that starts at row 1,398 of 4,000 begins at 1398.5 / 4000, about 0.35, so a
  // vignette runs on across the bands instead of starting again in each.
  g.vignette_coordinates = {0.5f / width, (first_row + 0.5f) / height, 1.0f / width, 1.0f / height};
  if (every_tool) {
    g.sharpening = 40;
    g.luminance_noise_reduction = 30;
    g.color_noise_reduction = 30;
    g.vignette = 30;
    g.lens_vignette = 50;
    g.lens_vignette_midpoint = 0.5f;
    g.finishing = {10, 10, 20, 10, 15, 10, 20, 30, 1.5f, 30};
  }
  gpu::ZevirParams p = *render::pack_preview_globals(g);
  // These tools are written straight into the packed parameters, so they have to come after
  // pack_preview_globals has made them.
  if (every_tool) {
    p.capture_sharpen = {0.5f, 0.05f, 0.3f, 0.1f};
    for (int k = 0; k < 6; ++k) p.color_primaries[k] = {k / 6.0f, 0.05f, 0.05f, 0};
    p.color_primaries[6] = {0.5f, 0.4f, 0.3f, 0.5f};
    p.color_primaries[7] = {0.1f, 0.5f, 1, 0};
    const float none[4] = {0, 0, 0, 0}, saturation[4] = {1.1f, 0.9f, 1, 1};
    render::pack_color_harmonizer(p, render::harmonizer_nodes(render::HarmonyRule::Triad, 0.1f, std::span<const float, 4>(none), 0),
                                  std::span<const float, 4>(saturation), 0.5f, 0.2f, 0.3f, 0.1f);
    // Writes the rows of a 3 x 3 identity matrix twice, in entries 0 to 2 and again in 3 to 5;
    // entries 6 and 7 hold other values.
    for (int i = 0; i < 6; ++i) p.color_calibration[i] = {i % 3 == 0 ? 1.f : 0.f, i % 3 == 1 ? 1.f : 0.f, i % 3 == 2 ? 1.f : 0.f, 0};
    p.color_calibration[6] = {1, 0.1f, 0.1f, 0};
    p.color_calibration[7] = {0, 0.5f, 1, 1};
    p.color_transfer_source_mean = {0.6f, 0, 0, 0};
    p.color_transfer_source_std = {0.2f, 0.05f, 0.05f, 0};
    p.color_transfer_target_mean = {0.55f, 0.01f, 0.01f, 0};
    p.color_transfer_target_std = {0.22f, 0.05f, 0.06f, 0};
    p.color_transfer_controls = {0.5f, 0, 0, 0};
    p.color_balance[0] = {0.1f, 0.18f, 0.1f, 0};
    p.color_balance[4] = {0.1f, 1, 0, 0};
    p.scene_tone = {0.8f, 3, 0, 1};
    for (int i = 0; i < 8; ++i) p.hsl_mixer[i] = {5, 5, 2, 0};
    p.grading_shadows = {0.01f, 0, 0.02f, 0};
    p.grading_balance = {0.2f, 50, 0, 0};
    p.film_grain = {1.5f, 0.4f, 0.3f, 0.3f};
    p.film_grain_seed = 7;
  }
  return p;
}

// The preview pass over the whole image, in bands of whole rows that fit the
// device's binding range.
bool gpu_preview_banded(const render::RapidGpuContext& context, const std::vector<float>& pixels, std::uint32_t width,
                        std::uint32_t height, bool every_tool, const gpu::ZevirCurveParams& curve) {
  const std::uint64_t range = context.device().limits().max_storage_buffer_range;
  // The sum of band_rows for an image of any width. 2048 x 1365 pixels take about 45 MB and fit in
  // one band at 128 MiB; the 24-megapixel image needs three.
  const auto rows = static_cast<std::uint32_t>(std::min<std::uint64_t>(height, range / (std::uint64_t{width} * 16)));
  for (std::uint32_t y = 0; y < height; y += rows) {
    const std::uint32_t band = std::min(rows, height - y);
    // Packed anew for each band, because the first row and the band's height go into the
    // parameters.
    const gpu::ZevirParams params = preview_params(every_tool, width, band, y, height);
    // The result is checked for failure and then dropped; unlike the encode and the LUT, the bands
    // are not put together.
    auto out = render::gpu_preview_pass(
        context, params, curve, std::span(pixels).subspan(std::size_t{y} * width * 4, std::size_t{band} * width * 4));
    if (!out) {
      std::fprintf(stderr, "bench gpu: preview: %s\n", out.error().message().c_str());
      return false;
    }
  }
  return true;
}

}  // namespace

int main() {
  // The process id keeps the files of two runs at the same time apart.
  const fs::path dir = fs::temp_directory_path() / ("ambrisa-bench-gpu-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::vector<float> pixels = pattern(kWidth, kHeight);
  {
    // The block closes the file before vips reads it below.
    std::ofstream raw(dir / "linear.raw", std::ios::binary);
    raw.write(reinterpret_cast<const char*>(pixels.data()), static_cast<std::streamsize>(pixels.size() * 4));
  }
  const std::string linear = (dir / "linear.v").string(), srgb = (dir / "srgb.v").string();
  const std::string lut_file = (dir / "lut.v").string(), out = (dir / "out.v").string();
  // Makes the inputs of the timed vips runs: the linear image, its sRGB form and a four-band
  // identity table. maplut looks integer pixel values up in that table, which is why it gets
  // srgb.v and not the float image. A failed command stops the ones after it.
  bool ready = run({"vips", "rawload", (dir / "linear.raw").string(), linear, std::to_string(kWidth),
                    std::to_string(kHeight), "4", "--format", "float", "--interpretation", "scrgb"}) &&
               run({"vips", "colourspace", linear, srgb, "srgb"}) && run({"vips", "identity", lut_file, "--bands", "4"});
  // Removed before the check, so it goes in either case. It holds 384 MB that no later step reads.
  fs::remove(dir / "linear.raw");
  if (!ready) return 1;

  auto context = render::RapidGpuContext::create();
  if (!context) {
    std::fprintf(stderr, "bench gpu: %s\n", context.error().message().c_str());
    return 1;
  }
  const auto& limits = (*context)->device().limits();
  // Goes to stderr, so that stdout carries only BENCH lines.
  std::fprintf(stderr, "bench gpu: %s, storage-buffer range %llu bytes\n", (*context)->device().adapter_name().c_str(),
               static_cast<unsigned long long>(limits.max_storage_buffer_range));

  // Measured once and used as the reference for both the GPU and the CPU encode.
  const double vips_colourspace = best_seconds([&] { return run({"vips", "colourspace", linear, out, "srgb"}); });
  // Allocated once at full size, outside the timing; the encode copies its bands into it.
  std::vector<std::uint32_t> words(std::size_t{kWidth} * kHeight);
  const double gpu_encode = best_seconds([&] { return gpu_encode_banded(**context, pixels, words); });
  report("encode_24mp_gpu", gpu_encode, vips_colourspace);
  const double cpu_encode = best_seconds([&] { return render::encode_linear_preview(pixels, kWidth, nullptr).has_value(); });
  report("encode_24mp_cpu", cpu_encode, vips_colourspace);

  const double vips_maplut = best_seconds([&] { return run({"vips", "maplut", srgb, out, lut_file}); });
  const render::CubeLut lut = cube(33);
  // As long as the input, since the LUT pass gives back four floats for each pixel.
  std::vector<float> mapped(pixels.size());
  const double gpu_lut = best_seconds([&] { return gpu_lut_banded(**context, pixels, lut, mapped); });
  report("cube_lut_24mp_gpu", gpu_lut, vips_maplut);

  // The factor 0.5 matches the kWidth / 2 by kHeight / 2 of our resize, so both sides make a 3000
  // x 2000 image with the same kernel.
  const double vips_resize =
      best_seconds([&] { return run({"vips", "resize", linear, out, "0.5", "--kernel", "lanczos3"}); });
  const double export_resize = best_seconds([&] {
    return render::resize_export_image(kWidth, kHeight, pixels, kWidth / 2, kHeight / 2).has_value();
  });
  report("export_resize_lanczos3_24mp", export_resize, vips_resize);

  // The matrix 0.5 0 0 0.5 halves both axes without turning or shearing the image.
  const double vips_affine = best_seconds([&] { return run({"vips", "affine", linear, out, "0.5 0 0 0.5"}); });
  const render::RgbaImage image{kWidth, kHeight, pixels};
  const double preview_resize =
      best_seconds([&] { return render::resize_preview_image(image, kWidth / 2, kHeight / 2).has_value(); });
  report("preview_resize_triangle_24mp", preview_resize, vips_affine);

  // The preview pass at the render's two preview sizes, with the global
  // adjustments only and with every tool on, against vips linear + colourspace.
  struct PreviewSize {
    // The name is used in the printed figures and as the file name, so the first size has to stay
    // "interactive": the sections after the loop open interactive.v.
    const char* name;
    std::uint32_t width, height;
  };
  const PreviewSize sizes[] = {{"interactive", 2048, 1365}, {"refined", kWidth, kHeight}};
  // The form without any curve, for the runs with global adjustments only; the S-curve below goes
  // with the runs that have every tool on.
  const gpu::ZevirCurveParams no_curves = *render::pack_curve_lanes(nullptr);
  render::CurveSet s_curve;
  s_curve.channel = render::CurveChannel::Rgb;
  s_curve.points = {{0, 0}, {0.25f, 0.2f}, {0.75f, 0.82f}, {1, 1}};
  const gpu::ZevirCurveParams curves = *render::pack_curve_lanes(&s_curve);
  std::vector<float> interactive_pixels;
  for (const PreviewSize& size : sizes) {
    const double megapixels = static_cast<double>(size.width) * size.height / 1e6;
    // The refined size is that of the main image, so it takes over its pixels and linear.v; the
    // smaller size gets a pattern and a file of its own.
    std::vector<float> sized = size.width == kWidth ? pixels : pattern(size.width, size.height);
    // Kept after the loop for the whole stage and the tone equalizer.
    if (size.width != kWidth) interactive_pixels = sized;
    const std::string input = (dir / (std::string(size.name) + ".v")).string(), scaled = (dir / "scaled.v").string();
    if (size.width != kWidth && !vips_image(dir, size.name, size.width, size.height, sized)) return 1;
    const std::string source = size.width == kWidth ? linear : input;
    // Two processes in a row, the second reading the file that the first wrote, so the time
    // includes both starts and the file between them. It is measured once for each size and serves
    // both figures.
    const double vips_adjust = best_seconds([&] {
      return run({"vips", "linear", source, scaled, "1.3", "0.01"}) && run({"vips", "colourspace", scaled, out, "srgb"});
    });
    const std::string figure = std::string("preview_") + size.name;
    report_size((figure + "_global_gpu").c_str(), megapixels,
                best_seconds([&] { return gpu_preview_banded(**context, sized, size.width, size.height, false, no_curves); }),
                vips_adjust);
    report_size((figure + "_all_tools_gpu").c_str(), megapixels,
                best_seconds([&] { return gpu_preview_banded(**context, sized, size.width, size.height, true, curves); }),
                vips_adjust);
  }

  // The whole GPU stage at the interactive size, every stage on.
  {
    const std::string interactive_v = (dir / "interactive.v").string(), scaled = (dir / "scaled.v").string();
    // Measured again instead of reusing the loop's value, so the reference is taken right next to
    // the stage it is compared with.
    const double vips_adjust = best_seconds([&] {
      return run({"vips", "linear", interactive_v, scaled, "1.3", "0.01"}) &&
             run({"vips", "colourspace", scaled, out, "srgb"});
    });
    render::PreviewPassInput stage;
    // Pass and canvas are the same size here: the image goes through whole and not in bands, so
    // the coordinates start at the centre of the very first pixel.
    stage.globals.width = stage.globals.canvas_width = 2048;
    stage.globals.height = stage.globals.canvas_height = 1365;
    stage.globals.vignette_coordinates = {0.5f / 2048, 0.5f / 1365, 1.0f / 2048, 1.0f / 1365};
    stage.globals.exposure = 0.4f;
    stage.globals.contrast = 15;
    stage.globals.vignette = 30;
    // The curve, and further down the cube LUT, are handed over by address, so s_curve and lut
    // must live until the last run of the stage.
    stage.curve = &s_curve;
    stage.records.scene_tone_map = editing::ZevirSceneToneMap{editing::ZevirSceneToneMapMode::agx, 0.8f, 0, 1};
    stage.records.film_grain = editing::ZevirFilmGrain{0.3f, 1.2f, 0.4f, 0.2f, 0, 0.25f, 7};
    render::ToneEqualizer stage_tone;
    stage_tone.bands = {0.3f, 0.2f, 0.1f, 0, 0, 0, -0.1f, -0.2f, -0.3f};
    stage_tone.mask_blur_radius = 16;
    stage.tone_equalizer = stage_tone;
    editing::ZevirContrastEqualizer contrast;
    contrast.luma_scales = {0.3f, 0.2f, 0.1f, 0, 0};
    contrast.max_scale = 3;
    stage.contrast_equalizer = contrast;
    stage.post_process.diffuse = editing::ZevirDiffuseSharpen{2, 2, 0.4f, 0.1f};
    stage.post_process.atmosphere = editing::ZevirAtmosphereParams{20, 20, 10, 20, 30, 50, {0.6f, 0.3f}};
    stage.cube_lut = render::PreviewCubeLut{"bench", &lut, 0.8f};
    // Makes the encode part of the GPU stage, so the timing ends with display pixels, as the vips
    // chain does.
    stage.gpu_encode = true;
    report_size("preview_stage_interactive_gpu", 2048 * 1365 / 1e6, best_seconds([&] {
                  auto done = render::run_preview_pass(**context, interactive_pixels, stage);
                  if (!done) std::fprintf(stderr, "bench gpu: preview stage: %s\n", done.error().message().c_str());
                  // The message is printed above; false makes best_seconds return -1, and
                  // report_size then prints no figure.
                  return done.has_value();
                }),
                vips_adjust);
  }

  // Tone equalizer: the GPU form at the interactive size, the CPU form (the
  // export path) at 24 megapixels, each against vips gaussblur of that size.
  render::ToneEqualizer tone;
  tone.bands = {0.5f, 0.4f, 0.3f, 0.2f, 0, -0.2f, -0.3f, -0.4f, -0.5f};
  tone.mask_blur_radius = 16;
  const std::string interactive = (dir / "interactive.v").string();
  const double vips_blur_small = best_seconds([&] { return run({"vips", "gaussblur", interactive, out, "8"}); });
  report_size("tone_equalizer_interactive_gpu", 2048 * 1365 / 1e6, best_seconds([&] {
                auto done = render::gpu_apply_tone_equalizer(**context, interactive_pixels, 2048, 1365, tone, nullptr);
                if (!done) std::fprintf(stderr, "bench gpu: tone equalizer: %s\n", done.error().message().c_str());
                return done.has_value();
              }),
              vips_blur_small);
  const double vips_blur = best_seconds([&] { return run({"vips", "gaussblur", linear, out, "8"}); });
  std::vector<float> toned;
  report_size("tone_equalizer_24mp_cpu", kMegapixels, best_seconds([&] {
                // The CPU form works in place, so each round starts from a fresh copy; otherwise
                // the second round would tone pixels already toned. The copy is part of the
                // measured time.
                toned = pixels;
                render::apply_tone_equalizer_cpu(toned, kWidth, kHeight, tone);
                return true;
              }),
              vips_blur);

  // Takes away every .v file together with the directory.
  fs::remove_all(dir);
  return 0;
}

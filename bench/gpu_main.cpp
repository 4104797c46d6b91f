// Megapixels per second of the render engine's passes on a 24-megapixel image:
// upload + linear-to-sRGB encode + readback on the Vulkan device (lavapipe on
// machines without a GPU) against `vips colourspace` scRGB -> sRGB, the cube
// LUT pass against `vips maplut`, and the export (Lanczos3) and preview
// (triangle) resampling against `vips resize` and `vips affine`; each vips run
// is a whole process on a .v file, measured in the same run.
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
#include "ambrisa/render/srgb_encode.hpp"

namespace {

namespace fs = std::filesystem;
using namespace ambrisa;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kWidth = 6000, kHeight = 4000;
constexpr double kMegapixels = kWidth * double{kHeight} / 1e6;
constexpr int kRounds = 3;

bool run(const std::vector<std::string>& argv) {
  platform::ProcessRequest request;
  request.program = argv.at(0);
  request.args.assign(argv.begin() + 1, argv.end());
  auto result = platform::run_process(request);
  if (!result || result->end != platform::ProcessEnd::exited || result->exit_code != 0) {
    std::fprintf(stderr, "bench gpu: %s failed: %s\n", argv.at(0).c_str(),
                 result ? result->stderr_bytes.c_str() : "could not start");
    return false;
  }
  return true;
}

// The best of kRounds runs, in seconds; negative when a run failed.
double best_seconds(const std::function<bool()>& work) {
  double best = -1;
  for (int i = 0; i < kRounds; ++i) {
    const auto start = Clock::now();
    if (!work()) return -1;
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (best < 0 || seconds < best) best = seconds;
  }
  return best;
}

void report(const char* figure, double ours_seconds, double reference_seconds) {
  if (ours_seconds <= 0) {
    std::fprintf(stderr, "bench gpu: %s did not run\n", figure);
    return;
  }
  std::printf("BENCH gpu.%s %.1f MP/s\n", figure, kMegapixels / ours_seconds);
  if (reference_seconds > 0) std::printf("BENCH gpu.%s_ratio %.2f x\n", figure, reference_seconds / ours_seconds);
  std::fflush(stdout);
}

std::vector<float> test_image() {
  std::vector<float> pixels(std::size_t{kWidth} * kHeight * 4);
  for (std::uint32_t y = 0; y < kHeight; ++y) {
    for (std::uint32_t x = 0; x < kWidth; ++x) {
      float* p = &pixels[(std::size_t{y} * kWidth + x) * 4];
      p[0] = 1.2f * x / kWidth;
      p[1] = static_cast<float>(y) / kHeight;
      p[2] = 0.5f * ((x ^ y) & 255) / 255.0f;
      p[3] = 1.0f;
    }
  }
  return pixels;
}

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
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(kHeight, range / (std::uint64_t{kWidth} * 16)));
}

bool gpu_encode_banded(const render::RapidGpuContext& context, const std::vector<float>& pixels,
                       std::vector<std::uint32_t>& words) {
  const std::uint32_t rows = band_rows(context);
  for (std::uint32_t y = 0; y < kHeight; y += rows) {
    const std::uint32_t height = std::min(rows, kHeight - y);
    const std::size_t first = std::size_t{y} * kWidth;
    auto band = render::gpu_encode_srgb_rgba8(
        context, std::span(pixels).subspan(first * 4, std::size_t{height} * kWidth * 4), kWidth, height);
    if (!band) {
      std::fprintf(stderr, "bench gpu: encode: %s\n", band.error().message().c_str());
      return false;
    }
    std::copy(band->begin(), band->end(), words.begin() + static_cast<std::ptrdiff_t>(first));
  }
  return true;
}

bool gpu_lut_banded(render::RapidGpuContext& context, const std::vector<float>& pixels, const render::CubeLut& lut,
                    std::vector<float>& mapped) {
  const std::uint32_t rows = band_rows(context);
  for (std::uint32_t y = 0; y < kHeight; y += rows) {
    const std::uint32_t height = std::min(rows, kHeight - y);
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

}  // namespace

int main() {
  const fs::path dir = fs::temp_directory_path() / ("ambrisa-bench-gpu-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::vector<float> pixels = test_image();
  {
    std::ofstream raw(dir / "linear.raw", std::ios::binary);
    raw.write(reinterpret_cast<const char*>(pixels.data()), static_cast<std::streamsize>(pixels.size() * 4));
  }
  const std::string linear = (dir / "linear.v").string(), srgb = (dir / "srgb.v").string();
  const std::string lut_file = (dir / "lut.v").string(), out = (dir / "out.v").string();
  bool ready = run({"vips", "rawload", (dir / "linear.raw").string(), linear, std::to_string(kWidth),
                    std::to_string(kHeight), "4", "--format", "float", "--interpretation", "scrgb"}) &&
               run({"vips", "colourspace", linear, srgb, "srgb"}) && run({"vips", "identity", lut_file, "--bands", "4"});
  fs::remove(dir / "linear.raw");
  if (!ready) return 1;

  auto context = render::RapidGpuContext::create();
  if (!context) {
    std::fprintf(stderr, "bench gpu: %s\n", context.error().message().c_str());
    return 1;
  }
  const auto& limits = (*context)->device().limits();
  std::fprintf(stderr, "bench gpu: %s, storage-buffer range %llu bytes\n", (*context)->device().adapter_name().c_str(),
               static_cast<unsigned long long>(limits.max_storage_buffer_range));

  const double vips_colourspace = best_seconds([&] { return run({"vips", "colourspace", linear, out, "srgb"}); });
  std::vector<std::uint32_t> words(std::size_t{kWidth} * kHeight);
  const double gpu_encode = best_seconds([&] { return gpu_encode_banded(**context, pixels, words); });
  report("encode_24mp_gpu", gpu_encode, vips_colourspace);
  const double cpu_encode = best_seconds([&] { return render::encode_linear_preview(pixels, kWidth, nullptr).has_value(); });
  report("encode_24mp_cpu", cpu_encode, vips_colourspace);

  const double vips_maplut = best_seconds([&] { return run({"vips", "maplut", srgb, out, lut_file}); });
  const render::CubeLut lut = cube(33);
  std::vector<float> mapped(pixels.size());
  const double gpu_lut = best_seconds([&] { return gpu_lut_banded(**context, pixels, lut, mapped); });
  report("cube_lut_24mp_gpu", gpu_lut, vips_maplut);

  const double vips_resize =
      best_seconds([&] { return run({"vips", "resize", linear, out, "0.5", "--kernel", "lanczos3"}); });
  const double export_resize = best_seconds([&] {
    return render::resize_export_image(kWidth, kHeight, pixels, kWidth / 2, kHeight / 2).has_value();
  });
  report("export_resize_lanczos3_24mp", export_resize, vips_resize);

  const double vips_affine = best_seconds([&] { return run({"vips", "affine", linear, out, "0.5 0 0 0.5"}); });
  const render::RgbaImage image{kWidth, kHeight, pixels};
  const double preview_resize =
      best_seconds([&] { return render::resize_preview_image(image, kWidth / 2, kHeight / 2).has_value(); });
  report("preview_resize_triangle_24mp", preview_resize, vips_affine);

  fs::remove_all(dir);
  return 0;
}

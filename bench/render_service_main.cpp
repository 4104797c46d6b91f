// End-to-end milliseconds of the render service for a 24 MP JPEG and a 24 MP
// DNG with a typical document (exposure, white balance, contrast, a curve,
// HSL, a radial local adjustment) at each quality: the first render of a fresh renderer (decode
// included) and the cached re-render (the slider case). Then the source
// decode in megapixels per second, the JPEG against `vips copy` of the same
// file to a .v image, measured in the same run. The DNG also renders with
// RAW denoise in the document through a pass-through model session (its
// planes back as RGB at once): the figures are the denoise road's own cost
// (packing, baseline development, level matching, blending), without any
// model's inference time.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "ambrisa/platform/process.hpp"
#include "ambrisa/platform/sha256.hpp"
#include "ambrisa/render/rapid_renderer.hpp"
#include "ambrisa/render/render_service.hpp"

namespace {

namespace fs = std::filesystem;
namespace ops = ambrisa::editing::operations;
using namespace ambrisa;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kWidth = 6000, kHeight = 4000;
// The braces turn the height into a double, so the product is computed in floating point: 6000 *
// 4000 / 1e6 = 24.
constexpr double kMegapixels = kWidth * double{kHeight} / 1e6;

// Runs a program to its end, with the first element as the program and the rest as arguments; the
// list must not be empty. Success means a normal exit with code 0 within ten minutes.
bool run(const std::vector<std::string>& argv) {
  platform::ProcessRequest request;
  request.program = argv.at(0);
  request.args.assign(argv.begin() + 1, argv.end());
  request.deadline = Clock::now() + std::chrono::minutes(10);
  auto result = platform::run_process(request);
  // The test for a missing result comes first, because the other two read through it.
  if (!result || result->end != platform::ProcessEnd::exited || result->exit_code != 0) {
    std::fprintf(stderr, "bench render_service: %s failed: %s\n", argv.at(0).c_str(),
                 result ? result->stderr_bytes.c_str() : "could not start");
    return false;
  }
  return true;
}

// Returns the shortest of the rounds, which is least disturbed by other load: 0.9, 0.7 and 0.8 s
// give 0.7. The first failing round ends the measurement with -1, which callers must test before
// using the value as a time.
double seconds_of(const std::function<bool()>& work, int rounds) {
  double best = -1;
  for (int i = 0; i < rounds; ++i) {
    auto start = Clock::now();
    if (!work()) return -1;
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (best < 0 || seconds < best) best = seconds;
  }
  return best;
}

// A file that cannot be hashed gives an empty string instead of an error.
std::string blob_of(const fs::path& path) {
  auto digest = platform::sha256_file(path);
  return digest ? digest->sha256 : std::string();
}

// Builds the same edits for both formats; path, hash and input stage are what differ. It hashes
// the whole file, so it has to be called outside the timed work.
editing::ZevirEditDocument typical_document(const fs::path& path, editing::PixelStage stage) {
  editing::ZevirEditDocument document;
  document.version = 1;
  document.rapid_build = "bench";
  document.revision = 1;
  document.source.path.text = path.string();
  document.source.source_blob = blob_of(path);
  document.source.width = kWidth;
  document.source.height = kHeight;
  document.source.input_stage = stage;
  ops::Global global;
  global.adjustment.exposure_ev = 0.4f;
  global.adjustment.temperature_kelvin = 6200;
  global.adjustment.tint = 8;
  global.adjustment.contrast = 12;
  document.operations.push_back(global);
  ops::Curve curve;
  // The points pull 0.25 down to 0.22 and lift 0.75 to 0.8 with the ends fixed, a mild S shape
  // that adds contrast.
  curve.curve.points = {{0, 0}, {0.25f, 0.22f}, {0.75f, 0.8f}, {1, 1}};
  document.operations.push_back(curve);
  document.operations.push_back(ops::Hsl{4, 15, -5});
  // A local adjustment: a radial gradient lifting the centre.
  ops::RadialGradientLocal local;
  local.center = {0.5f, 0.5f};
  local.radius = {0.35f, 0.3f};
  local.feather = 0.4f;
  local.adjustment.exposure_ev = 0.3f;
  local.adjustment.saturation = 10;
  document.operations.push_back(local);
  return document;
}

// A session that answers at once with the model input's colours: the
// Bayer planes' red, mean green and blue, or the linear planes as they are.
class PassThroughDenoise final : public render::RawDenoiseSession {
 public:
  // Input planes lie one after another with n values each, while the output interleaves red, green
  // and blue per pixel. For a 2 by 1 Bayer input n is 2, so pixel 1 takes red from index 1, green
  // from the mean of 3 and 5 and blue from 7, and writes them to rgb 3 to 5.
  std::expected<render::RawDenoiseOutput, std::string> infer(const render::RawDenoiseInput& in,
                                                             const render::CancelToken*) override {
    const std::size_t n = std::size_t{in.width} * in.height;
    const bool bayer = in.kind == render::RawDenoiseInputKind::BayerPlanes;
    // The last field is false for Bayer input and true for linear planes.
    render::RawDenoiseOutput out{in.width, in.height, std::vector<float>(n * 3), !bayer};
    for (std::size_t p = 0; p < n; ++p) {
      out.rgb[p * 3] = in.planes[p];
      out.rgb[p * 3 + 1] = bayer ? (in.planes[n + p] + in.planes[2 * n + p]) / 2 : in.planes[n + p];
      // Bayer input has two green planes, so blue is the fourth plane there and the third in
      // linear input.
      out.rgb[p * 3 + 2] = in.planes[(bayer ? 3 : 2) * n + p];
    }
    return out;
  }
};

// Fixed values, so the denoise cases of all three sizes carry the same operation.
ops::RawDenoise raw_denoise_operation() {
  editing::ZevirRawDenoiseProfile profile;
  profile.strength = 0.8f;
  profile.profile_id = "bench-sensor-iso-800";
  profile.cfa_width = profile.cfa_height = 2;
  profile.iso_min = 100, profile.iso_max = 6400;
  profile.noise_a = {0.001f};
  profile.noise_b = {0.0001f};
  profile.model_profile = "rawnind-v1";
  return ops::RawDenoise{profile};
}

// Ties the name used in the printed figure to the requested quality and output size.
struct QualitySize {
  const char* name;
  render::ZevirPreviewQuality quality;
  std::uint32_t width, height;
};

// A negative time is the failure value of seconds_of. It goes to stderr, so stdout carries
// measured figures alone. The flush lets finished figures survive if a later case crashes.
void print_ms(const std::string& figure, double seconds) {
  if (seconds < 0) {
    std::fprintf(stderr, "bench render_service: %s did not run\n", figure.c_str());
    return;
  }
  std::printf("BENCH render_service.%s %.1f ms\n", figure.c_str(), seconds * 1000);
  std::fflush(stdout);
}

void bench_source(const char* name, const fs::path& path, editing::PixelStage stage,
                  const std::shared_ptr<render::RapidGpuContext>& gpu, bool raw_denoise = false) {
  // The smaller sizes keep the 3:2 shape of the source: 2048 * 2 / 3 is 1365 and 4096 * 2 / 3 is
  // 2731, both rounded.
  const QualitySize sizes[] = {{"interactive", render::ZevirPreviewQuality::Interactive, 2048, 1365},
                               {"refined", render::ZevirPreviewQuality::Refined, 4096, 2731},
                               {"full", render::ZevirPreviewQuality::Full, kWidth, kHeight}};
  for (const auto& size : sizes) {
    render::RestorationModels models;
    if (raw_denoise) models.raw_denoise = std::make_shared<PassThroughDenoise>();
    // A new renderer and worker for each size keep the first render honest, since a shared one
    // could still hold the decoded source from the size before. The GPU context is shared, so
    // creating the device is in none of the figures.
    auto renderer = std::make_unique<render::RapidEngineRenderer>(gpu, std::vector<fs::path>{path.parent_path()},
                                                                  nullptr, models);
    auto worker = render::start_rapid_worker(2, std::move(renderer));
    if (!worker) return;
    auto document = typical_document(path, stage);
    if (raw_denoise) document.operations.push_back(raw_denoise_operation());
    render::RapidPreviewOptions options;
    options.revision = 1;
    options.width = size.width;
    options.height = size.height;
    options.quality = size.quality;
    // Each call gets a new request id while document, revision and size stay the same, so a repeat
    // is a separate request for identical content.
    auto render_once = [&] {
      options.request_id = platform::Uuid::random_v4();
      auto result = render::submit_rapid_render(*worker, document, options, {});
      if (!result) std::fprintf(stderr, "bench render_service: %s\n", result.error().message().c_str());
      return result.has_value();
    };
    // This must run before the cached measurement and for one round only. With more rounds the
    // minimum would pick a render that no longer includes the decode.
    print_ms(std::string(name) + "_" + size.name + "_first", seconds_of(render_once, 1));
    // The render above has filled the caches, so these three rounds time the re-render alone.
    print_ms(std::string(name) + "_" + size.name + "_cached", seconds_of(render_once, 3));
  }
}

}  // namespace

int main() {
  const fs::path dir = AMBRISA_RENDER_BENCH_DIR;
  // The script is given the folder from which the photos are read below, so its failure ends the
  // program before any measurement.
  if (!run({"/usr/bin/python3", AMBRISA_RENDER_BENCH_SCRIPT, dir.string()})) return 1;
  // Stays null when no device can be created, and is passed on like that.
  std::shared_ptr<render::RapidGpuContext> gpu;
  if (auto made = render::RapidGpuContext::create()) gpu = *made;
  else std::fprintf(stderr, "bench render_service: no GPU device (%s); the CPU form runs\n", made.error().message().c_str());

  bench_source("jpeg", dir / "photo.jpg", editing::PixelStage::display_rgb, gpu);
  bench_source("dng", dir / "photo.dng", editing::PixelStage::raw_mosaic, gpu);
  // The same DNG as the case before, so the difference between the two sets of figures is the cost
  // of the denoise road.
  bench_source("dng_denoise", dir / "photo.dng", editing::PixelStage::raw_mosaic, gpu, true);

  render::RenderSource jpeg{dir / "photo.jpg", "", {}, {}, {}, {}, editing::PixelStage::display_rgb};
  render::ChosenSourceFile chosen{jpeg.path, false};
  // Calls the decoder directly, without worker or renderer, and counts the best of three.
  double ours = seconds_of([&] { return render::decode_render_source(jpeg, chosen, nullptr, nullptr).has_value(); }, 3);
  // This time includes starting the vips process and writing the copy.
  double reference = seconds_of([&] { return run({"vips", "copy", jpeg.path.string(), (dir / "copy.v").string()}); }, 3);
  // Removing a file that does not exist is no error, so this also holds when vips failed.
  fs::remove(dir / "copy.v");
  // Excludes the failure value and a division by zero. A decode of 0.1 s gives 240 MP/s, and a
  // vips time of 0.2 s then gives a ratio of 2.00; above 1 this decoder is the faster one.
  if (ours > 0) {
    std::printf("BENCH render_service.jpeg_decode %.1f MP/s\n", kMegapixels / ours);
    if (reference > 0) std::printf("BENCH render_service.jpeg_decode_ratio %.2f x\n", reference / ours);
  }
  render::RenderSource dng{dir / "photo.dng", "", {}, {}, {}, {}, editing::PixelStage::raw_mosaic};
  render::ChosenSourceFile raw_file{dng.path, false};
  double developed = seconds_of([&] { return render::decode_render_source(dng, raw_file, nullptr, nullptr).has_value(); }, 3);
  if (developed > 0) std::printf("BENCH render_service.dng_decode %.1f MP/s\n", kMegapixels / developed);
  return 0;
}

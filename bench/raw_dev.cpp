// Writes a 24 MP Bayer mosaic as a DNG (uncompressed strips and lossless-JPEG
// tiles) and develops it (Quality and Speed), at 1 and 15 threads. The
// references run in the same process: tifffile writing the mosaic (writer
// MB/s), dcmcjpeg encoding it as one lossless JPEG (tile encoding MP/s) and
// vips resampling it (a floor for development's memory traffic).
#include <tbb/global_control.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "ambrisa/platform/process.hpp"
#include "ambrisa/raw/demosaic.hpp"
#include "ambrisa/raw/develop.hpp"
#include "ambrisa/raw/dng_writer.hpp"
#include "raw_bench_support.hpp"

namespace {

using namespace ambrisa;
using Clock = std::chrono::steady_clock;
// Loads one mosaic into a RawImage and passes that same image to the DNG writer, the developer and
// the single-loop comparison, so their figures share one input. The fixture script has to run
// first, because the mosaic and the inputs of the outside tools come from it. Timed work reports
// failure as a time of zero or less, which main turns into a nonzero exit status while the
// remaining measurements still run.
constexpr std::size_t kWidth = 6000, kHeight = 4000;
constexpr double kMegapixels = kWidth * kHeight / 1e6;
// Two bytes per sample in decimal units: 6000 * 4000 * 2 / 1e6 = 48 MB, the size before any
// compression.
constexpr double kMegabytes = kWidth * kHeight * 2 / 1e6;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

void print(const std::string& figure, double value, const char* unit) {
  std::printf("BENCH raw_dev.%s %.3f %s\n", figure.c_str(), value, unit);
}

// Best of three runs of `work` with the given number of threads; 0 on failure.
double best_seconds(int threads, const std::function<bool()>& work) {
  // The limit lasts as long as this object, so it covers all three rounds and is lifted on return.
  tbb::global_control limit(tbb::global_control::max_allowed_parallelism, static_cast<std::size_t>(threads));
  double best = 1e9;
  for (int round = 0; round < 3; ++round) {
    const auto start = Clock::now();
    // A failed round discards the earlier times. Callers must test for a result of zero or less
    // before dividing by it.
    if (!work()) return 0;
    best = std::min(best, seconds_since(start));
  }
  return best;
}

// Takes over the samples, which must number kWidth * kHeight. The white level 16383 is the largest
// 14-bit value (2^14 - 1) and so agrees with bps.
raw::RawImage bayer_image(std::vector<std::uint16_t> samples) {
  raw::RawImage image;
  image.width = kWidth;
  image.height = kHeight;
  image.cpp = 1;
  image.data = raw::PixelArrayU16{std::move(samples), kWidth, kHeight, true};
  image.bps = 14;
  image.wb_coeffs = {2.0f, 1.0f, 1.5f, NAN};
  // Four equal black levels, one for each position of the 2 x 2 pattern.
  image.black_level = raw::BlackLevel{std::vector<raw::Rational>(4, raw::Rational{512, 1}), 2, 2, 1};
  image.white_level = raw::WhiteLevel{{16383}};
  image.photometric = raw::PhotometricCfa{raw::CfaConfig{*raw::parse_cfa_pattern("RGGB"), {0, 1, 2}}};
  image.camera.color_matrix[raw::Illuminant::D65] = {0.6722f, -0.0635f, -0.0963f, -0.4287f, 1.2460f,
                                                     0.2028f, -0.0908f, 0.2162f, 0.5668f};
  return image;
}

// The frame is finished before the writer is closed, and close consumes the writer. Its result
// counts too, so an error reported only at closing still fails the run.
bool write_dng(const raw::RawImage& image, const std::string& path, bool compress) {
  auto writer = raw::DngWriter::create(path, 1025);
  if (!writer) return false;
  auto frame = writer->frame(0, true);
  if (!frame.put_raw_image(image, compress, 1) || !frame.finish()) return false;
  return static_cast<bool>(std::move(*writer).close());
}

// Each development loop in its AVX2 build against its portable build (the
// reference), one thread, on the mosaic or arrays of its size.
bool bench_vector_builds(const raw::RawImage& image) {
  // A missing AVX2 unit is not a failure: returning true leaves the exit status of main alone.
  if (raw::cpu_pixel_build() != raw::PixelBuild::Avx2) {
    std::fprintf(stderr, "bench raw_dev: this processor has no AVX2; the vector builds are not measured\n");
    return true;
  }
  // This refers into the image, which must outlive the loops below. bayer_image stores the 16-bit
  // alternative, and std::get would throw on another one.
  const auto& u16 = std::get<raw::PixelArrayU16>(image.data).data;
  std::vector<float> floats = raw::samples_to_f32(u16);
  // Scales by the white level, so 16383 becomes 1.0. The black level is not subtracted here.
  for (float& v : floats) v /= 16383.0f;
  const raw::PixelArrayF32 mosaic{floats, kWidth, kHeight, true};
  const raw::CFA rggb = *raw::parse_cfa_pattern("RGGB");
  const raw::CFA cygm = *raw::parse_cfa_pattern("CYGM");
  const raw::Rect whole{0, 0, kWidth, kHeight};
  // Calibrated in place, as development does, so the figure is the loop's
  // and not the allocation of an output array.
  raw::RgbArray rgb = raw::mosaic_to_rgb(mosaic, rggb, whole);
  // The same nine numbers as the D65 matrix in bayer_image. The empty fourth row is zero, as RGGB
  // has only three colours.
  const raw::Matrix43 xyz2cam{{{0.6722f, -0.0635f, -0.0963f}, {-0.4287f, 1.2460f, 0.2028f}, {-0.0908f, 0.2162f, 0.5668f}, {}}};
  const std::array<float, 4> wb{2.0f, 1.0f, 1.5f, 1.0f};
  const std::vector<std::uint8_t> planes{3, 5, 1, 4};
  // The levels loop overwrites this array and calibrate overwrites rgb. Neither is reset between
  // rounds, so each run starts from what the previous one left.
  std::vector<float> levels = floats;
  struct Loop {
    const char* name;
    std::function<bool(raw::PixelBuild)> run;
  };
  const std::vector<Loop> loops{
      {"convert", [&](raw::PixelBuild b) { return raw::samples_to_f32(u16, b).size() == u16.size(); }},
      {"levels", [&](raw::PixelBuild b) {
         raw::normalize_levels_cfa(levels, kWidth, kHeight, {0.01f, 0.01f, 0.01f, 0.01f}, {2.0f, 2.0f, 2.0f, 2.0f}, b);
         return true;
       }},
      {"calibrate", [&](raw::PixelBuild b) {
         raw::calibrate_rgb_in_place(rgb, wb, xyz2cam, b);
         return true;
       }},
      {"ppg", [&](raw::PixelBuild b) { return raw::demosaic_ppg(mosaic, rggb, whole, b).has_value(); }},
      {"bilinear_4ch", [&](raw::PixelBuild b) { return raw::demosaic_bilinear_4ch(mosaic, cygm, planes, whole, b).has_value(); }},
  };
  // The two builds take turns, so a burst of load on the machine falls on both.
  tbb::global_control one_thread(tbb::global_control::max_allowed_parallelism, 1);
  // Failure gives -1, which std::min then keeps over any real time, so one bad round is still
  // visible once all four are done.
  const auto timed = [](const std::function<bool()>& work) {
    const auto start = Clock::now();
    return work() ? seconds_since(start) : -1.0;
  };
  for (const Loop& loop : loops) {
    double avx2 = 1e9, portable = 1e9;
    for (int round = 0; round < 4; ++round) {
      avx2 = std::min(avx2, timed([&] { return loop.run(raw::PixelBuild::Avx2); }));
      portable = std::min(portable, timed([&] { return loop.run(raw::PixelBuild::Portable); }));
    }
    if (avx2 <= 0 || portable <= 0) return false;
    print(std::string(loop.name) + "_avx2_1t", kMegapixels / avx2, "MP/s");
    // Above 1 the AVX2 build is faster: 0.048 s portable against 0.012 s gives 4.
    print(std::string(loop.name) + "_avx2_1t_ratio", portable / avx2, "x");
    print(std::string(loop.name) + "_portable_1t", kMegapixels / portable, "MP/s");
  }
  return true;
}

}  // namespace

int main() {
  const std::string dir = AMBRISA_RAW_DEV_DIR;
  auto fixtures = bench::run_raw_fixture_script(AMBRISA_RAW_DEV_SCRIPT, dir, "raw_dev");
  if (!fixtures) return 1;
  std::map<std::string, double> reference = std::move(*fixtures);
  std::ifstream in(dir + "/mosaic.raw", std::ios::binary);
  std::vector<char> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  std::vector<std::uint16_t> samples(kWidth * kHeight);
  // Guards the copy below, which needs exactly 48,000,000 bytes. A file that could not be opened
  // reads as empty and ends here too.
  if (bytes.size() != samples.size() * 2) {
    std::fprintf(stderr, "bench raw_dev: the mosaic has the wrong size\n");
    return 1;
  }
  // The bytes are copied unchanged, so the file must hold samples in the byte order of this
  // machine.
  std::memcpy(samples.data(), bytes.data(), bytes.size());
  const raw::RawImage image = bayer_image(std::move(samples));

  const double dcmcjpeg = bench::best_process_seconds("dcmcjpeg", {"+el", "+sv", "1", dir + "/mosaic.dcm", dir + "/mosaic-ljpeg.dcm"}, "raw_dev");
  const double vips = bench::best_process_seconds("vips", {"resize", dir + "/mosaic.pgm", dir + "/mosaic-half.v", "0.5"}, "raw_dev");
  // The conditional applies to the whole conjunction. A missing reference makes the exit status 1,
  // but the benchmark goes on and only leaves out the figures that need it.
  int status = dcmcjpeg > 0 && vips > 0 && reference.count("tifffile_write") ? 0 : 1;

  const std::string target = dir + "/bench.dng";
  for (int threads : {1, 15}) {
    const std::string t = "_" + std::to_string(threads) + "t";
    const double strips = best_seconds(threads, [&] { return write_dng(image, target, false); });
    const double tiles = best_seconds(threads, [&] { return write_dng(image, target, true); });
    raw::DevelopParams quality = raw::default_develop_params();
    // Copied from the quality settings, so the two developments differ in the demosaic mode alone.
    raw::DevelopParams speed = quality;
    speed.demosaic_mode = raw::DemosaicMode::Speed;
    const double develop_quality = best_seconds(threads, [&] { return raw::develop_raw(quality, image).has_value(); });
    const double develop_speed = best_seconds(threads, [&] { return raw::develop_raw(speed, image).has_value(); });
    // One failed measurement drops all figures of this thread count, and the next count is still
    // tried.
    if (strips <= 0 || tiles <= 0 || develop_quality <= 0 || develop_speed <= 0) {
      std::fprintf(stderr, "bench raw_dev: a run failed at %d threads\n", threads);
      status = 1;
      continue;
    }
    print("dng_write_strips" + t, kMegabytes / strips, "MB/s");
    // Both times cover the same mosaic, so reference time over own time equals the ratio of
    // speeds: 0.10 s against 0.05 s gives 2. The count test matters because operator[] would
    // insert a zero for a missing name.
    if (reference.count("tifffile_write")) print("dng_write_strips" + t + "_ratio", reference["tifffile_write"] / strips, "x");
    print("ljpeg_tiles" + t, kMegapixels / tiles, "MP/s");
    if (dcmcjpeg > 0) print("ljpeg_tiles" + t + "_ratio", dcmcjpeg / tiles, "x");
    print("develop_quality" + t, kMegapixels / develop_quality, "MP/s");
    if (vips > 0) print("develop_quality" + t + "_ratio", vips / develop_quality, "x");
    print("develop_speed" + t, kMegapixels / develop_speed, "MP/s");
    if (vips > 0) print("develop_speed" + t + "_ratio", vips / develop_speed, "x");
  }
  if (!bench_vector_builds(image)) {
    std::fprintf(stderr, "bench raw_dev: a vector build run failed\n");
    status = 1;
  }
  if (reference.count("tifffile_write")) print("reference_tifffile_write", kMegabytes / reference["tifffile_write"], "MB/s");
  if (dcmcjpeg > 0) print("reference_dcmcjpeg", kMegapixels / dcmcjpeg, "MP/s");
  if (vips > 0) print("reference_vips_resize", kMegapixels / vips, "MP/s");
  std::error_code ec;
  // With an error code the removal does not throw, and a failure to remove the file leaves the
  // status unchanged.
  std::filesystem::remove(target, ec);
  return status;
}

// Decodes 24 MP DNG mosaics (uncompressed strips, lossless-JPEG tiles and
// floating-point deflate tiles) at 1 and 15 threads and prints megapixels per
// second, with the reference decoders timed on the same data in the same run:
// tifffile (uncompressed), dcmdjpeg (the same mosaic as one lossless JPEG) and
// zlib with numpy (deflate).
#include <tbb/global_control.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "ambrisa/platform/process.hpp"
#include "ambrisa/raw/decoder.hpp"
#include "raw_bench_support.hpp"

namespace {

using namespace ambrisa;
constexpr double kMegapixels = 6000.0 * 4000.0 / 1e6;

std::vector<std::uint8_t> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}


void print(const std::string& figure, double value, const char* unit) {
  std::printf("BENCH raw.%s %.3f %s\n", figure.c_str(), value, unit);
}

}  // namespace

int main() {
  const std::string dir = AMBRISA_RAW_BENCH_DIR;
  auto fixtures = bench::run_raw_fixture_script(AMBRISA_RAW_BENCH_SCRIPT, dir, "raw");
  if (!fixtures) return 1;
  std::map<std::string, double> reference = std::move(*fixtures);
  // dcmdjpeg on the whole mosaic as one lossless JPEG, best of three.
  const double dcmdjpeg = bench::best_process_seconds(
      "dcmdjpeg", {dir + "/bench-ljpeg.dcm", dir + "/bench-ljpeg-decoded.dcm"}, "raw");
  if (dcmdjpeg <= 0) return 1;
  reference["ljpeg"] = dcmdjpeg;

  int status = 0;
  for (const char* kind : {"uncompressed", "ljpeg", "deflate"}) {
    const raw::RawSource source(read_file(dir + "/bench-" + kind + ".dng"));
    for (int threads : {1, 15}) {
      const double seconds = bench::best_decode_seconds([](const raw::RawSource& s) { return raw::decode_raw_file(s); }, source, threads, "raw");
      if (seconds <= 0) {
        status = 1;
        continue;
      }
      const std::string figure = std::string("dng_") + kind + "_" + std::to_string(threads) + "t";
      print(figure, kMegapixels / seconds, "MP/s");
      if (reference.count(kind)) print(figure + "_ratio", reference[kind] / seconds, "x");
    }
    if (reference.count(kind)) print(std::string("reference_") + kind, kMegapixels / reference[kind], "MP/s");
  }
  return status;
}

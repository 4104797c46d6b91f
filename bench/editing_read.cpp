// Reads edit documents of about 1 KB, 64 KB and 4 MB from text with the
// edit document reader (every kind's rules, straight into the records) and
// parses the same bytes with nlohmann's DOM parser (a tree, no rules). The
// documents mix global, local, range, curve and draw-layer operations; the
// large ones are mostly brush strokes. Prints the median of several runs,
// in MB/s, and our time over nlohmann's; then writes the same documents
// (editing_write.cpp).

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ambrisa/editing/read.hpp"
#include "editing_timing.hpp"

namespace {

using namespace ambrisa;
using bench::median_seconds;

// Builds edit documents as JSON text at three sizes and times the edit document reader against
// nlohmann's parser on the same bytes. document strings together the results of operation until
// the text is near its target, and measure times both readers, prints the figures and passes the
// same text on to measure_writing. The text has to keep the reader's rules, because a rejected
// document ends the process with status 1.
const char* const mask =
    R"({"maskBlob":"4f6c0a0d9c1e4b8f8a3e2d1c0b9a8f7e6d5c4b3a291817161514131211100f0e","sourceBlob":"9a8b7c6d5e4f3a2b1c0d9e8f7a6b5c4d3e2f1a0b9c8d7e6f5a4b3c2d1e0f9a8b","maskPath":null,"width":4032,"height":3024,"inputStage":"linear_rgb","transform":{"a":1,"b":0,"c":0,"d":0,"e":1,"f":0},"feather":0.25,"contrast":1,"opacity":1,"edge":0,"edgeOffset":0})";

// The result depends on i alone, so every run builds the same text. i % 5 picks the kind and n
// varies one number in four of the five: i = 123 gives 123 % 5 = 3, a curve, and n = "26.3".
std::string operation(std::size_t i) {
  const std::string n = std::to_string(i % 97) + "." + std::to_string(i % 10);
  switch (i % 5) {
    case 0:
      return R"({"kind":"global","adjustment":{"exposureEv":)" + n +
             R"(,"contrast":12,"highlights":-30,"shadows":25,"whites":5,"blacks":-5,"temperatureKelvin":5200,"tint":3,"saturation":4,"vibrance":10,"clarity":8}})";
    case 1:
      return R"({"kind":"local","mask":)" + std::string(mask) + R"(,"adjustment":{"exposureEv":)" + n +
             R"(},"invert":false,"combine":"add","blendMode":"soft_light","hsl":[10,-5,0]})";
    case 2:
      return R"({"kind":"rangeLocal","label":"Sky","luminanceRange":[0.6,1],"feather":0.2,"amount":1,"adjustment":{"dehaze":)" +
             n +
             R"(},"spatialGeometry":{"kind":"composite","components":[{"geometry":{"kind":"linear","start":[0,0],"end":[0,0.5]},"combine":"replace"},{"geometry":{"kind":"radial","center":[0.5,0.3],"radius":[0.2,0.1],"feather":0.5,"invert":false},"combine":"add"}]}})";
    case 3:
      return R"({"kind":"curve","curve":{"channel":"rgb","points":[[0,0],[0.25,0.22],[0.5,)" + n.substr(0, 1) +
             R"(],[0.75,0.8],[1,1]],"additionalCurves":[{"channel":"red","points":[[0,0],[1,1]]}]}})";
    default: {
      // A draw layer carries 4 strokes of 32 points, 128 in all, which makes it far longer than
      // the other kinds and gives it most of the bytes in a large document.
      std::string strokes;
      for (int s = 0; s < 4; ++s) {
        if (s > 0) strokes += ",";
        strokes += R"({"points":[)";
        for (int p = 0; p < 32; ++p) {
          if (p > 0) strokes += ",";
          // The numbers pasted after "0." always have three digits, so they read as 0.100 to 0.320
          // and 0.300 to 0.455.
          strokes += "[0." + std::to_string(100 + p * 7 + s) + ",0." + std::to_string(300 + p * 5) + "]";
        }
        strokes += R"(],"pressures":[],"tilts":[],"color":[1,0.5,0.25,1],"size":0.01,"opacity":0.8,"eraser":false})";
      }
      return R"({"kind":"drawLayer","params":{"layerBlob":"4f6c0a0d9c1e4b8f8a3e2d1c0b9a8f7e6d5c4b3a291817161514131211100f0e","layerPath":null,"opacity":1,"blendMode":"normal","offset":[0,0],"scale":1,"strokes":[)" +
             strokes + "]}}";
    }
  }
}

std::string document(std::size_t target_bytes) {
  std::string ops;
  // The 400 bytes leave room for the fields around the list: for a target of 1,024 the operations
  // stop once they hold 624 bytes. The last one may overshoot the target, and i == 0 makes sure
  // there is at least one.
  for (std::size_t i = 0; ops.size() + 400 < target_bytes || i == 0; ++i) {
    if (i > 0) ops += ",";
    ops += operation(i);
  }
  return R"({"version":1,"documentId":"67e55044-10b1-426f-9247-bb680e5fe0c8","assetId":"67e55044-10b1-426f-9247-bb680e5fe0c9","source":{"path":"/photos/a.jpg","sourceBlob":"b","proxyPath":null,"proxyBlob":null,"width":4032,"height":3024,"resourceDimensions":null,"inputStage":"display_rgb"},"rapidBuild":"rapid-phase1-ui","revision":7,"operations":[)" +
         ops + R"(],"savedAtUnixSeconds":1700000000})";
}

void measure(const char* label, std::size_t target, int repeats) {
  const std::string text = document(target);
  std::size_t operations = 0;
  const double ours = median_seconds(
      [&] {
        auto read = editing::read_edit_document(text);
        if (!read) {
          std::fprintf(stderr, "bench editing: %s\n", read.error().text().c_str());
          std::exit(1);
        }
        // Carried out of the timed call for the line printed below.
        operations = read->operations.size();
      },
      9, repeats);
  const double dom = median_seconds([&] { auto value = nlohmann::json::parse(text); (void)value.size(); }, 9, repeats);
  // A megabyte here is 1,000,000 bytes, though the targets are powers of two. The real length of
  // the text is used, not the target.
  const double mb = static_cast<double>(text.size()) / 1e6;
  std::printf("bench editing: %s document, %zu bytes, %zu operations\n", label, text.size(), operations);
  std::printf("BENCH editing.read_%s %.1f MB/s\n", label, mb / ours);
  std::printf("BENCH editing.nlohmann_parse_%s %.1f MB/s\n", label, mb / dom);
  // Time over time, so a value below 1 means our reader is faster, while in the MB/s lines higher
  // is better.
  std::printf("BENCH editing.read_%s_ratio %.3f x\n", label, ours / dom);
  bench::measure_writing(label, text, repeats);
}

}  // namespace

int main() {
  // The repeats fall as the size grows, so each timed round handles roughly 2 to 4 MB. One read of
  // the 1 KB document alone would be too short to time well.
  measure("1kb", 1 << 10, 2000);
  measure("64kb", 64 << 10, 40);
  measure("4mb", 4 << 20, 1);
  return 0;
}

// The whole road of a file: dispatch, the decoder's constructor, metadata and
// the raw image, with the compiled-in cameras and with one camera of every
// make decoder (the "FUZZ" models of the seed files).
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "ambrisa/raw/decoder.hpp"

namespace {

// In TOML a [[cameras.modes]] table belongs to the latest [[cameras]] entry, so all four modes
// attach to the Panasonic camera; an entry inserted just before them would take them over.
constexpr std::string_view kFuzzCameras = R"(
[[cameras]]
make = "SEIKO EPSON CORP."
model = "FUZZ"
color_pattern = "RGGB"
whitepoint = 4095
[[cameras]]
make = "Mamiya-OP Co.,Ltd."
model = "FUZZ"
color_pattern = "RGGB"
whitepoint = 4095
[[cameras]]
make = "KODAK"
model = "FUZZ"
color_pattern = "GRBG"
whitepoint = 4095
[[cameras]]
make = "EASTMAN KODAK COMPANY"
model = "FUZZ"
color_pattern = "GRBG"
whitepoint = 4095
[[cameras]]
make = "EASTMAN KODAK COMPANY"
model = "FUZZ-DC50"
clean_model = "DC50"
color_pattern = "GRBG"
whitepoint = 16383
raw_width = 16
raw_height = 12
[[cameras]]
make = "Leaf"
model = "FUZZ"
color_pattern = "RGGB"
whitepoint = 65535
[[cameras]]
make = "Apple"
model = "QuickTake 100"
color_pattern = "RGGB"
whitepoint = 1023
[[cameras]]
make = "Apple"
model = "QuickTake 150"
color_pattern = "RGGB"
whitepoint = 16383
[[cameras]]
make = "Kodak"
model = "FUZZ"
color_pattern = "GRBG"
whitepoint = 4095
[[cameras]]
make = "MINOLTA"
model = "FUZZ"
color_pattern = "RGGB"
whitepoint = 4095
[[cameras]]
make = "OLYMPUS CORPORATION"
model = "FUZZ"
color_pattern = "RGGB"
whitepoint = 4095
hints = ["interlaced"]
[[cameras]]
make = "Panasonic"
model = "FUZZ"
color_pattern = "BGGR"
whitepoint = 4095
[[cameras.modes]]
mode = "1:1"
[[cameras.modes]]
mode = "4:3"
[[cameras.modes]]
mode = "3:2"
[[cameras.modes]]
mode = "16:9"
)";

// Metadata and pixels are decoded independently: a metadata error does not stop the image decode,
// and both results are dropped. The empty params select image index 0, and false turns off the
// dummy mode.
void decode_with(const ambrisa::raw::CameraDatabase& db, const ambrisa::raw::RawSource& source) {
  auto decoder = ambrisa::raw::select_raw_decoder(db, source);
  if (!decoder) return;
  (void)(*decoder)->decode_metadata(source, {});
  (void)(*decoder)->decode_raw_image(source, {}, false);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace ambrisa::raw;
  // Static, so the text is parsed on the first call only and the database serves later inputs. The
  // result is dereferenced without a check, so kFuzzCameras must stay text that the parser
  // accepts.
  static const CameraDatabase fuzz_cameras = *parse_camera_database(kFuzzCameras);
  // Copies the input into a vector owned by this call; both passes below read the same source.
  const RawSource source{std::vector<std::uint8_t>(data, data + size)};
  decode_with(camera_database(), source);
  decode_with(fuzz_cameras, source);
  return 0;
}

// Apple QuickTake files: a fixed header after the "qktk" or "qktn"
// signature, then the QuickTake 100 coder's or Kodak's RADC data.
#include <cmath>
#include <limits>

#include "../decompress/quicktake.hpp"
#include "../decompress/radc.hpp"
#include "decoders.hpp"

namespace ambrisa::raw {

namespace {

constexpr float kNan = std::numeric_limits<float>::quiet_NaN();
// TIFF orientation codes less one.
constexpr std::uint8_t kNormal = 0, kRotate90 = 5, kRotate270 = 7;

RawDecodeError behind_eof(std::size_t offset, std::size_t length) {
  return RawDecodeError::failed("I/O Error without context: subview(): Offset " + std::to_string(offset) + "+" +
                                std::to_string(length) + " is behind EOF");
}

// Reads two bytes, high byte first: 0x02 0x80 gives 640. There is no bounds check, so callers must
// know that at + 1 lies inside the span.
std::size_t be16(std::span<const std::uint8_t> bytes, std::size_t at) {
  return static_cast<std::size_t>(bytes[at]) << 8 | bytes[at + 1];
}

// Holds only the camera record and the choice of coder; the header is read again from the source
// on each raw decode.
class QtkDecoder final : public RawDecoder {
 public:
  QtkDecoder(Camera camera, bool quicktake_100) : camera_(std::move(camera)), quicktake_100_(quicktake_100) {}

  RawFormatKind format_kind() const override { return RawFormatKind::Qtk; }

  RawResult<RawMetadata> decode_metadata(const RawSource&, const RawDecodeParams&) const override {
    RawMetadata meta;
    meta.make = camera_.clean_make;
    meta.model = camera_.clean_model;
    return meta;
  }

  RawResult<RawImage> decode_raw_image(const RawSource& source, const RawDecodeParams&, bool dummy) const override {
    const auto bytes = source.bytes();
    // One check covers all three header reads below, the last of which ends at byte 553.
    if (bytes.size() < 560) return std::unexpected(behind_eof(544, 16));
    std::size_t height = be16(bytes, 544), width = be16(bytes, 546);
    const std::size_t hint = be16(bytes, 552);
    // A hint of 30 puts the pixel data two bytes later. The orientation value moves with it and
    // stays six bytes before the data: 732 and 738, or 730 and 736.
    const std::size_t data_offset = hint == 30 ? 738 : 736;
    std::uint8_t orientation = kNormal;
    // A portrait header is decoded as landscape, with the turn kept in the orientation: 480 by 640
    // is passed on as 640 by 480. Landscape and square sizes stay kNormal.
    if (width < height) {
      std::swap(width, height);
      const std::size_t value_at = hint == 30 ? 732 : 730;
      // data_offset equals value_at + 6, so this also covers the byte read at value_at + 1.
      if (bytes.size() < data_offset) return std::unexpected(behind_eof(value_at, 6));
      // The high byte of the little-endian value; its two low bits.
      orientation = (bytes[value_at + 1] & 3) == 3 ? kRotate270 : kRotate90;
    }
    auto data = subview_until_eof_padded(bytes, data_offset);
    if (!data) return std::unexpected(data.error());
    auto samples = quicktake_100_ ? decode_quicktake_100(*data, width, height, dummy)
                                  : decode_radc(*data, width, height, 3, dummy);
    if (!samples) return std::unexpected(samples.error());
    auto image = new_cfa_raw_image(camera_, std::move(*samples), {kNan, kNan, kNan, kNan}, std::nullopt, dummy);
    if (!image) return std::unexpected(image.error());
    // Set after the image is built, since the builder is not given the orientation.
    image->orientation = orientation;
    return image;
  }

 private:
  Camera camera_;
  bool quicktake_100_;
};

}  // namespace

// Picks the model from the signature, looks up its camera record and passes a failed lookup on as
// the error. Both models under "qktn" use the RADC coder; only "qktk" selects the QuickTake 100
// one.
DecoderResult new_qtk_decoder(const RawSource& source, const CameraDatabase& db) {
  const auto bytes = source.bytes();
  if (bytes.size() < 4) return std::unexpected(behind_eof(0, 4));
  const std::string signature(bytes.begin(), bytes.begin() + 4);
  std::string model;
  if (signature == "qktk") {
    model = "QuickTake 100";
  } else if (signature == "qktn") {
    // The four-byte check above does not reach byte 5, which tells the two "qktn" models apart.
    if (bytes.size() < 6) return std::unexpected(behind_eof(0, 6));
    model = bytes[5] == 0 ? "QuickTake 150" : "QuickTake 200";
  } else {
    std::string list = "[";
    // Lists the bytes as decimal numbers, so unprintable ones stay readable: a little-endian TIFF
    // start gives [73, 73, 42, 0].
    for (std::size_t i = 0; i < 4; ++i) list += (i ? ", " : "") + std::to_string(bytes[i]);
    return std::unexpected(RawDecodeError::failed("Unable to use QTK decoder on file with signature: '" + list + "]'"));
  }
  auto camera = lookup_camera(db, "Apple", model, "");
  if (!camera) return std::unexpected(camera.error());
  return std::make_unique<QtkDecoder>(std::move(*camera), signature == "qktk");
}

}  // namespace ambrisa::raw

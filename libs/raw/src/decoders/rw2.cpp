// Panasonic and Leica RW2: the raw directory's PanaOffsets data in one of the
// Panasonic packet layouts, or plain 12-bit data behind StripOffsets.
#include <limits>

#include "../decompress/panasonic.hpp"
#include "../decompress/panasonic_v8.hpp"
#include "ambrisa/raw/packed.hpp"
#include "decoders.hpp"
#include "ifd_image.hpp"
#include "previews.hpp"

namespace ambrisa::raw {

namespace {

constexpr std::uint16_t kPanaWidth = 2;
constexpr std::uint16_t kPanaLength = 3;
constexpr std::uint16_t kPanaBitsPerSample = 10;
constexpr std::uint16_t kPanaCompression = 45;
constexpr std::uint16_t kPanaJpgFromRaw = 46;
constexpr std::uint16_t kPanaOffsets = 280;

// The raw directory: the first holding PanaOffsets, else StripOffsets.
const Ifd* raw_ifd(const TiffFile& tiff) {
  const Ifd* raw = tiff_find_first_ifd_with_tag(tiff, kPanaOffsets);
  return raw ? raw : tiff_find_first_ifd_with_tag(tiff, 273);
}

// The mode text of an RW2 image from its aspect ratio.
RawResult<std::string> rw2_mode(const TiffFile& tiff) {
  const Ifd* raw = raw_ifd(tiff);
  if (!raw) return std::unexpected(RawDecodeError::failed("Failed to find a IFD with StripOffsets tag"));
  const Entry* w = raw->get(kPanaWidth);
  if (!w) return std::unexpected(missing_tag_error(TiffCommonTag::PanaWidth));
  const Entry* h = raw->get(kPanaLength);
  if (!h) return std::unexpected(missing_tag_error(TiffCommonTag::PanaLength));
  const std::uint64_t width = w->value.force_usize(0), height = h->value.force_usize(0);
  if (height == 0) return std::unexpected(RawDecodeError::failed("The RW2 image has a height of 0."));
  const std::uint64_t r = width * 100 / height;
  return std::string(r < 125 ? "1:1" : r < 145 ? "4:3" : r < 165 ? "3:2" : "16:9");
}

// `data` runs from the raw data offset to the end of the file; version 8
// finds its strips in the whole file through the root directory's CF2 tags.
RawResult<PixelArrayU16> decode_rw2_codec(std::span<const std::uint8_t> file, std::span<const std::uint8_t> data,
                                          std::size_t width, std::size_t height, std::uint32_t version, unsigned bps,
                                          const Ifd& root, const Camera& camera, bool dummy) {
  switch (version) {
    case 3:
    case 4: {
      // The bit window reads whole words up to the data's last byte.
      std::vector<std::uint8_t> padded(data.begin(), data.end());
      padded.resize(padded.size() + 16, 0);
      return decode_panasonic_v4(padded, width, height, false, dummy);
    }
    case 5: return decode_panasonic_v5(data, width, height, bps, dummy);
    case 6: return decode_panasonic_v6(data, width, height, bps, dummy);
    case 7: return decode_panasonic_v7(data, width, height, bps, dummy);
    case 8: return decode_panasonic_v8(file, width, height, root, dummy);
    default:
      return std::unexpected(RawDecodeError::unsupported("not yet implemented: Format " + std::to_string(version) +
                                                         " is not implemented", camera.make, camera.model, camera.mode));
  }
}

class Rw2Decoder final : public RawDecoder {
 public:
  Rw2Decoder(Camera camera, TiffFile tiff) : camera_(std::move(camera)), tiff_(std::move(tiff)) {}
  RawFormatKind format_kind() const override { return RawFormatKind::Rw2; }
  RawResult<RawMetadata> decode_metadata(const RawSource& source, const RawDecodeParams&) const override {
    return camera_metadata(tiff_.ifds.front(), camera_, source);
  }
  // The full-size JPEG rendition in tag 46 of the first root directory that
  // holds it.
  RawResult<std::optional<RasterImage>> full_image(const RawSource&, const RawDecodeParams& params) const override {
    if (params.image_index != 0) return std::nullopt;
    for (const Ifd& ifd : tiff_.ifds) {
      const Entry* jpeg = ifd.get(kPanaJpgFromRaw);
      if (!jpeg) continue;
      auto bytes = jpeg->value.get_data();
      if (!bytes) return std::nullopt;  // a numeric entry holds no stream
      auto image = decode_jpeg_image(*bytes, "Unable to load jpeg preview: ");
      if (!image) return std::unexpected(image.error());
      return std::move(*image);
    }
    return std::nullopt;
  }
  RawResult<RawImage> decode_raw_image(const RawSource& source, const RawDecodeParams&, bool dummy) const override {
    const Ifd* raw = raw_ifd(tiff_);
    if (!raw) return std::unexpected(RawDecodeError::failed("Failed to find a IFD with StripOffsets tag"));
    const Entry* bits = raw->get(kPanaBitsPerSample);
    if (!bits) return std::unexpected(missing_tag_error("PanasonicTag", "BitsPerSample"));
    const Entry* w = raw->get(kPanaWidth);
    if (!w) return std::unexpected(missing_tag_error(TiffCommonTag::PanaWidth));
    const Entry* h = raw->get(kPanaLength);
    if (!h) return std::unexpected(missing_tag_error(TiffCommonTag::PanaLength));
    const std::uint64_t width = w->value.force_usize(0), height = h->value.force_usize(0);
    if (auto ok = check_image_size(width, height); !ok) return std::unexpected(ok.error());
    const unsigned bps = bits->value.force_u16(0);
    const Entry* compression = raw->get(kPanaCompression);
    const std::uint32_t version = compression ? compression->value.force_u32(0) : 0;
    const bool pana_offsets = raw->has(kPanaOffsets);
    const Entry* offset = raw->get(pana_offsets ? kPanaOffsets : 273);
    auto data = subview_until_eof(source.bytes(), offset->value.force_usize(0));
    if (!data) return std::unexpected(data.error());
    const std::size_t wd = static_cast<std::size_t>(width), ht = static_cast<std::size_t>(height);
    RawResult<PixelArrayU16> samples;
    // Through StripOffsets the data length tells the layout: compressed below
    // 1.5 bytes a pixel, 12-bit with control bytes up to 2, else 16-bit words.
    const std::uint64_t padded = data->size() + 16, pixels = width * height;
    if (pana_offsets || padded * 2 < pixels * 3) {
      samples = decode_rw2_codec(source.bytes(), *data, wd, ht, version, bps, tiff_.ifds.front(), camera_, dummy);
    } else if (padded < pixels * 2) {
      samples = decode_control_rows(*data, wd, ht, true, "RW2", dummy);
    } else {
      if (!dummy) {
        if (auto ok = need_bytes(*data, pixels * 2, "RW2"); !ok) return std::unexpected(ok.error());
      }
      samples = decode_12le_msb_in16(*data, wd, ht, dummy);
    }
    if (!samples) return std::unexpected(samples.error());
    const float nan = std::numeric_limits<float>::quiet_NaN();
    return new_cfa_raw_image(camera_, std::move(*samples), {nan, nan, nan, nan}, std::nullopt, dummy);
  }

 private:
  Camera camera_;
  TiffFile tiff_;
};

}  // namespace

DecoderResult new_rw2_decoder(const RawSource&, TiffFile tiff, const CameraDatabase& db) {
  auto mode = rw2_mode(tiff);
  if (!mode) return std::unexpected(mode.error());
  auto camera = camera_from_ifd(db, tiff.ifds.front(), *mode);
  if (!camera) return std::unexpected(camera.error());
  return std::make_unique<Rw2Decoder>(std::move(*camera), std::move(tiff));
}

}  // namespace ambrisa::raw

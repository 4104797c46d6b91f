// Minolta MRW: a block header (PRD geometry, WBG white balance, TTW TIFF)
// before the sensor data.
#include "../bits/endian.hpp"
#include "decoders.hpp"

namespace ambrisa::raw {

namespace {

class MrwDecoder final : public RawDecoder {
 public:
  MrwDecoder(Camera camera, Ifd ifd) : camera_(std::move(camera)), ifd_(std::move(ifd)) {}
  RawResult<RawImage> decode_raw_image(const RawSource&, const RawDecodeParams&, bool) const override {
    return std::unexpected(unsupported_camera_error("MRW raw data is not supported", camera_));
  }
  RawResult<RawMetadata> decode_metadata(const RawSource& source, const RawDecodeParams&) const override {
    auto exif = read_exif(ifd_, source.bytes());
    if (!exif) return std::unexpected(tiff_error_to_decoder_error(exif.error()));
    return RawMetadata{std::move(*exif), camera_.clean_make, camera_.clean_model};
  }
  RawFormatKind format_kind() const override { return RawFormatKind::Mrw; }

  // Geometry from the header, kept for the raw operation.
  std::uint32_t data_start = 0;
  std::uint16_t width = 0, height = 0;
  std::array<std::uint16_t, 4> wb{};
  bool packed = false;

 private:
  Camera camera_;
  Ifd ifd_;
};

}  // namespace

DecoderResult new_mrw_decoder(const RawSource& source, const CameraDatabase& db) {
  const auto data = source.bytes();
  if (data.size() < 8) return std::unexpected(tiff_error_to_decoder_error(tiff_eof()));
  const std::uint32_t data_start = load_u32(data.data() + 4, Endian::Big) + 8u;
  std::uint16_t width = 0, height = 0;
  std::array<std::uint16_t, 4> wb{};
  bool packed = false;
  std::size_t tiff_pos = 0;
  // Blocks follow each other from byte 8 while the next one still leaves
  // room for a block header before the raw data.
  std::uint64_t pos = 8;
  while (data_start > 28 && pos + 20 < data_start && pos + 8 <= data.size()) {
    const std::uint32_t tag = load_u32(data.data() + pos, Endian::Big);
    const std::uint32_t len = load_u32(data.data() + pos + 4, Endian::Big);
    if (pos + 8 + len > data.size()) return std::unexpected(RawDecodeError::failed("MRW: a header block runs past the end of the file."));
    const std::uint8_t* b = data.data() + pos;
    switch (tag) {
      case 0x00505244:  // PRD
        if (len >= 17) {
          height = load_u16(b + 16, Endian::Big);
          width = load_u16(b + 18, Endian::Big);
          packed = b[24] == 12;
        }
        break;
      case 0x00574247:  // WBG
        if (len >= 12)
          for (int i = 0; i < 4; ++i) wb[static_cast<std::size_t>(i)] = load_u16(b + 12 + 2 * i, Endian::Big);
        break;
      case 0x00545457: tiff_pos = static_cast<std::size_t>(pos + 8); break;  // TTW
      default: break;
    }
    pos += 8 + std::uint64_t{len};
  }
  if (tiff_pos >= data.size()) {
    return std::unexpected(RawDecodeError::failed("I/O Error without context: subview_until_eof(): Offset " +
                                                  std::to_string(tiff_pos) + " is behind EOF"));
  }
  // The TTW block holds a big-endian TIFF whose directory starts at its byte 8.
  auto budget = TiffParseBudget::for_input(data.size());
  auto ifd = parse_ifd(data.subspan(tiff_pos), 8, 0, 0, Endian::Big, {}, budget);
  if (!ifd) return std::unexpected(tiff_error_to_decoder_error(ifd.error()));
  auto camera = camera_from_ifd(db, *ifd, "");
  if (!camera) return std::unexpected(camera.error());
  auto decoder = std::make_unique<MrwDecoder>(std::move(*camera), std::move(*ifd));
  decoder->data_start = data_start;
  decoder->width = width;
  decoder->height = height;
  decoder->wb = wb;
  decoder->packed = packed;
  return decoder;
}

DecoderResult new_mrw_decoder_from_exif(const RawSource&, TiffFile tiff, const CameraDatabase& db) {
  auto camera = camera_from_ifd(db, tiff.ifds.front(), "");
  if (!camera) return std::unexpected(camera.error());
  return std::make_unique<MrwDecoder>(std::move(*camera), std::move(tiff.ifds.front()));
}

}  // namespace ambrisa::raw

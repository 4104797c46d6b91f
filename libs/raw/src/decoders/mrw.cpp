// Minolta MRW: a block header (PRD geometry, WBG white balance, TTW TIFF)
// before the sensor data.
#include "../bits/endian.hpp"
#include "../jfif/jfif.hpp"
#include "ambrisa/raw/packed.hpp"
#include "decoders.hpp"

namespace ambrisa::raw {

namespace {

// Serves two kinds of input, told apart by the public fields the factories fill in after
// construction. new_mrw_decoder leaves bps at 12 and takes the geometry from the block header;
// new_mrw_decoder_from_jfif sets bps to 16 and takes it from the camera record. decode_raw_image
// then picks the sample layout from bps and packed, so these fields must be set before it is
// called.
class MrwDecoder final : public RawDecoder {
 public:
  MrwDecoder(Camera camera, Ifd ifd) : camera_(std::move(camera)), ifd_(std::move(ifd)) {}
  RawResult<RawImage> decode_raw_image(const RawSource& source, const RawDecodeParams&, bool dummy) const override {
    auto data = subview_until_eof(source.bytes(), data_start);
    if (!data) return std::unexpected(data.error());
    if (auto ok = check_image_size(width, height); !ok) return std::unexpected(ok.error());
    // Packed samples take 12 bits, rounded up to whole bytes: 3 samples are 36 bits, and (36 + 7)
    // / 8 = 5 bytes. The other layouts use two bytes per sample. The 64-bit cast comes first so
    // that the product is formed in 64 bits.
    const std::uint64_t needed = packed && bps != 16 ? (std::uint64_t{width} * height * 12 + 7) / 8
                                                     : std::uint64_t{width} * height * 2;
    if (!dummy) {
      if (auto ok = need_bytes(*data, needed, "MRW"); !ok) return std::unexpected(ok.error());
    }
    // A bps of 16 is tested first and outranks packed, in step with the size computed above.
    auto samples = bps == 16 ? decode_16le(*data, width, height, dummy)
                   : packed  ? decode_12be(*data, width, height, dummy)
                             : decode_12be_in16(*data, width, height, dummy);
    if (!samples) return std::unexpected(samples.error());
    std::array<float, 4> levels{};
    // With the hint, the stored order is green, blue, red: a stored 256, 400, 500 becomes 500,
    // 256, 256, 400, with the one green value used twice and wb[3] ignored.
    if (camera_.has_hint("swapped_wb")) levels = {float(wb[2]), float(wb[0]), float(wb[0]), float(wb[1])};
    else levels = {float(wb[0]), float(wb[1]), float(wb[2]), float(wb[3])};
    return new_cfa_raw_image(camera_, std::move(*samples), normalize_wb(levels), std::nullopt, dummy);
  }
  RawResult<RawMetadata> decode_metadata(const RawSource& source, const RawDecodeParams&) const override {
    return camera_metadata(ifd_, camera_, source);
  }
  RawFormatKind format_kind() const override { return RawFormatKind::Mrw; }

  // Geometry from the header (or the camera record), kept for the raw operation.
  std::uint64_t data_start = 0;
  // Stay zero when the header has no usable PRD block; the size is checked at decode time, not in
  // the factory.
  std::size_t width = 0, height = 0;
  std::array<std::uint16_t, 4> wb{};
  bool packed = false;
  std::uint32_t bps = 12;

 private:
  Camera camera_;
  Ifd ifd_;
};

// The maker note entry of a directory or of its EXIF sub-directory.
const Entry* find_makernote_entry(const Ifd& ifd) {
  // The directory's own entry wins over one in the EXIF sub-directory. The pointer leads into the
  // directory passed in, so it must be used before that directory is moved.
  if (const Entry* e = ifd.get(37500)) return e;
  if (auto it = ifd.sub_ifds.find(34665); it != ifd.sub_ifds.end())
    for (const auto& sub : it->second)
      if (const Entry* e = sub.get(37500)) return e;
  return nullptr;
}

// Minolta JPEG files keep their balance as (red, 256, 256, blue) somewhere in
// the headers before the sensor data; the last such run wins.
std::array<std::uint16_t, 4> search_jfif_wb(std::span<const std::uint8_t> file, std::uint64_t end) {
  // This is the result when no run matches, which gives four equal levels.
  std::array<std::uint16_t, 4> wb{1, 1, 1, 1};
  std::array<std::uint16_t, 4> window{};
  std::size_t seen = 0;
  for (std::uint64_t pos = 0; pos < end && pos + 2 <= file.size(); pos += 2) {
    // The window slides by one big-endian word, so a run is found at any even offset but not at an
    // odd one.
    window = {window[1], window[2], window[3], load_u16(file.data() + pos, Endian::Big)};
    if (++seen < 4) continue;
    const auto [a, b, c, e] = window;
    // In file order the two varying values come first and the two 256 words after them: 420, 380,
    // 256, 256 gives {420, 256, 256, 380}. Both must lie between 257 and 639. The scan goes on
    // after a match, so a later one replaces it.
    if (a > 256 && a < 640 && b > 256 && b < 640 && c == 256 && e == 256) wb = {a, 256, 256, b};
  }
  return wb;
}

}  // namespace

DecoderResult new_mrw_decoder(const RawSource& source, const CameraDatabase& db) {
  const auto data = source.bytes();
  if (data.size() < 8) return std::unexpected(tiff_error_to_decoder_error(tiff_eof()));
  // The word at byte 4 counts from the end of the 8-byte file header, hence the 8 added.
  const std::uint32_t data_start = load_u32(data.data() + 4, Endian::Big) + 8u;
  std::uint16_t width = 0, height = 0;
  std::array<std::uint16_t, 4> wb{};
  bool packed = false;
  std::size_t tiff_pos = 0;
  // Blocks follow each other from byte 8 while the next one still leaves
  // room for a block header before the raw data.
  std::uint64_t pos = 8;
  // The last condition keeps the tag and length reads inside the file.
  while (data_start > 28 && pos + 20 < data_start && pos + 8 <= data.size()) {
    const std::uint32_t tag = load_u32(data.data() + pos, Endian::Big);
    const std::uint32_t len = load_u32(data.data() + pos + 4, Endian::Big);
    if (pos + 8 + len > data.size()) return std::unexpected(RawDecodeError::failed("MRW: a header block runs past the end of the file."));
    const std::uint8_t* b = data.data() + pos;
    switch (tag) {
      case 0x00505244:  // PRD
        // The pointer b is at the block's header, so its payload begins at b + 8. The byte at
        // b[24] is payload byte 16, which needs a length of at least 17. A shorter block is
        // skipped and the geometry stays zero.
        if (len >= 17) {
          // The height is stored before the width.
          height = load_u16(b + 16, Endian::Big);
          width = load_u16(b + 18, Endian::Big);
          packed = b[24] == 12;
        }
        break;
      case 0x00574247:  // WBG
        // The four levels begin 4 bytes into the payload and take 8 bytes, which makes 12.
        if (len >= 12)
          for (int i = 0; i < 4; ++i) wb[static_cast<std::size_t>(i)] = load_u16(b + 12 + 2 * i, Endian::Big);
        break;
      case 0x00545457: tiff_pos = static_cast<std::size_t>(pos + 8); break;  // TTW
      default: break;
    }
    // Adding the 8 header bytes moves the position on even for a block of length zero, so the loop
    // ends.
    pos += 8 + std::uint64_t{len};
  }
  // An empty TTW block at the very end of the file puts tiff_pos exactly at the file size, where
  // no directory can be read.
  if (tiff_pos >= data.size()) {
    return std::unexpected(RawDecodeError::failed("I/O Error without context: subview_until_eof(): Offset " +
                                                  std::to_string(tiff_pos) + " is behind EOF"));
  }
  // The TTW block holds a big-endian TIFF whose directory starts at its byte 8.
  auto budget = TiffParseBudget::for_input(data.size());
  // The data is cut at the payload so that the directory's position, 8, counts from there and not
  // from the start of the file.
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

DecoderResult new_mrw_decoder_from_jfif(const RawSource& source, std::vector<JfifRecord> records, const CameraDatabase& db) {
  JfifRecord* exif = nullptr;
  for (auto& r : records)
    if (r.exif) {
      exif = &r;
      break;
    }
  if (!exif) return std::unexpected(RawDecodeError::failed("No EXIF IFD found in JFIF file"));
  // Works on a copy of the first EXIF directory, which is later moved into the decoder.
  Ifd ifd = exif->exif->ifds.front();
  auto camera = camera_from_ifd(db, ifd, "");
  if (!camera) return std::unexpected(camera.error());
  // The sensor data follows the first APP1 segment (the position of its
  // length field plus that length), moved by the camera's correction.
  std::int64_t data_start = 0;
  for (const auto& r : records)
    if (r.marker == 0xE1) {
      // A JPEG segment's length includes its own two bytes, so the sum is the first byte after the
      // segment: a length field at 4 holding 1000 gives 1004. The value is signed because the
      // correction may be negative.
      data_start = static_cast<std::int64_t>(r.offset + r.length);
      break;
    }
  if (auto it = camera->params.find("offset_corr"); it != camera->params.end() && !it->second.is_string) {
    try {
      std::size_t used = 0;
      const long long corr = std::stoll(it->second.text, &used);
      // The correction counts only if the whole text is a number within 32 bits; "12ab" stops
      // after 2 of 4 characters and is ignored. Text that stoll rejects by throwing is ignored
      // too, which leaves the offset uncorrected.
      if (used == it->second.text.size() && corr >= INT32_MIN && corr <= INT32_MAX) data_start += corr;
    } catch (const std::exception&) {
    }
  }
  if (data_start < 0) return std::unexpected(RawDecodeError::failed("The MRW data offset lies before the file's start."));
  std::array<std::uint16_t, 4> wb{1, 1, 1, 1};
  if (const Entry* note = find_makernote_entry(ifd)) {
    auto bytes = note->value.get_data();
    // The search runs just for notes that start with "MLY"; other files keep four equal levels. It
    // is bounded by the corrected data offset, so it has to come after the correction.
    if (bytes && bytes->size() >= 3 && (*bytes)[0] == 'M' && (*bytes)[1] == 'L' && (*bytes)[2] == 'Y') {
      wb = search_jfif_wb(source.bytes(), static_cast<std::uint64_t>(data_start));
    }
  }
  // Read before the camera record is moved into the decoder on the next line.
  const std::size_t width = camera->raw_width, height = camera->raw_height;
  auto decoder = std::make_unique<MrwDecoder>(std::move(*camera), std::move(ifd));
  decoder->data_start = static_cast<std::uint64_t>(data_start);
  decoder->width = width;
  decoder->height = height;
  decoder->wb = wb;
  decoder->packed = false;
  decoder->bps = 16;
  return decoder;
}

}  // namespace ambrisa::raw

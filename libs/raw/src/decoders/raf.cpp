// Fujifilm RAF: a fixed header whose offsets lead to the embedded JPEG (with
// the camera's EXIF TIFF behind its APP1 header) and to the raw-data TIFF.
#include "raf.hpp"

#include <cstring>

#include "../jfif/jfif.hpp"
#include "decoders.hpp"

namespace ambrisa::raw {

namespace {

constexpr std::size_t kJpegOffsetAt = 84;
constexpr std::size_t kRawOffsetAt = 100;
// The JPEG's start marker, APP1 marker, length and "Exif\0\0".
constexpr std::uint64_t kExifTiffSkip = 12;
// Directories read per TIFF: the root and nine behind it.
constexpr std::size_t kRafChainLast = 9;
constexpr std::uint16_t kRafRawSubIfdTag = 61440;

std::uint32_t be32_at(std::span<const std::uint8_t> bytes, std::size_t at) {
  return static_cast<std::uint32_t>(bytes[at]) << 24 | static_cast<std::uint32_t>(bytes[at + 1]) << 16 |
         static_cast<std::uint32_t>(bytes[at + 2]) << 8 | bytes[at + 3];
}

RawResult<TiffFile> raf_tiff(std::span<const std::uint8_t> file, std::uint64_t start, const char* what,
                             std::span<const std::uint16_t> sub_ifd_tags) {
  if (start >= file.size()) {
    return std::unexpected(RawDecodeError::failed("RAF: the " + std::string(what) + " TIFF at offset " +
                                                  std::to_string(start) + " lies behind the end of the " +
                                                  std::to_string(file.size()) + "-byte file."));
  }
  auto tiff = parse_tiff(file, static_cast<std::size_t>(start), kRafChainLast, sub_ifd_tags);
  if (!tiff) {
    return std::unexpected(RawDecodeError::failed("RAF: the " + std::string(what) + " TIFF at offset " +
                                                  std::to_string(start) + " is unreadable: " + tiff.error().text()));
  }
  return std::move(*tiff);
}

}  // namespace

RawResult<RafContainer> read_raf_container(std::span<const std::uint8_t> file) {
  if (file.size() < kRawOffsetAt + 4) {
    return std::unexpected(RawDecodeError::failed("RAF: the file holds " + std::to_string(file.size()) +
                                                  " bytes, fewer than its " + std::to_string(kRawOffsetAt + 4) +
                                                  "-byte header."));
  }
  RafContainer raf;
  auto camera = raf_tiff(file, std::uint64_t{be32_at(file, kJpegOffsetAt)} + kExifTiffSkip, "camera", {});
  if (!camera) return std::unexpected(camera.error());
  const std::uint16_t raw_tags[] = {kRafRawSubIfdTag};
  auto raw = raf_tiff(file, be32_at(file, kRawOffsetAt), "raw-data", raw_tags);
  if (!raw) return std::unexpected(raw.error());
  raf.camera = std::move(*camera);
  raf.raw = std::move(*raw);
  return raf;
}

RawResult<std::optional<std::vector<std::uint8_t>>> raf_xmp_packet(std::span<const std::uint8_t> file,
                                                                  std::uint64_t camera_tiff_start) {
  static constexpr char kXmpId[] = "http://ns.adobe.com/xap/1.0/";  // with its zero byte: 29 bytes
  if (camera_tiff_start < kExifTiffSkip || camera_tiff_start > file.size()) return std::nullopt;
  const auto jpeg = file.subspan(static_cast<std::size_t>(camera_tiff_start - kExifTiffSkip));
  auto records = parse_jfif(jpeg);
  if (!records) {
    return std::unexpected(RawDecodeError::failed("RAF: the embedded JPEG is unreadable: " + records.error().text()));
  }
  for (const JfifRecord& r : *records) {
    if (r.marker != 0xE1 || r.length < sizeof kXmpId || std::memcmp(jpeg.data() + r.offset, kXmpId, sizeof kXmpId) != 0) {
      continue;
    }
    const auto packet = jpeg.subspan(r.offset + sizeof kXmpId, r.length - sizeof kXmpId);
    return std::vector<std::uint8_t>(packet.begin(), packet.end());
  }
  return std::nullopt;
}

DecoderResult new_raf_decoder(const RawSource& source, const CameraDatabase& db) {
  auto raf = read_raf_container(source.bytes());
  if (!raf) return std::unexpected(raf.error());
  // The camera record when the database knows the camera; otherwise the
  // names the file gives, so metadata still reads and the raw image answers
  // that the camera is not supported.
  const Ifd& root = raf->camera.ifds.front();
  auto camera = camera_from_ifd(db, root, "");
  Camera record;
  if (camera) {
    record = std::move(*camera);
  } else {
    const Entry* make = tiff_get_entry(raf->camera, 271);
    const Entry* model = tiff_get_entry(raf->camera, 272);
    record.make = make ? make->value.as_str().value_or("FUJIFILM") : "FUJIFILM";
    record.model = model ? model->value.as_str().value_or("") : "";
    record.clean_make = record.make;
    record.clean_model = record.model;
  }
  return new_camera_decoder(RawFormatKind::Raf, std::move(record), std::move(raf->camera), db);
}

}  // namespace ambrisa::raw

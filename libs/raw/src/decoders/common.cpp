/*
 * Holds the steps that raw decoders share: finding the camera from the TIFF make and model,
 * cutting bounds-checked views out of the file, unpacking 12-bit rows, and building the raw image
 * and its metadata. Failures are returned as error values. Views borrow the file's bytes, so the
 * file has to outlive them. Metadata is assembled from the EXIF directories, then a resolved lens
 * is laid over it. Maker notes are parsed separately, with the directory position and byte order
 * chosen by the vendor header.
 */
#include "decoders.hpp"

#include <cmath>
#include <limits>

#include "ambrisa/raw/packed.hpp"
#include "ifd_image.hpp"

namespace ambrisa::raw {

// A make or model tag that is present but not text is looked up as an empty string, so only an
// absent tag gives the missing-tag error.
RawResult<Camera> camera_from_ifd(const CameraDatabase& db, const Ifd& ifd, const std::string& mode) {
  const Entry* make = ifd.get(271);
  if (!make) return std::unexpected(missing_tag_error(TiffCommonTag::Make));
  const Entry* model = ifd.get(272);
  if (!model) return std::unexpected(missing_tag_error(TiffCommonTag::Model));
  return lookup_camera(db, make->value.as_str().value_or(""), model->value.as_str().value_or(""), mode);
}

RawResult<RawImage> new_cfa_raw_image(Camera camera, PixelArrayU16 samples, std::array<float, 4> wb,
                                      std::optional<BlackLevel> black, bool dummy) {
  NewRawImage args;
  // The pattern and plane colours are copied out here, before camera is moved from in the next
  // step.
  args.photometric = PhotometricCfa{CfaConfig{camera.cfa, camera.plane_color}};
  args.camera = std::move(camera);
  args.data = std::move(samples);
  args.cpp = 1;
  args.wb_coeffs = wb;
  args.black_level = std::move(black);
  args.dummy = dummy;
  return new_raw_image(std::move(args));
}

// Each of the four levels belongs to one cell of a 2 x 2 pattern, so a larger pattern, such as 6 x
// 6, is refused.
RawResult<BlackLevel> cfa_black_level(const Camera& camera, const std::array<std::uint32_t, 4>& levels) {
  if (camera.cfa.width != 2 || camera.cfa.height != 2) {
    return std::unexpected(RawDecodeError::failed("Four black levels need a 2 x 2 colour filter pattern, not " +
                                                  std::to_string(camera.cfa.width) + " x " +
                                                  std::to_string(camera.cfa.height) + "."));
  }
  BlackLevel black{{}, 2, 2, 1};
  for (auto v : levels) black.levels.push_back(Rational{v, 1});
  return black;
}

// Scales the levels so that the second becomes 1, then merges the two middle ones into their mean.
// 2000, 1000, 1000, 1500 becomes 2, 1, 1.5 and NaN, the NaN marking the unused fourth place.
std::array<float, 4> normalize_wb(std::array<float, 4> levels) {
  // Taken as a copy because the loop also divides levels[1], after which later levels would be
  // divided by 1.
  const float divisor = levels[1];
  // Zeros, NaN and infinities are not normal numbers and pass through unchanged.
  for (float& v : levels)
    if (std::isnormal(v)) v /= divisor;
  return {levels[0], (levels[1] + levels[2]) / 2, levels[3], std::numeric_limits<float>::quiet_NaN()};
}

RawResult<void> need_bytes(std::span<const std::uint8_t> data, std::uint64_t needed, const char* format) {
  if (data.size() >= needed) return {};
  return std::unexpected(truncated_error(std::string("the ") + format + " data holds " + std::to_string(data.size()) +
                                         " bytes where the image needs " + std::to_string(needed) + "."));
}

RawResult<PixelArrayU16> decode_control_rows(std::span<const std::uint8_t> data, std::size_t width, std::size_t height,
                                             bool little_endian, const char* format, bool dummy) {
  if (width % 10 != 0) {
    return std::unexpected(RawDecodeError::failed(std::string("The ") + format + " rows of 10-sample groups cannot hold a width of " +
                                                  std::to_string(width) + "."));
  }
  // Ten 12-bit samples take 15 bytes and are followed by one control byte, 16 in all. A width of
  // 4000 gives 6000 + 400 = 6400 bytes.
  const std::size_t stride = width * 12 / 8 + (width + 2) / 10;
  // A dummy decode skips the length test. The height test keeps height - 1 from wrapping.
  if (!dummy && height > 0) {
    if (auto ok = need_bytes(data, std::uint64_t{height - 1} * stride + width / 10 * 16, format); !ok) {
      return std::unexpected(ok.error());
    }
  }
  return little_endian ? decode_12le_ctrl(data, width, height, stride, dummy) : decode_12be_ctrl(data, width, height, stride, dummy);
}

RawResult<std::span<const std::uint8_t>> subview(std::span<const std::uint8_t> file, std::uint64_t offset,
                                                 std::uint64_t length) {
  // Testing the offset first keeps the subtraction from wrapping, and offset + length is never
  // formed. An empty view exactly at the end of the file is allowed.
  if (offset > file.size() || length > file.size() - offset) {
    return std::unexpected(RawDecodeError::failed("I/O Error without context: subview(): Offset " + std::to_string(offset) +
                                                  "+" + std::to_string(length) + " is behind EOF"));
  }
  return file.subspan(static_cast<std::size_t>(offset), static_cast<std::size_t>(length));
}

RawResult<std::span<const std::uint8_t>> subview_until_eof(std::span<const std::uint8_t> file, std::uint64_t offset) {
  if (offset > file.size()) {
    return std::unexpected(RawDecodeError::failed("I/O Error without context: subview_until_eof(): Offset " +
                                                  std::to_string(offset) + " is behind EOF"));
  }
  return file.subspan(static_cast<std::size_t>(offset));
}

// Returns an owned copy, not a view, followed by 16 zero bytes, so a reader that runs slightly
// past the data meets zeros.
RawResult<std::vector<std::uint8_t>> subview_until_eof_padded(std::span<const std::uint8_t> file, std::uint64_t offset) {
  auto data = subview_until_eof(file, offset);
  if (!data) return std::unexpected(data.error());
  std::vector<std::uint8_t> padded(data->begin(), data->end());
  padded.resize(padded.size() + 16, 0);
  return padded;
}

// Takes the position of the first strip only, from tag 273. The size is checked while still
// 64-bit, before it is narrowed to size_t.
RawResult<StripGeometry> strip_geometry(const Ifd& raw) {
  const Entry* w = raw.get(256);
  if (!w) return std::unexpected(missing_tag_error(TiffCommonTag::ImageWidth));
  const Entry* h = raw.get(257);
  if (!h) return std::unexpected(missing_tag_error(TiffCommonTag::ImageLength));
  const Entry* offset = raw.get(273);
  if (!offset) return std::unexpected(missing_tag_error(TiffCommonTag::StripOffsets));
  const std::uint64_t width = w->value.force_usize(0), height = h->value.force_usize(0);
  if (auto ok = check_image_size(width, height); !ok) return std::unexpected(ok.error());
  return StripGeometry{static_cast<std::size_t>(width), static_cast<std::size_t>(height), offset->value.force_usize(0)};
}

void exif_apply_lens(Exif& exif, const LensDescription& lens) {
  // The order is shortest and longest focal length first, then the two aperture values.
  exif.lens_spec = std::array<Rational, 4>{lens.focal_range[0], lens.focal_range[1], lens.aperture_range[0],
                                           lens.aperture_range[1]};
  exif.lens_make = lens.make;
  exif.lens_model = lens.model;
}

RawMetadata new_raw_metadata(const Camera& camera, Exif exif, std::optional<LensDescription> lens) {
  // The lens has to be applied before exif is moved into the metadata. It overwrites lens fields
  // that came from the file.
  if (lens) exif_apply_lens(exif, *lens);
  RawMetadata meta;
  meta.exif = std::move(exif);
  meta.make = camera.clean_make;
  meta.model = camera.clean_model;
  meta.lens = std::move(lens);
  return meta;
}

// Without a search the metadata simply has no lens, but a search that returns an error fails the
// whole call.
RawResult<RawMetadata> camera_metadata(const Ifd& root, const Camera& camera, const RawSource& source,
                                       const std::optional<LensSearch>& lens) {
  auto exif = read_exif(root, source.bytes());
  if (!exif) return std::unexpected(tiff_error_to_decoder_error(exif.error()));
  std::optional<LensDescription> found;
  if (lens) {
    auto resolved = resolve_lens(*lens);
    if (!resolved) return std::unexpected(resolved.error());
    found = std::move(*resolved);
  }
  return new_raw_metadata(camera, std::move(*exif), std::move(found));
}

RawDecodeError unsupported_camera_error(const std::string& what, const Camera& camera) {
  return RawDecodeError::unsupported(what, camera.make, camera.model, camera.mode);
}

TiffResult<Exif> read_exif(const Ifd& ifd, std::span<const std::uint8_t>) {
  Exif exif;
  // The root directory is read first, then every EXIF directory under tag 34665. For GPS, tag
  // 34853, only the first directory is used.
  exif_fill_from_ifd(exif, ifd);
  if (auto it = ifd.sub_ifds.find(34665); it != ifd.sub_ifds.end())
    for (const auto& sub : it->second) exif_fill_from_ifd(exif, sub);
  if (auto it = ifd.sub_ifds.find(34853); it != ifd.sub_ifds.end() && !it->second.empty()) {
    exif_fill_gps_from_ifd(exif, it->second.front());
  }
  return exif;
}

namespace {

// The length of a maker note's vendor header, from its first bytes.
std::size_t makernote_header_length(std::span<const std::byte> data) {
  auto starts = [&](std::string_view s) {
    if (data.size() < s.size()) return false;
    for (std::size_t i = 0; i < s.size(); ++i)
      if (static_cast<char>(data[i]) != s[i]) return false;
    return true;
  };
  // The longer OLYMPUS must be tested before OLYMP, which is its prefix and would give 8 instead
  // of 12.
  if (starts("OLYMPUS")) return 12;
  if (starts("OLYMP")) return 8;
  if (starts("EPSON")) return 8;
  if (starts("FUJIFILM")) return 12;
  if (starts("SONY DSC ")) return 12;
  // The explicit length keeps the zero byte in the comparison; built from the literal alone, the
  // view would stop at AOC.
  if (starts(std::string_view("AOC\0", 4))) return 4;
  return 0;
}

bool bytes_are(std::span<const std::byte> data, std::size_t at, std::string_view s) {
  // A range beyond the data counts as no match, so callers can probe any position without checking
  // the size first.
  if (at > data.size() || data.size() - at < s.size()) return false;
  for (std::size_t i = 0; i < s.size(); ++i)
    if (static_cast<char>(data[at + i]) != s[i]) return false;
  return true;
}

}  // namespace

// No maker note gives nullopt, while one that is malformed gives an error. The note is looked for
// in ifd itself, then in its EXIF directories, where the last one that has it is used.
TiffResult<std::optional<Ifd>> parse_makernote_ifd(const Ifd& ifd, std::span<const std::uint8_t> file, bool relative) {
  const Ifd* parent = nullptr;
  if (ifd.has(37500)) {
    parent = &ifd;
  } else if (auto it = ifd.sub_ifds.find(34665); it != ifd.sub_ifds.end()) {
    for (const auto& sub : it->second)
      if (sub.has(37500)) parent = &sub;
  }
  if (!parent) return std::nullopt;
  const Entry* note = parent->get(37500);
  const auto* data = std::get_if<std::vector<std::byte>>(&note->value.v);
  if (!data) return std::unexpected(tiff_general("EXIF makernote has unknown type"));
  // Every header test and layout reads at most these bytes; a shorter note
  // cannot hold a directory.
  if (data->size() < 9) return std::unexpected(tiff_general("The maker note is too short to hold a directory."));
  const std::uint32_t moff = note->data_offset;
  const std::size_t s = makernote_header_length(*data);
  auto budget = TiffParseBudget::for_input(file.size());
  TiffResult<Ifd> parsed = std::unexpected(tiff_general(""));
  // The header length s is 0 for PENTAX and Nikon notes, since neither is in its list. The byte
  // order mark is therefore at byte 8 here, with the directory following at byte 10.
  if (bytes_are(*data, 0, "PENTAX")) {
    if (data->size() < s + 10) return std::unexpected(tiff_general("The PENTAX maker note is too short."));
    const Endian endian = bytes_are(*data, s + 8, "II") ? Endian::Little : Endian::Big;
    parsed = parse_ifd(file, moff + 10, parent->base, moff, endian, {}, budget);
  } else if (bytes_are(*data, 0, std::string_view("Nikon\0\x02", 7))) {
    if (data->size() < s + 12) return std::unexpected(tiff_general("The Nikon maker note is too short."));
    const Endian endian = bytes_are(*data, s + 10, "II") ? Endian::Little : Endian::Big;
    // A Nikon note embeds a TIFF header of its own at byte 10. The base is moved there, and the
    // directory is read at 8, just behind that header.
    parsed = parse_ifd(file, 8, parent->base + moff + 10, 0, endian, {}, budget);
  } else {
    // Other notes start their directory after the vendor header and an optional byte order mark.
    // For AOC, a zero byte and MM at position 1000, p goes from 4 to 6 and the directory is read
    // big-endian at 1006. Without a mark the parent's byte order applies.
    std::size_t p = s;
    Endian endian = parent->endian;
    if (bytes_are(*data, p, "II")) {
      p += 2;
      endian = Endian::Little;
    }
    if (bytes_are(*data, p, "MM")) {
      p += 2;
      endian = Endian::Big;
    }
    const std::uint32_t at = moff + static_cast<std::uint32_t>(p);  // 32-bit sums wrap, as the format counts
    parsed = parse_ifd(file, at, parent->base, relative ? at : parent->corr, endian, {}, budget);
  }
  if (!parsed) return std::unexpected(parsed.error());
  return std::optional<Ifd>(std::move(*parsed));
}

}  // namespace ambrisa::raw

// Kodak KDC (with the DC120's own layouts) and DCR files.
#include <cmath>
#include <limits>

#include "../decompress/jpeg_image.hpp"
#include "../decompress/kodak65000.hpp"
#include "../decompress/radc.hpp"
#include "ambrisa/raw/packed.hpp"
#include "decoders.hpp"
#include "frame.hpp"
#include "ifd_image.hpp"

namespace ambrisa::raw {

namespace {

// The tags up to kKdcOffset are looked up in the file's own directories, kKdcWbLevels and kKodakWb
// in the KDC maker note, and the two kDcr tags in the DCR Kodak directory.
constexpr std::uint16_t kKdcWidth = 0xFD00;
constexpr std::uint16_t kKdcLength = 0xFD01;
constexpr std::uint16_t kKdcOffset = 0xFD04;
constexpr std::uint16_t kKdcWbLevels = 0xFA2A;
constexpr std::uint16_t kKodakWb = 0x0F00;
constexpr std::uint16_t kDcrLinearization = 0x090D;
constexpr std::uint16_t kDcrWb = 0x03FD;

constexpr std::size_t kDc120Width = 848, kDc120Height = 976;
constexpr std::array<std::size_t, 4> kDc120Mul{162, 192, 187, 92};
constexpr std::array<std::size_t, 4> kDc120Add{0, 636, 424, 212};

constexpr float kNan = std::numeric_limits<float>::quiet_NaN();

RawResult<PixelArrayU16> decode_dc120(std::span<const std::uint8_t> data, bool dummy) {
  if (!dummy) {
    // One byte per sample makes 848 x 976 = 827,648 bytes. A dummy run reads no samples, so it
    // skips the check.
    if (auto ok = need_bytes(data, std::uint64_t{kDc120Width} * kDc120Height, "DC120"); !ok) return std::unexpected(ok.error());
  }
  return decode_rows_parallel(kDc120Width, kDc120Height, dummy, [&](std::span<std::uint16_t> row, std::size_t r) {
    // Rows are stored rotated, by an amount whose constants repeat every four rows. Row 5 uses
    // index 1: 5 * 192 + 636 = 1596, and 1596 % 848 = 748, so column 0 comes from byte 748 and
    // column 100 wraps to byte 0.
    const std::size_t shift = r * kDc120Mul[r % 4] + kDc120Add[r % 4];
    const std::uint8_t* in = data.data() + r * kDc120Width;
    for (std::size_t c = 0; c < kDc120Width; ++c) row[c] = in[(c + shift) % kDc120Width];
  });
}

// The DC120's JPEG: the file's byte pairs swapped, an 848 x 488 RGB image
// whose green, red and blue planes spread over a 2 x 2 pattern.
RawResult<PixelArrayU16> decode_dc120_jpeg(std::span<const std::uint8_t> data, bool dummy) {
  auto out = detail::frame_output(kDc120Width, kDc120Height, dummy);
  if (!out || dummy) return out;
  // The size is rounded down to even, so a last unpaired byte is dropped: 7 bytes give 6.
  std::vector<std::uint8_t> swapped(data.size() / 2 * 2);
  for (std::size_t i = 0; i + 1 < data.size(); i += 2) {
    swapped[i] = data[i + 1];
    swapped[i + 1] = data[i];
  }
  JpegImage jpeg;
  std::string message;
  if (!decode_jpeg(swapped, kDc120Width * 488 * 3, jpeg, message, false)) {
    return std::unexpected(RawDecodeError::failed("Failed to read JPEG image: " + message));
  }
  // px() indexes the decoded data on the strength of this exact shape and has no bounds check of
  // its own.
  if (jpeg.width != kDc120Width || jpeg.height != 488 || jpeg.components != 3) {
    return std::unexpected(RawDecodeError::failed("The DC120 JPEG image is " + std::to_string(jpeg.width) + " x " +
                                                  std::to_string(jpeg.height) + " with " +
                                                  std::to_string(jpeg.components) +
                                                  " components where 848 x 488 RGB is expected."));
  }
  auto px = [&](std::size_t i, std::size_t c, std::size_t k) -> unsigned { return jpeg.data[(i * kDc120Width + c) * 3 + k]; };
  for (std::size_t i = 0; i < 488; ++i)
    for (std::size_t c = 0; c < kDc120Width; c += 2) {
      auto& o = out->data;
      // Each JPEG row fills two output rows, 488 x 2 = 976, and each pair of columns one 2 x 2
      // cell. Greens are single values doubled, red and blue are sums of two neighbours, so all
      // four share the range 0 to 2 x 255 = 510, the white point dc120() sets. Greens of 100 and
      // 120 are written as 200 and 240, reds of 100 and 120 as the single value 220.
      o[(2 * i) * kDc120Width + c] = static_cast<std::uint16_t>(2 * px(i, c, 1));
      o[(2 * i + 1) * kDc120Width + c + 1] = static_cast<std::uint16_t>(2 * px(i, c + 1, 1));
      o[(2 * i) * kDc120Width + c + 1] = static_cast<std::uint16_t>(px(i, c, 0) + px(i, c + 1, 0));
      o[(2 * i + 1) * kDc120Width + c] = static_cast<std::uint16_t>(px(i, c, 2) + px(i, c + 1, 2));
    }
  return out;
}

// Shared part of both formats. It owns the camera entry, the parsed file and the extra directory
// for as long as the decoder lives, while the source is passed anew to each call.
class KodakDecoder : public RawDecoder {
 public:
  KodakDecoder(Camera camera, TiffFile tiff, std::optional<Ifd> maker)
      : camera_(std::move(camera)), tiff_(std::move(tiff)), maker_(std::move(maker)) {}
  RawResult<RawMetadata> decode_metadata(const RawSource& source, const RawDecodeParams&) const override {
    return camera_metadata(tiff_.ifds.front(), camera_, source);
  }

 protected:
  Camera camera_;
  TiffFile tiff_;
  std::optional<Ifd> maker_;  // the KDC maker note or the DCR Kodak directory
};

class KdcDecoder final : public KodakDecoder {
 public:
  using KodakDecoder::KodakDecoder;
  RawFormatKind format_kind() const override { return RawFormatKind::Kdc; }
  RawResult<RawImage> decode_raw_image(const RawSource& source, const RawDecodeParams&, bool dummy) const override {
    // The DC120 and DC50 keep their data in the strip of the CFAPattern directory; other models
    // are located by the kKdc tags.
    if (camera_.clean_model == "DC120") return dc120(source, dummy);
    if (camera_.clean_model == "DC50") return dc50(source, dummy);
    return kdc(source, dummy);
  }

 private:
  // Both members are views, ifd into tiff_ and data into the source, so a RawStrip is valid only
  // while those live.
  struct RawStrip {
    const Ifd* ifd;
    std::span<const std::uint8_t> data;
  };
  // The DC120 and DC50 data: from the first strip offset of the directory
  // holding CFAPattern to the end of the file.
  RawResult<RawStrip> raw_strip(const RawSource& source) const {
    auto raws = tiff_find_ifds_with_tag(tiff_, 33422);
    if (raws.empty()) return std::unexpected(RawDecodeError::failed("Failed to find a IFD with CFAPattern tag"));
    const Ifd& raw = *raws.front();
    const Entry* offset = raw.get(273);
    if (!offset) return std::unexpected(missing_tag_error(TiffCommonTag::StripOffsets));
    if (!camera_.whitepoint) return std::unexpected(RawDecodeError::failed("KDC needs a whitelevel in camera config"));
    auto data = subview_until_eof(source.bytes(), offset->value.force_usize(0));
    if (!data) return std::unexpected(data.error());
    return RawStrip{&raw, *data};
  }

  RawResult<RawImage> dc120(const RawSource& source, bool dummy) const {
    auto strip = raw_strip(source);
    if (!strip) return std::unexpected(strip.error());
    const Ifd& raw = *strip->ifd;
    const Entry* compression = raw.get(259);
    if (!compression) return std::unexpected(missing_tag_error(TiffCommonTag::Compression));
    // A copy, because the JPEG case changes the white point and the method is const.
    Camera camera = camera_;
    RawResult<PixelArrayU16> samples;
    switch (compression->value.force_u32(0)) {
      case 1: samples = decode_dc120(strip->data, dummy); break;
      case 7:
        samples = decode_dc120_jpeg(strip->data, dummy);
        camera.whitepoint = 510;  // two 8-bit values summed
        break;
      default:
        return std::unexpected(unsupported_camera_error(
            "KDC: DC120: Don't know how to handle compression type " + std::to_string(compression->value.force_u32(0)),
            camera_));
    }
    if (!samples) return std::unexpected(samples.error());
    // The first three channels get a neutral balance of 1, and NaN marks the fourth as unknown.
    return new_cfa_raw_image(std::move(camera), std::move(*samples), {1.0f, 1.0f, 1.0f, kNan}, std::nullopt, dummy);
  }

  RawResult<RawImage> dc50(const RawSource& source, bool dummy) const {
    auto strip = raw_strip(source);
    if (!strip) return std::unexpected(strip.error());
    const Ifd& raw = *strip->ifd;
    // CompressedBitsPerPixel 243/x marks the files coded with 2-bit raw values.
    std::uint8_t cbpp = 3;
    if (const Entry* bits = raw.get(37122)) {
      // Only the numerator of the first element is compared. A missing tag, another type, an empty
      // value or another numerator keeps cbpp at 3.
      if (const auto* r = std::get_if<std::vector<Rational>>(&bits->value.v); r && !r->empty() && r->front().n == 243) cbpp = 2;
    }
    // The coder's reader tops up a word ahead of the last code.
    auto data = subview_until_eof_padded(strip->data, 0);
    if (!data) return std::unexpected(data.error());
    auto samples = decode_radc(*data, camera_.raw_width, camera_.raw_height, cbpp, dummy);
    if (!samples) return std::unexpected(samples.error());
    return new_cfa_raw_image(camera_, std::move(*samples), {1.0f, 1.0f, 1.0f, kNan}, std::nullopt, dummy);
  }

  RawResult<RawImage> kdc(const RawSource& source, bool dummy) const {
    auto ifds = tiff_find_ifds_with_tag(tiff_, kKdcWidth);
    if (ifds.empty()) return std::unexpected(RawDecodeError::failed("Failed to find a IFD with KdcWidth tag"));
    const Ifd& kdc = *ifds.front();
    const Entry* w = kdc.get(kKdcWidth);
    const Entry* h = kdc.get(kKdcLength);
    if (!h) return std::unexpected(missing_tag_error(TiffCommonTag::KdcLength));
    const Entry* off = kdc.get(kKdcOffset);
    if (!off) return std::unexpected(missing_tag_error(TiffCommonTag::KdcOffset));
    // Elements 4 and 12 are added below, so the value needs at least 13.
    if (off->value.count() < 13) return std::unexpected(RawDecodeError::failed("KDC Decoder: Couldn't find the KDC offset"));
    std::uint64_t offset = off->value.force_usize(4) + off->value.force_usize(12);
    // With this hint the sum only selects between two fixed offsets: 0x14000 gives 0x15000, while
    // 0x15000 and above give 0x17000.
    if (camera_.has_hint("easyshare_offset_hack")) offset = offset < 0x15000 ? 0x15000 : 0x17000;
    auto data = subview_until_eof(source.bytes(), offset);
    if (!data) return std::unexpected(data.error());
    // The stored frame is 80 columns and 70 rows larger than the tags say. Tags of 3000 x 2000
    // mean 3080 x 2070 samples, and at 12 bits each that takes (3080 * 2070 * 12 + 7) / 8 =
    // 9,563,400 bytes.
    const std::uint64_t width = w->value.force_usize(0) + 80, height = h->value.force_usize(0) + 70;
    if (auto ok = check_image_size(width, height); !ok) return std::unexpected(ok.error());
    if (!dummy) {
      if (auto ok = need_bytes(*data, (width * height * 12 + 7) / 8, "KDC"); !ok) return std::unexpected(ok.error());
    }
    auto samples = decode_12be(*data, static_cast<std::size_t>(width), static_cast<std::size_t>(height), dummy);
    if (!samples) return std::unexpected(samples.error());
    auto wb = white_balance();
    if (!wb) return std::unexpected(wb.error());
    return new_cfa_raw_image(camera_, std::move(*samples), *wb, std::nullopt, dummy);
  }

  // Tries the sources in order: no maker note gives an all-unknown balance, then kKdcWbLevels
  // supplies three ready values, then kKodakWb is decoded from its bytes. A maker note with
  // neither tag is an error, not an unknown balance.
  RawResult<std::array<float, 4>> white_balance() const {
    if (!maker_) return std::array<float, 4>{kNan, kNan, kNan, kNan};
    if (const Entry* levels = maker_->get(kKdcWbLevels)) {
      if (levels->value.count() != 3) {
        return std::unexpected(RawDecodeError::failed("KDC: Levels count is off: " + std::to_string(levels->value.count())));
      }
      return std::array<float, 4>{levels->value.force_f32(0), levels->value.force_f32(1), levels->value.force_f32(2), kNan};
    }
    const Entry* wb = maker_->get(kKodakWb);
    if (!wb) return std::unexpected(missing_tag_error(TiffCommonTag::KodakWB));
    const std::size_t count = wb->value.count();
    // Only records of these four lengths are read as having levels at bytes 148 to 151; another
    // length is refused instead of being read at offsets that may not fit it.
    if (count != 734 && count != 1502 && count != 1512 && count != 2288) {
      return std::unexpected(RawDecodeError::failed("KDC: Levels count is off: " + std::to_string(count)));
    }
    auto bytes = wb->value.get_data();
    // The last read below takes bytes 150 and 151, so 152 bytes are the least that will do.
    if (!bytes || bytes->size() < 152) {
      return std::unexpected(RawDecodeError::failed("The KodakWB record is not a byte record."));
    }
    // A big-endian 16-bit number in units of 1/256: the bytes 0x01 0x80 are 384, and 384 / 256 =
    // 1.5.
    const auto be16 = [&](std::size_t at) { return static_cast<float>((*bytes)[at] << 8 | (*bytes)[at + 1]) / 256.0f; };
    return std::array<float, 4>{be16(148), 1.0f, be16(150), kNan};
  }
};

// The pixel position and size come from the CFAPattern directory in tiff_, the curve and the
// balance from maker_. Either of those two tags missing fails the decode, in a dummy run as well.
class DcrDecoder final : public KodakDecoder {
 public:
  using KodakDecoder::KodakDecoder;
  RawFormatKind format_kind() const override { return RawFormatKind::Dcr; }
  RawResult<RawImage> decode_raw_image(const RawSource& source, const RawDecodeParams&, bool dummy) const override {
    auto raws = tiff_find_ifds_with_tag(tiff_, 33422);
    if (raws.empty()) return std::unexpected(RawDecodeError::failed("Failed to find a IFD with CFAPattern tag"));
    auto geometry = strip_geometry(*raws.front());
    if (!geometry) return std::unexpected(geometry.error());
    auto data = subview_until_eof(source.bytes(), geometry->offset);
    if (!data) return std::unexpected(data.error());
    const Entry* linearization = maker_ ? maker_->get(kDcrLinearization) : nullptr;
    if (!linearization) return std::unexpected(missing_tag_error(TiffCommonTag::DcrLinearization));
    std::vector<std::uint16_t> curve(linearization->value.count());
    for (std::size_t i = 0; i < curve.size(); ++i) curve[i] = static_cast<std::uint16_t>(linearization->value.force_u32(i));
    // The sums index the curve anywhere in the 16-bit range: pad it to all of
    // it with its last value.
    auto table = LookupTable::with_bits(curve, 16);
    if (!table) return std::unexpected(table.error());
    auto samples = decode_kodak65000(*data, *table, geometry->width, geometry->height, dummy);
    if (!samples) return std::unexpected(samples.error());
    // maker_ is set at this point: without it linearization would be null and the method would
    // have returned above.
    const Entry* wb_entry = maker_->get(kDcrWb);
    if (!wb_entry) return std::unexpected(missing_tag_error(TiffCommonTag::DcrWB));
    std::array<float, 4> wb{kNan, kNan, kNan, kNan};
    // A record of fewer than 46 elements keeps the all-unknown balance. A longer one must be
    // bytes, as the last level sits at 44 and 45.
    if (wb_entry->value.count() >= 46) {
      auto bytes = wb_entry->value.get_data();
      if (!bytes || bytes->size() < 46) return std::unexpected(RawDecodeError::failed("The DcrWB record is not a byte record."));
      const auto be16 = [&](std::size_t at) { return static_cast<float>((*bytes)[at] << 8 | (*bytes)[at + 1]); };
      // The levels are turned into multipliers by division: a level of 1024 gives 2048 / 1024 = 2.
      // A level of 0 gives infinity, and one such channel makes the loop below reset all of them.
      wb = {2048.0f / be16(40), 2048.0f / be16(42), 2048.0f / be16(44), kNan};
      // A zero level in the file is an unknown balance, not an infinite one.
      for (float v : wb)
        if (std::isinf(v)) wb = {kNan, kNan, kNan, kNan};
    }
    return new_cfa_raw_image(camera_, std::move(*samples), wb, std::nullopt, dummy);
  }
};

}  // namespace

// The maker note is optional here, and white_balance() copes with its absence. One that is present
// but cannot be parsed fails the construction instead of being ignored.
DecoderResult new_kdc_decoder(const RawSource& source, TiffFile tiff, const CameraDatabase& db) {
  auto camera = camera_from_ifd(db, tiff.ifds.front(), "");
  if (!camera) return std::unexpected(camera.error());
  std::optional<Ifd> maker;
  // holder points into tiff, so the note has to be parsed before tiff is moved into the decoder.
  if (const Ifd* holder = tiff_find_first_ifd_with_tag(tiff, 37500)) {
    auto note = parse_makernote_ifd(*holder, source.bytes(), false);
    if (!note) return std::unexpected(tiff_error_to_decoder_error(note.error()));
    maker = std::move(*note);
  }
  return std::make_unique<KdcDecoder>(std::move(*camera), std::move(tiff), std::move(maker));
}

// Unlike the KDC maker note, the Kodak directory is required, since the decoder takes its curve
// and balance from it. The first directory with tag 33424 supplies it.
DecoderResult new_dcr_decoder(const RawSource& source, TiffFile tiff, const CameraDatabase& db) {
  auto camera = camera_from_ifd(db, tiff.ifds.front(), "");
  if (!camera) return std::unexpected(camera.error());
  const Ifd* holder = nullptr;
  for (const auto& ifd : tiff.ifds)
    if (ifd.has(33424)) {
      holder = &ifd;
      break;
    }
  if (!holder) return std::unexpected(missing_tag_error(TiffCommonTag::KodakIFD));
  auto budget = TiffParseBudget::for_input(source.size());
  // The tag's value is the position of the Kodak directory in the file, and its numbers are read
  // in the byte order of the first directory.
  auto kodak = parse_ifd(source.bytes(), holder->get(33424)->value.force_u32(0), 0, 0, tiff.ifds.front().endian, {}, budget);
  if (!kodak) return std::unexpected(tiff_error_to_decoder_error(kodak.error()));
  return std::make_unique<DcrDecoder>(std::move(*camera), std::move(tiff), std::move(*kodak));
}

}  // namespace ambrisa::raw

// Kodak DCS, Epson ERF and Mamiya MEF: uncompressed sensor data from the raw
// directory's first strip offset to the end of the file.
#include "ambrisa/raw/bits.hpp"
#include "ambrisa/raw/packed.hpp"
#include "decoders.hpp"
#include "ifd_image.hpp"

namespace ambrisa::raw {

namespace {

// Stands in for white balance coefficients where DcsDecoder and MefDecoder read none from the
// file: NaN marks a channel as having no value, which a 0 or 1 could not do.
std::array<float, 4> no_wb() {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  return {nan, nan, nan, nan};
}

// The first directory, top-level or below, whose NewSubFileType is 0.
const Ifd* find_by_subfile_type(const TiffFile& tiff, std::uint32_t type) {
  // The search yields directories that carry tag 254, so get(254) can be dereferenced here without
  // a null check. A directory without the tag is passed over, not treated as type 0.
  for (const Ifd* ifd : tiff_find_ifds_with_tag(tiff, 254))
    if (ifd->get(254)->value.force_u32(0) == type) return ifd;
  return nullptr;
}

// Shared base of the three decoders. It owns the camera and the parsed TIFF, answers metadata from
// the first directory, and leaves the pixel layout to the subclasses. The directory list must not
// be empty, because front() is called on it unchecked.
class StripMakeDecoder : public RawDecoder {
 public:
  StripMakeDecoder(Camera camera, TiffFile tiff) : camera_(std::move(camera)), tiff_(std::move(tiff)) {}
  RawResult<RawMetadata> decode_metadata(const RawSource& source, const RawDecodeParams&) const override {
    return camera_metadata(tiff_.ifds.front(), camera_, source);
  }

 protected:
  // The span does not own its bytes: it views the RawSource it was made from and must not outlive
  // it.
  struct StripInput {
    StripGeometry geometry;
    std::span<const std::uint8_t> data;
  };
  // The directory holding CFAPattern, and its data to the end of the file.
  RawResult<StripInput> cfa_strip_input(const RawSource& source) const {
    auto ifds = tiff_find_ifds_with_tag(tiff_, 33422);
    if (ifds.empty()) return std::unexpected(RawDecodeError::failed("Failed to find a IFD with CFAPattern tag"));
    // When several directories carry the tag, the first one found decides the geometry.
    auto geometry = strip_geometry(*ifds.front());
    if (!geometry) return std::unexpected(geometry.error());
    // The view runs to the end of the file and ignores any strip byte count, so it may be longer
    // than the image. Callers therefore test for a minimum size, not an exact one.
    auto data = subview_until_eof(source.bytes(), geometry->offset);
    if (!data) return std::unexpected(data.error());
    return StripInput{*geometry, *data};
  }

  Camera camera_;
  TiffFile tiff_;
};

// Reads one byte per sample and expands it through a 256-entry curve taken from the file, so the
// byte value itself is the index into the curve.
class DcsDecoder final : public StripMakeDecoder {
 public:
  using StripMakeDecoder::StripMakeDecoder;
  RawFormatKind format_kind() const override { return RawFormatKind::Dcs; }
  RawResult<RawImage> decode_raw_image(const RawSource& source, const RawDecodeParams&, bool dummy) const override {
    const Ifd* raw = find_by_subfile_type(tiff_, 0);
    if (!raw) return std::unexpected(RawDecodeError::failed("Failed to find IFD with subfile type 0"));
    auto geometry = strip_geometry(*raw);
    if (!geometry) return std::unexpected(geometry.error());
    auto data = subview_until_eof(source.bytes(), geometry->offset);
    if (!data) return std::unexpected(data.error());
    const Entry* gray = nullptr;
    // This walks the top-level directories, and not necessarily the one that holds the pixels. The
    // assignment inside the condition leaves gray null when none has tag 291, which the check
    // below turns into an error.
    for (const auto& ifd : tiff_.ifds)
      if ((gray = ifd.get(291))) break;
    if (!gray) return std::unexpected(missing_tag_error(TiffCommonTag::GrayResponse));
    // Always 256 entries: missing elements are 0.
    std::vector<std::uint16_t> curve(256);
    for (std::size_t i = 0; i < curve.size(); ++i) curve[i] = static_cast<std::uint16_t>(gray->value.force_u32(i));
    const LookupTable table(curve);
    // A dummy run skips the size check, so a short file does not fail at this point. In a real run
    // one byte per sample is required, and the product is taken in 64 bits so that two 32-bit
    // sides cannot wrap it.
    if (!dummy) {
      if (auto ok = need_bytes(*data, std::uint64_t{geometry->width} * geometry->height, "DCS"); !ok) {
        return std::unexpected(ok.error());
      }
    }
    auto samples = decode_8bit_dithered(*data, geometry->width, geometry->height, geometry->width, table, dummy);
    if (!samples) return std::unexpected(samples.error());
    return new_cfa_raw_image(camera_, std::move(*samples), no_wb(), std::nullopt, dummy);
  }
};

// Differs from DcsDecoder in finding its pixels through the CFAPattern directory and in reading
// packed 12-bit samples with no curve.
class MefDecoder final : public StripMakeDecoder {
 public:
  using StripMakeDecoder::StripMakeDecoder;
  RawFormatKind format_kind() const override { return RawFormatKind::Mef; }
  RawResult<RawImage> decode_raw_image(const RawSource& source, const RawDecodeParams&, bool dummy) const override {
    auto input = cfa_strip_input(source);
    if (!input) return std::unexpected(input.error());
    const auto& [geometry, data] = *input;
    if (!dummy) {
      // Twelve bits per sample, rounded up to whole bytes: 3 samples are 36 bits, and (36 + 7) / 8
      // gives 5 bytes.
      if (auto ok = need_bytes(data, (std::uint64_t{geometry.width} * geometry.height * 12 + 7) / 8, "MEF"); !ok) {
        return std::unexpected(ok.error());
      }
    }
    auto samples = decode_12be(data, geometry.width, geometry.height, dummy);
    if (!samples) return std::unexpected(samples.error());
    return new_cfa_raw_image(camera_, std::move(*samples), no_wb(), std::nullopt, dummy);
  }
};

// Pixels come from the CFAPattern directory, while black level and white balance come from the
// maker note, which is parsed before construction and owned here.
class ErfDecoder final : public StripMakeDecoder {
 public:
  ErfDecoder(Camera camera, TiffFile tiff, Ifd makernote)
      : StripMakeDecoder(std::move(camera), std::move(tiff)), makernote_(std::move(makernote)) {}
  RawFormatKind format_kind() const override { return RawFormatKind::Erf; }
  RawResult<RawImage> decode_raw_image(const RawSource& source, const RawDecodeParams&, bool dummy) const override {
    auto input = cfa_strip_input(source);
    if (!input) return std::unexpected(input.error());
    const auto& [geometry, data] = *input;
    auto samples = decode_control_rows(data, geometry.width, geometry.height, false, "ERF", dummy);
    if (!samples) return std::unexpected(samples.error());

    std::optional<BlackLevel> black;
    // Black levels are optional: without tag 1025 black stays empty and decoding goes on. Levels
    // that are present but rejected by cfa_black_level fail the whole decode.
    if (const Entry* levels = makernote_.get(1025)) {
      std::array<std::uint32_t, 4> values{};
      for (std::size_t i = 0; i < 4; ++i) values[i] = levels->value.force_u16(i);
      auto b = cfa_black_level(camera_, values);
      if (!b) return std::unexpected(b.error());
      black = std::move(*b);
    }
    // Unlike the black levels, the white balance is required, so a file without it yields no image
    // even though its samples have already been decoded.
    const Entry* wb = makernote_.get(3712);
    if (!wb) return std::unexpected(missing_tag_error(TiffCommonTag::EpsonWB));
    if (wb->value.count() != 256) return std::unexpected(RawDecodeError::failed("ERF: Levels count is off"));
    auto bytes = wb->value.get_data();
    // The bytes at 48 to 51 are read below, so at least 52 must exist. The element count was
    // tested above, but the byte view is a separate result and is tested by itself.
    if (!bytes || bytes->size() < 52) {
      return std::unexpected(RawDecodeError::failed("The ERF white balance record is not a byte record."));
    }
    // Red and blue are 16-bit big-endian numbers: bytes 01 00 give 256.
    const float r = static_cast<float>((*bytes)[48] << 8 | (*bytes)[49]);
    const float b = static_cast<float>((*bytes)[50] << 8 | (*bytes)[51]);
    // Green is the reference at 1. A stored red of 256 becomes 256 * 508 * 1.078 / 65536, about
    // 2.14, and a stored blue of 256 about 1.75. The fourth channel has no value and stays NaN.
    const std::array<float, 4> coeffs{r * 508.0f * 1.078f / 65536.0f, 1.0f, b * 382.0f * 1.173f / 65536.0f,
                                      std::numeric_limits<float>::quiet_NaN()};
    return new_cfa_raw_image(camera_, std::move(*samples), coeffs, std::move(black), dummy);
  }

 private:
  Ifd makernote_;
};

}  // namespace

// The camera is looked up while tiff is still intact, and afterwards both are moved into the
// decoder.
DecoderResult new_dcs_decoder(const RawSource&, TiffFile tiff, const CameraDatabase& db) {
  auto camera = camera_from_ifd(db, tiff.ifds.front(), "");
  if (!camera) return std::unexpected(camera.error());
  return std::make_unique<DcsDecoder>(std::move(*camera), std::move(tiff));
}

DecoderResult new_mef_decoder(const RawSource&, TiffFile tiff, const CameraDatabase& db) {
  auto camera = camera_from_ifd(db, tiff.ifds.front(), "");
  if (!camera) return std::unexpected(camera.error());
  return std::make_unique<MefDecoder>(std::move(*camera), std::move(tiff));
}

DecoderResult new_erf_decoder(const RawSource& source, TiffFile tiff, const CameraDatabase& db) {
  auto camera = camera_from_ifd(db, tiff.ifds.front(), "");
  if (!camera) return std::unexpected(camera.error());
  // holder points into tiff, so the maker note has to be parsed before tiff is moved into the
  // decoder at the end.
  const Ifd* holder = tiff_find_first_ifd_with_tag(tiff, 37500);
  if (!holder) return std::unexpected(RawDecodeError::failed("File has not makernotes"));
  auto note = parse_makernote_ifd(*holder, source.bytes(), false);
  if (!note) return std::unexpected(tiff_error_to_decoder_error(note.error()));
  // Two failures are kept apart: the outer result carries a parse error, and an empty optional
  // inside it means that no maker note directory was obtained.
  if (!*note) return std::unexpected(RawDecodeError::failed("File has not makernotes"));
  return std::make_unique<ErfDecoder>(std::move(*camera), std::move(tiff), std::move(**note));
}

}  // namespace ambrisa::raw

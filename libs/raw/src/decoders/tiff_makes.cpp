// Decoders of TIFF-based files whose raw data this library does not read yet:
// their constructors resolve the camera and the directories the format needs,
// metadata comes from the root directory, and the raw image answers that the
// camera is not supported (previews keep coming from the media engine).
#include "decoders.hpp"
#include "ifd_image.hpp"
#include "previews.hpp"
#include "raf.hpp"

namespace ambrisa::raw {

namespace {

// Supplies the name used in the unsupported-camera message. The switch has no default label, so a
// compiler can warn when a new kind is missing here, and the return after it covers a value
// outside the enumeration.
const char* format_name(RawFormatKind kind) {
  switch (kind) {
    case RawFormatKind::Nkd: return "headerless";
    case RawFormatKind::Cr2: return "CR2";
    case RawFormatKind::Cr3: return "CR3";
    case RawFormatKind::Crw: return "CRW";
    case RawFormatKind::Nef: return "NEF";
    case RawFormatKind::Arw: return "ARW";
    case RawFormatKind::Raf: return "RAF";
    case RawFormatKind::Rw2: return "RW2";
    case RawFormatKind::Ari: return "ARRI";
    case RawFormatKind::Dng: return "DNG";
    case RawFormatKind::Dcr: return "DCR";
    case RawFormatKind::Dcs: return "DCS";
    case RawFormatKind::Erf: return "ERF";
    case RawFormatKind::Iiq: return "IIQ";
    case RawFormatKind::Kdc: return "KDC";
    case RawFormatKind::Mef: return "MEF";
    case RawFormatKind::Mos: return "MOS";
    case RawFormatKind::Mrw: return "MRW";
    case RawFormatKind::Orf: return "ORF";
    case RawFormatKind::Pef: return "PEF";
    case RawFormatKind::Qtk: return "QuickTake";
    case RawFormatKind::Srw: return "SRW";
    case RawFormatKind::Tfr: return "3FR";
    case RawFormatKind::X3f: return "X3F";
  }
  return "RAW";
}

// One class serves many formats and branches on kind_ where they differ. The TIFF is optional:
// decoders made without one still answer metadata from the camera alone, but give no full image
// and no XMP packet.
class CameraDecoder final : public RawDecoder {
 public:
  CameraDecoder(RawFormatKind kind, Camera camera, std::optional<TiffFile> tiff, const CameraDatabase& db,
                std::optional<Ifd> makernote = std::nullopt)
      : kind_(kind), camera_(std::move(camera)), tiff_(std::move(tiff)), makernote_(std::move(makernote)), db_(db) {}

  RawResult<RawImage> decode_raw_image(const RawSource&, const RawDecodeParams& params, bool) const override {
    // An index of 1 or more is reported as out of range. Index 0 passes this test and gets the
    // unsupported-camera error, so neither path returns pixels.
    if (params.image_index >= 1) {
      return std::unexpected(RawDecodeError::failed("Raw image index " + std::to_string(params.image_index) + " out of range (1)"));
    }
    return std::unexpected(unsupported_camera_error(std::string(format_name(kind_)) + " raw data is not supported", camera_));
  }
  RawResult<RawMetadata> decode_metadata(const RawSource& source, const RawDecodeParams&) const override {
    // Without a TIFF there is no directory to read, so the result holds the camera and an empty
    // Exif record.
    if (!tiff_) return new_raw_metadata(camera_, Exif{}, std::nullopt);
    auto meta = camera_metadata(tiff_->ifds.front(), camera_, source, lens_search());
    // Testing meta first lets an error from camera_metadata pass through unchanged instead of
    // being dereferenced.
    if (meta && kind_ == RawFormatKind::Tfr) meta->unique_image_id = raw_data_unique_id(tiff_->ifds.front());
    return meta;
  }
  // An empty optional means that this format or file offers no full image, which is not a failure.
  // An error means that an image was expected but could not be read.
  RawResult<std::optional<RasterImage>> full_image(const RawSource& source, const RawDecodeParams& params) const override {
    if (params.image_index != 0 || !tiff_) return std::nullopt;
    const Ifd& root = tiff_->ifds.front();
    if (kind_ == RawFormatKind::Cr2 || kind_ == RawFormatKind::Tfr) {
      // CR2 and 3FR share the strip reader and differ here in the prefix of the JPEG error
      // message.
      auto image = strip_rendition(root, source, kind_ == RawFormatKind::Tfr ? "Failed to read JPEG: " : "Failed to read JPEG image: ");
      if (!image) return std::unexpected(image.error());
      return std::move(*image);
    }
    if (kind_ == RawFormatKind::Arw) {
      // Tags 513 and 514 give the offset and length of an embedded JPEG. If either is missing
      // there is no image to offer, but once both exist a failed read is reported as an error.
      if (!root.has(513) || !root.has(514)) return std::nullopt;
      auto image = image_from_ifd_jpeg(root, source);
      if (!image) return std::unexpected(image.error());
      return std::move(*image);
    }
    return std::nullopt;
  }

  RawResult<std::optional<std::vector<std::uint8_t>>> xmp_packet(const RawSource& source, const RawDecodeParams&) const override {
    // RAF looks for its packet in the file bytes, using the base position of the TIFF. The rest of
    // the function serves 3FR, whose packet is the value of tag 700.
    if (kind_ == RawFormatKind::Raf && tiff_) return raf_xmp_packet(source.bytes(), tiff_->base);
    if (kind_ != RawFormatKind::Tfr || !tiff_) return std::nullopt;
    const Entry* xmp = tiff_->ifds.front().get(700);
    if (!xmp) return std::nullopt;
    // The packet is accepted when the entry holds byte values, and it is copied out. An entry of
    // another type counts as no packet.
    if (const auto* bytes = std::get_if<std::vector<std::uint8_t>>(&xmp->value.v)) return *bytes;
    return std::nullopt;
  }

  RawFormatKind format_kind() const override { return kind_; }

 private:
  // SRW: the maker note's lens identifier (0xA003) on the NX mount. 3FR:
  // the EXIF directory's lens names and focal length on the X mount.
  std::optional<LensSearch> lens_search() const {
    if (kind_ == RawFormatKind::Srw && makernote_) {
      const Entry* id = makernote_->get(0xA003);
      // Without the lens identifier no search is made at all, rather than one by mount alone.
      if (!id) return std::nullopt;
      LensSearch search = lens_search_from_camera(LensSearch{}, camera_);
      search.lens_id = id->value.force_u16(0);
      search.mounts = std::vector<std::string>{"NX-mount"};
      return search;
    }
    if (kind_ == RawFormatKind::Tfr && tiff_) {
      // 34665 is the pointer to the EXIF directory. The key may be absent or its list empty, and
      // both cases end without a search.
      auto it = tiff_->ifds.front().sub_ifds.find(34665);
      if (it == tiff_->ifds.front().sub_ifds.end() || it->second.empty()) return std::nullopt;
      const Ifd& exif = it->second.front();
      LensSearch search = lens_search_from_camera(LensSearch{}, camera_);
      // Yields the first string of an ASCII entry. A missing tag, another type or an empty list
      // gives no value, so a search can go ahead with make or model unset.
      auto text = [&](std::uint16_t tag) -> std::optional<std::string> {
        const Entry* e = exif.get(tag);
        const auto* ascii = e ? std::get_if<TiffAscii>(&e->value.v) : nullptr;
        if (!ascii || ascii->strings.empty()) return std::nullopt;
        return ascii->strings.front();
      };
      search.lens_make = text(42035);
      search.lens_model = text(42036);
      if (const Entry* focal = exif.get(37386)) {
        // The focal length may be stored as a short or as a rational. A short of 80 becomes 80/1,
        // a rational is taken as it stands, and with other types the field keeps what
        // lens_search_from_camera left in it.
        if (const auto* s = std::get_if<std::vector<std::uint16_t>>(&focal->value.v); s && !s->empty()) {
          search.focal_length = Rational{s->front(), 1};
        } else if (const auto* r = std::get_if<std::vector<Rational>>(&focal->value.v); r && !r->empty()) {
          search.focal_length = r->front();
        }
      }
      search.mounts = std::vector<std::string>{"x-mount"};
      return search;
    }
    return std::nullopt;
  }

  // RawDataUniqueID (50781) as exactly 16 BYTE values, else none.
  static std::optional<std::array<std::uint8_t, 16>> raw_data_unique_id(const Ifd& root) {
    const Entry* e = root.get(50781);
    const auto* bytes = e ? std::get_if<std::vector<std::uint8_t>>(&e->value.v) : nullptr;
    // A value of another size is treated as no identifier and does not fail the metadata. The test
    // also guarantees that the copy below fits the array.
    if (!bytes || bytes->size() != 16) return std::nullopt;
    std::array<std::uint8_t, 16> id{};
    std::copy(bytes->begin(), bytes->end(), id.begin());
    return id;
  }

  // The root's strips as one rendition: 8-bit RGB pixels, or one JPEG stream.
  static RawResult<RasterImage> strip_rendition(const Ifd& root, const RawSource& source, const std::string& jpeg_prefix) {
    auto strips = read_strip_data(root, source.size());
    if (!strips) return std::unexpected(RawDecodeError::failed("Failed to get strip data: " + strips.error().text()));
    const Entry* compression = root.get(259);
    if (!compression) return std::unexpected(RawDecodeError::failed("Missing tag"));
    const Entry* w = root.get(256);
    if (!w) return std::unexpected(missing_tag_error(TiffCommonTag::ImageWidth));
    const Entry* h = root.get(257);
    if (!h) return std::unexpected(missing_tag_error(TiffCommonTag::ImageLength));
    std::vector<std::uint8_t> bytes;
    for (const auto& r : strips->strips) {
      // subspan does no bounds check in release builds, so each range must already lie inside the
      // file. That is why read_strip_data is given the source size. Strips are joined in list
      // order, which a JPEG stream split over several strips depends on.
      auto part = source.bytes().subspan(r.offset, r.length);
      bytes.insert(bytes.end(), part.begin(), part.end());
    }
    // Compression 1 means uncompressed. Other values fall through to the JPEG decoder, which gets
    // the joined strips as one stream.
    if (compression->value.force_u16(0) == 1) {
      const std::uint64_t width = w->value.force_u32(0), height = h->value.force_u32(0);
      // Three bytes per pixel: 160 by 120 needs 57600 bytes. Fewer is an error, and surplus bytes
      // are cut off below so that the buffer matches the image size.
      if (width * height * 3 > bytes.size()) return std::unexpected(RawDecodeError::failed("Failed to read uncompressed image"));
      bytes.resize(static_cast<std::size_t>(width * height * 3));
      return RasterImage{static_cast<std::size_t>(width), static_cast<std::size_t>(height), 3, std::move(bytes)};
    }
    return decode_jpeg_image(bytes, jpeg_prefix);
  }

  RawFormatKind kind_;
  Camera camera_;
  // When present, it must hold at least one directory, because the methods call front() without a
  // check.
  std::optional<TiffFile> tiff_;
  std::optional<Ifd> makernote_;  // SRW: the maker note its metadata reads
  [[maybe_unused]] const CameraDatabase& db_;
};

// Has three outcomes: an error when parsing fails, an empty optional when no directory has tag
// 37500, and otherwise the parsed directory. Callers decide whether an empty result is acceptable.
RawResult<std::optional<Ifd>> makernote_of(const TiffFile& tiff, std::span<const std::uint8_t> file, bool own_base) {
  const Ifd* holder = tiff_find_first_ifd_with_tag(tiff, 37500);
  if (!holder) return std::optional<Ifd>{};
  auto note = parse_makernote_ifd(*holder, file, own_base);
  if (!note) return std::unexpected(tiff_error_to_decoder_error(note.error()));
  return std::move(*note);
}

}  // namespace

DecoderResult new_tiff_make_decoder(RawFormatKind kind, const RawSource& source, TiffFile tiff, const CameraDatabase& db) {
  auto camera = camera_from_ifd(db, tiff.ifds.front(), "");
  if (!camera) return std::unexpected(camera.error());
  std::optional<Ifd> makernote;
  switch (kind) {
    case RawFormatKind::Srw:
    case RawFormatKind::Arw: {
      // Both formats must have a readable maker note to be accepted. ARW uses it purely as that
      // test and drops it, while SRW keeps it for the lens search. They also differ in the base
      // flag given to the parser.
      auto note = makernote_of(tiff, source.bytes(), kind == RawFormatKind::Srw);
      if (!note) return std::unexpected(note.error());
      if (!*note) return std::unexpected(RawDecodeError::failed("File has not makernotes"));
      if (kind == RawFormatKind::Srw) makernote = std::move(*note);
      break;
    }
    default: break;
  }
  return std::make_unique<CameraDecoder>(kind, std::move(*camera), std::move(tiff), db, std::move(makernote));
}

// Builds decoders for files handled without a TIFF structure, so the camera comes from fixed
// values or from the database and not from directories.
DecoderResult new_signature_decoder(RawFormatKind kind, const RawSource&, const CameraDatabase& db) {
  Camera camera;
  switch (kind) {
    case RawFormatKind::Ari: {
      // The ARRI record is the database's entry for the make; the header's
      // own fields are not read, so the model is empty.
      auto found = lookup_camera(db, "ARRI", "", "");
      if (!found) return std::unexpected(found.error());
      camera = std::move(*found);
      break;
    }
    // No database lookup is made here: the make is fixed, and the remaining fields keep their
    // defaults.
    case RawFormatKind::X3f:
      camera.make = "SIGMA";
      camera.clean_make = camera.make;
      break;
    default: break;
  }
  return std::make_unique<CameraDecoder>(kind, std::move(camera), std::nullopt, db);
}

// For callers that have already resolved the camera. No maker note is passed on, so an SRW decoder
// built this way makes no lens search.
DecoderResult new_camera_decoder(RawFormatKind kind, Camera camera, std::optional<TiffFile> tiff, const CameraDatabase& db) {
  return std::make_unique<CameraDecoder>(kind, std::move(camera), std::move(tiff), db);
}

DecoderResult new_nkd_decoder(Camera camera, const CameraDatabase& db) {
  return std::make_unique<CameraDecoder>(RawFormatKind::Nkd, std::move(camera), std::nullopt, db);
}

}  // namespace ambrisa::raw

// Olympus and OM System ORF: TIFF strips in one of six sample layouts chosen
// by the data length, with white balance, black levels and crop from the
// maker note's Equipment and ImageProcessing directories.
#include <limits>

#include "../bits/endian.hpp"
#include "../decompress/olympus.hpp"
#include "ambrisa/raw/packed.hpp"
#include "decoders.hpp"
#include "ifd_image.hpp"

namespace ambrisa::raw {

namespace {

// Tags of the maker note's entries that lead to the Equipment and ImageProcessing directories.
// They also serve as the keys under which new_orf_decoder attaches those directories.
constexpr std::uint16_t kEquipment = 0x2010;
constexpr std::uint16_t kImageProcessing = 0x2040;
constexpr std::uint16_t kMakerNoteSub = 0x3000;
// The red and blue balance are read from the maker note directory itself. white_balance turns to
// kWbRbLevels when one of them is missing.
constexpr std::uint16_t kRedBalance = 0x1017;
constexpr std::uint16_t kBlueBalance = 0x1018;
constexpr std::uint16_t kWbRbLevels = 0x0100;
// Besides holding the levels, this tag is what white_balance and decode_raw_image search for to
// find the image processing directory.
constexpr std::uint16_t kBlackLevels = 0x0600;
constexpr std::uint16_t kValidBits = 0x0611;
constexpr std::uint16_t kCropLeft = 0x0612;
constexpr std::uint16_t kCropTop = 0x0613;
constexpr std::uint16_t kCropWidth = 0x0614;
constexpr std::uint16_t kCropHeight = 0x0615;
constexpr std::uint16_t kLensType = 0x0201;

RawDecodeError missing_orf_tag(const char* name) { return missing_tag_error("OrfImageProcessing", name); }

// The first directory of the maker note tree holding `tag`: the directory
// itself, then its attached sub-directories depth first.
const Ifd* find_in_tree(const Ifd& ifd, std::uint16_t tag) {
  // A directory returned from here is sure to hold the tag, which is why callers use the entry for
  // that same tag without a null check. The pointer leads into the tree passed in and is valid as
  // long as that tree is.
  if (ifd.has(tag)) return &ifd;
  for (const auto& [sub_tag, list] : ifd.sub_ifds)
    for (const auto& sub : list)
      if (const Ifd* found = find_in_tree(sub, tag)) return found;
  return nullptr;
}

// Where the maker note's directory starts after its vendor header, and
// whether the header kind carries an ImageProcessing directory.
struct NoteHeader {
  std::size_t length = 0;
  bool image_processing = false;
};
RawResult<NoteHeader> note_header(std::span<const std::byte> note) {
  auto starts = [&](std::string_view s) {
    if (note.size() < s.size()) return false;
    for (std::size_t i = 0; i < s.size(); ++i)
      if (static_cast<char>(note[i]) != s[i]) return false;
    return true;
  };
  // The longer name must be tested first, since "OLYMPUS" also starts with "OLYMP" and would get
  // the 8-byte header.
  if (starts("OLYMPUS")) return NoteHeader{12, true};
  if (starts("OLYMP")) return NoteHeader{8, false};
  if (starts("OM SYSTEM")) {
    // The two letters are bytes 12 and 13, so 14 bytes must be present. The directory itself
    // starts at 16, a length that new_orf_decoder checks against the note.
    if (note.size() < 14 || static_cast<char>(note[12]) != 'I' || static_cast<char>(note[13]) != 'I') {
      return std::unexpected(RawDecodeError::failed("The OM System maker note has no \"II\" byte order mark."));
    }
    return NoteHeader{16, true};
  }
  // Without a known vendor name the directory starts at the note's first byte.
  return NoteHeader{0, false};
}

// Works on a maker note tree that new_orf_decoder has completed: the balance, black levels, valid
// bits, crop and lens are looked up there, the strips in the TIFF directories. The database is
// kept by reference for the high-resolution lookup at decode time, so it must outlive the decoder.
class OrfDecoder final : public RawDecoder {
 public:
  OrfDecoder(Camera camera, TiffFile tiff, Ifd makernote, const CameraDatabase& db)
      : camera_(std::move(camera)), tiff_(std::move(tiff)), makernote_(std::move(makernote)), db_(db) {}

  RawResult<RawImage> decode_raw_image(const RawSource& source, const RawDecodeParams&, bool dummy) const override;
  RawResult<RawMetadata> decode_metadata(const RawSource& source, const RawDecodeParams&) const override {
    return camera_metadata(tiff_.ifds.front(), camera_, source, lens_search());
  }
  RawFormatKind format_kind() const override { return RawFormatKind::Orf; }

 private:
  RawResult<PixelArrayU16> decode_samples(std::span<const std::uint8_t> data, std::size_t w, std::size_t h,
                                          std::uint32_t bps, bool dummy) const;
  RawResult<std::array<float, 4>> white_balance() const;
  RawResult<std::optional<Rect>> crop() const;
  std::optional<LensSearch> lens_search() const;

  Camera camera_;
  TiffFile tiff_;
  Ifd makernote_;
  const CameraDatabase& db_;
};

RawResult<PixelArrayU16> OrfDecoder::decode_samples(std::span<const std::uint8_t> data, std::size_t w, std::size_t h,
                                                    std::uint32_t bps, bool dummy) const {
  const std::uint64_t length = data.size();
  const std::uint64_t pixels = std::uint64_t{w} * h;
  if (auto ok = check_image_size(w, h); !ok) return std::unexpected(ok.error());
  // The layouts are tried from the largest size down, and each test relies on the ones before it
  // having failed. For 4000 x 3000 pixels, 24,000,000 bytes or more mean 16-bit words, 19,200,000
  // or more rows with control bytes, and less than 18,000,000 compressed data. What lies between
  // is packed 12-bit data, interlaced or not.
  if (length >= pixels * 2) {
    return tiff_.ifds.front().endian == Endian::Little ? decode_12le_msb_in16(data, w, h, dummy)
                                                       : decode_12be_msb_in16(data, w, h, dummy);
  }
  // Ten 12-bit samples fill 15 bytes, and a sixteenth byte follows them.
  if (length >= (pixels / 10) * 16) {
    return decode_control_rows(data, w, h, true, "ORF", dummy);
  }
  if (length < pixels * 12 / 8) {
    // The compressed data begins after a header whose size depends on the bit depth; the length is
    // checked first so that subspan stays in range.
    const std::size_t skip = bps == 14 ? 8 : 7;
    if (data.size() < skip) {
      return std::unexpected(truncated_error("the ORF compressed data is shorter than its header."));
    }
    return decode_olympus_compressed(data.subspan(skip), w, h, dummy);
  }
  if (camera_.has_hint("interlaced")) {
    // The second field starts at a multiple of 2048 bytes beyond the first field. For 4000 x 3000,
    // the first field has 1500 rows or 9,000,000 bytes; 18,000,000 >> 12 is 4394, and 4394 * 2048
    // + 2048 = 9,000,960. A first field that ends right on a multiple is still followed by a full
    // 2048 bytes.
    const std::uint64_t second = ((std::uint64_t{w} * ((h + 1) >> 1) * 3) >> 12) * 2048 + 2048;
    // An odd row count gives the first field the extra row, so the second has h >> 1 rows. An
    // image of one row has no second field to check.
    if (h > 1 && length < second + std::uint64_t{h >> 1} * w * 12 / 8) {
      return std::unexpected(truncated_error("the second field of the ORF data starts at byte " + std::to_string(second) +
                                             " and does not fit in " + std::to_string(length) + " bytes."));
    }
    return decode_12be_interlaced(data, w, h, dummy);
  }
  return decode_12bit_packed(data, w, h, dummy);
}

RawResult<std::array<float, 4>> OrfDecoder::white_balance() const {
  std::array<float, 4> raw{};
  const Entry* red = makernote_.get(kRedBalance);
  const Entry* blue = makernote_.get(kBlueBalance);
  // Both entries are needed; with just one of them the levels of the image processing directory
  // are used instead. Either way green is fixed at 256, so red 400 and blue 380 give {400, 256,
  // 256, 380} before normalizing.
  if (red && blue) {
    raw = {static_cast<float>(red->value.force_u32(0)), 256.0f, 256.0f, static_cast<float>(blue->value.force_u32(0))};
  } else {
    // The directory is found by its black level tag, so the balance levels must sit beside the
    // black levels. If either is missing, the error ends the decode.
    const Ifd* ip = find_in_tree(makernote_, kBlackLevels);
    if (!ip) return std::unexpected(RawDecodeError::failed("ORF: Couldn't find ImgProc IFD"));
    const Entry* levels = ip->get(kWbRbLevels);
    if (!levels) return std::unexpected(missing_orf_tag("WB_RBLevels"));
    raw = {levels->value.force_f32(0), 256.0f, 256.0f, levels->value.force_f32(1)};
  }
  return normalize_wb(raw);
}

RawResult<std::optional<Rect>> OrfDecoder::crop() const {
  const Ifd* ifd = find_in_tree(makernote_, kCropLeft);
  // No left edge anywhere means no crop, which is not an error. Once it is found, the other three
  // values must be in the same directory.
  if (!ifd) return std::optional<Rect>{};
  const Entry* left = ifd->get(kCropLeft);
  const Entry* top = ifd->get(kCropTop);
  if (!top) return std::unexpected(missing_orf_tag("CropTop"));
  const Entry* width = ifd->get(kCropWidth);
  if (!width) return std::unexpected(missing_orf_tag("CropWidth"));
  const Entry* height = ifd->get(kCropHeight);
  if (!height) return std::unexpected(missing_orf_tag("CropHeight"));
  return std::optional<Rect>(Rect{left->value.force_usize(0), top->value.force_usize(0), width->value.force_usize(0),
                                  height->value.force_usize(0)});
}

// The lens is named by the composite ID of the Equipment directory's lens
// type (bytes 0, 2 and 3 in hexadecimal, "00 01 10"), on the MFT mount.
std::optional<LensSearch> OrfDecoder::lens_search() const {
  // Looks right under the maker note and not through the whole tree. Whatever is missing or of
  // another type gives nullopt, so the metadata is still decoded, without a lens search.
  auto equipment = makernote_.sub_ifds.find(kEquipment);
  if (equipment == makernote_.sub_ifds.end() || equipment->second.empty()) return std::nullopt;
  const Entry* type = equipment->second.front().get(kLensType);
  const auto* bytes = type ? std::get_if<std::vector<std::uint8_t>>(&type->value.v) : nullptr;
  if (!bytes || bytes->size() < 4) return std::nullopt;
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string id;
  // Byte 1 is left out: 00 05 01 10 becomes "00 01 10". Four bits make one digit, high half first,
  // so 2A is written as "2A".
  for (std::size_t i : {0, 2, 3}) {
    if (!id.empty()) id += ' ';
    id += kHex[(*bytes)[i] >> 4];
    id += kHex[(*bytes)[i] & 15];
  }
  LensSearch search = lens_search_from_camera(LensSearch{}, camera_);
  search.olympus_id = std::move(id);
  search.mounts = std::vector<std::string>{"MFT-mount"};
  // A focal length stored as SHORT values beside the maker note: the second one.
  if (const Ifd* holder = tiff_find_first_ifd_with_tag(tiff_, 37500)) {
    const Entry* focal = holder->get(37386);
    const auto* shorts = focal ? std::get_if<std::vector<std::uint16_t>>(&focal->value.v) : nullptr;
    // Values {1, 25} give 25/1. With fewer than two values, or another type, the focal length from
    // the camera search stays as it is.
    if (shorts && shorts->size() >= 2) search.focal_length = Rational{(*shorts)[1], 1};
  }
  return search;
}

RawResult<RawImage> OrfDecoder::decode_raw_image(const RawSource& source, const RawDecodeParams&, bool dummy) const {
  const auto raws = tiff_find_ifds_with_tag(tiff_, 273);
  if (raws.empty()) return std::unexpected(RawDecodeError::failed("Failed to find a IFD with StripOffsets tag"));
  const Ifd& raw = *raws.front();
  const Entry* w = raw.get(256);
  if (!w) return std::unexpected(missing_tag_error(TiffCommonTag::ImageWidth));
  const Entry* h = raw.get(257);
  if (!h) return std::unexpected(missing_tag_error(TiffCommonTag::ImageLength));
  const Entry* offsets = raw.get(273);
  const Entry* counts = raw.get(279);
  if (!counts) return std::unexpected(missing_tag_error(TiffCommonTag::StripByteCounts));
  const std::uint64_t width = w->value.force_usize(0), height = h->value.force_usize(0);
  if (auto ok = check_image_size(width, height); !ok) return std::unexpected(ok.error());

  std::uint32_t bps = 12;
  // The depth is 12 unless the maker note states another. A value of 14 changes the compressed
  // header size and scales the black and white levels.
  if (const Ifd* bits = find_in_tree(makernote_, kValidBits)) bps = bits->get(kValidBits)->value.force_u16(0);

  std::uint64_t length = 0;
  // Adds up the strip lengths but uses just the first offset, so the strips are read as one
  // continuous run. This sum is what decode_samples picks the layout by.
  for (std::size_t i = 0; i < counts->value.count(); ++i) length += counts->value.force_u32(i);
  const std::uint64_t offset = offsets->value.force_u32(0);

  Camera camera = camera_;
  // Wide images use the record found under the "highres" mode. The member camera_ stays unchanged,
  // because the black level and the pattern are still taken from it.
  if (width >= camera_.highres_width) {
    auto highres = camera_from_ifd(db_, tiff_.ifds.front(), "highres");
    if (!highres) return std::unexpected(highres.error());
    camera = std::move(*highres);
  }

  const auto file = source.bytes();
  // Testing the offset first keeps the subtraction from wrapping, and subtracting avoids a sum
  // that could overflow.
  if (offset > file.size() || length > file.size() - offset) {
    return std::unexpected(RawDecodeError::failed("I/O Error without context: subview_padded(): Offset " +
                                                  std::to_string(offset) + "+" + std::to_string(length) +
                                                  " is behind EOF"));
  }
  auto samples = decode_samples(file.subspan(static_cast<std::size_t>(offset), static_cast<std::size_t>(length)),
                                static_cast<std::size_t>(width), static_cast<std::size_t>(height), bps, dummy);
  if (!samples) return std::unexpected(samples.error());

  std::optional<BlackLevel> black;
  if (const Ifd* ip = find_in_tree(makernote_, kBlackLevels)) {
    const Entry* levels = ip->get(kBlackLevels);
    std::array<std::uint32_t, 4> values{};
    for (std::size_t i = 0; i < 4; ++i) {
      values[i] = levels->value.force_u16(i);
      // Brings a 12-bit level to the 14-bit scale: 256 becomes 1024.
      if (bps == 14) values[i] = static_cast<std::uint16_t>(values[i] * 4);
    }
    auto b = cfa_black_level(camera_, values);
    if (!b) return std::unexpected(b.error());
    black = std::move(*b);
  }

  auto wb = white_balance();
  if (!wb) return std::unexpected(wb.error());

  auto image = new_cfa_raw_image(std::move(camera), std::move(*samples), *wb, std::move(black), dummy);
  if (!image) return std::unexpected(image.error());
  // The pattern is the ordinary record's even when the high-resolution one applies.
  image->photometric = PhotometricCfa{CfaConfig{camera_.cfa, camera_.plane_color}};

  auto rect = crop();
  if (!rect) return std::unexpected(rect.error());
  // Without crop tags in the maker note, the area set by new_cfa_raw_image remains.
  if (*rect) image->crop_area = **rect;
  if (bps == 14)
    for (auto& level : image->white_level.levels) level <<= 2;
  return image;
}

// Reads a 4-byte offset at an entry's value and parses the directory it
// points at, relative to the maker note's start.
RawResult<std::optional<Ifd>> note_sub_ifd(const Ifd& note, std::uint16_t tag, std::uint64_t note_start,
                                           std::span<const std::uint8_t> file, TiffParseBudget& budget,
                                           bool zero_is_absent) {
  // A missing entry is an empty result, not an error, so the caller just attaches nothing. Errors
  // are kept for offsets and directories that can't be read.
  const Entry* e = note.get(tag);
  if (!e) return std::optional<Ifd>{};
  const std::uint64_t at = std::uint64_t{note.base} + e->data_offset;
  // Makes sure that the four bytes of the offset lie inside the file before they are loaded.
  if (at + 4 > file.size()) return std::unexpected(tiff_error_to_decoder_error(tiff_eof()));
  const std::uint32_t offset = load_u32(file.data() + at, note.endian);
  // The caller decides what zero means: for the image processing directory it stands for none,
  // while for Equipment it is parsed like any other offset.
  if (zero_is_absent && offset == 0) return std::optional<Ifd>{};
  // The parser takes its base as 32 bits, so a larger start is refused rather than cut short.
  if (note_start > std::numeric_limits<std::uint32_t>::max()) return std::unexpected(tiff_error_to_decoder_error(tiff_eof()));
  auto ifd = parse_ifd(file, offset, static_cast<std::uint32_t>(note_start), 0, note.endian, {}, budget);
  if (!ifd) return std::unexpected(tiff_error_to_decoder_error(ifd.error()));
  return std::optional<Ifd>(std::move(*ifd));
}

}  // namespace

DecoderResult new_orf_decoder(const RawSource& source, TiffFile tiff, const CameraDatabase& db) {
  auto camera = camera_from_ifd(db, tiff.ifds.front(), "");
  if (!camera) return std::unexpected(camera.error());
  // The holder, the note and its bytes are pointers into tiff, so they must not be used once tiff
  // is moved into the decoder at the end.
  const Ifd* holder = tiff_find_first_ifd_with_tag(tiff, 37500);
  if (!holder) return std::unexpected(RawDecodeError::failed("File has not makernotes"));
  const Entry* note = holder->get(37500);
  const auto* bytes = std::get_if<std::vector<std::byte>>(&note->value.v);
  if (!bytes) return std::unexpected(RawDecodeError::failed("EXIF makernote has unknown type"));
  auto header = note_header(*bytes);
  if (!header) return std::unexpected(header.error());
  // A vendor name can match in a note that ends before its header does; the directory would then
  // be read from beyond the note.
  if (header->length > bytes->size()) {
    return std::unexpected(RawDecodeError::failed("The ORF maker note is shorter than its header."));
  }
  const auto file = source.bytes();
  auto budget = TiffParseBudget::for_input(file.size());
  // Leaves out the holder's base, because parse_ifd receives the base as a separate argument. The
  // note_start below is used as a base itself and so includes it.
  const std::uint64_t at = std::uint64_t{note->data_offset} + header->length;
  if (at > std::numeric_limits<std::uint32_t>::max()) return std::unexpected(tiff_error_to_decoder_error(tiff_eof()));
  static constexpr std::uint16_t kSubs[] = {kMakerNoteSub};
  auto makernote = parse_ifd(file, static_cast<std::uint32_t>(at), holder->base, holder->corr, holder->endian, kSubs, budget);
  if (!makernote) return std::unexpected(tiff_error_to_decoder_error(makernote.error()));
  const std::uint64_t note_start = std::uint64_t{holder->base} + note->data_offset;

  // These two directories are parsed separately because their offsets count from the start of the
  // maker note, while the note's own directory is parsed with the holder's base.
  auto equipment = note_sub_ifd(*makernote, kEquipment, note_start, file, budget, false);
  if (!equipment) return std::unexpected(equipment.error());
  // Once attached, the directory is found by lens_search under this key and by find_in_tree when
  // it walks the sub-directories.
  if (*equipment) makernote->sub_ifds[kEquipment] = {std::move(**equipment)};
  // Skipped for the header kinds without such a directory; white_balance then depends on the red
  // and blue entries, or on a black level tag elsewhere in the tree.
  if (header->image_processing) {
    auto processing = note_sub_ifd(*makernote, kImageProcessing, note_start, file, budget, true);
    if (!processing) return std::unexpected(processing.error());
    if (*processing) makernote->sub_ifds[kImageProcessing] = {std::move(**processing)};
  }
  return std::make_unique<OrfDecoder>(std::move(*camera), std::move(tiff), std::move(*makernote), db);
}

}  // namespace ambrisa::raw

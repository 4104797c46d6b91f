// Leaf MOS: make and model in the XMP packet, the raw data in a tiled
// directory (16-bit words or lossless JPEG in strips of 8 rows), the neutral
// point as text in the Leaf metadata.
#include <charconv>
#include <limits>

#include "../decompress/ljpeg.hpp"
#include "ambrisa/raw/packed.hpp"
#include "decoders.hpp"
#include "frame.hpp"
#include "ifd_image.hpp"

namespace ambrisa::raw {

namespace {

// Stands for a white balance level that isn't known. leaf_white_balance fills a whole unset
// balance with it, uses it for a line that doesn't parse, and puts it in the fourth channel.
constexpr float kNan = std::numeric_limits<float>::quiet_NaN();

// Takes the text between the first opening and the first closing tag for the key, from the first
// directory that has tag 700. For key "Make" and the packet "<tiff:Make>ABCD</tiff:Make>", begin
// is 0, the opening tag has 11 characters and end is 15, so the 4 characters from 11 on are
// returned. The result is a copy, so it doesn't depend on the packet's bytes.
RawResult<std::string> mos_xmp_value(const TiffFile& tiff, const std::string& key) {
  const Entry* xmp = nullptr;
  for (const auto& ifd : tiff.ifds)
    if ((xmp = ifd.get(700))) break;
  if (!xmp) return std::unexpected(missing_tag_error(TiffCommonTag::Xmp));
  auto bytes = xmp->value.get_data();
  if (!bytes) return std::unexpected(RawDecodeError::failed("The MOS XMP packet is not a byte value."));
  const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  const std::string open = "<tiff:" + key + ">", close = "</tiff:" + key + ">";
  const auto begin = text.find(open);
  const auto end = text.find(close);
  // The last test rejects a closing tag that starts before the opening one ends; without it the
  // unsigned length below would wrap.
  if (begin == std::string_view::npos || end == std::string_view::npos || end < begin + open.size()) {
    return std::unexpected(RawDecodeError::failed("MOS: Couldn't find XMP tag " + key));
  }
  return std::string(text.substr(begin + open.size(), end - begin - open.size()));
}

// The scan cut at its restart markers into strips of 8 rows, each decoded as
// a frame of its own (a restart resets the prediction as a frame start does).
RawResult<PixelArrayU16> decode_mos_ljpeg(std::span<const std::uint8_t> data, bool interlaced, std::size_t width,
                                          std::size_t height, bool dummy) {
  auto stream = parse_ljpeg(data);
  if (!stream) return std::unexpected(stream.error());
  // The frame counts columns per component, so the row width in samples is the product: 3000
  // columns of 2 components make 6000. The row spans below are cut by the image width, so a frame
  // of another width must stop here.
  if (std::size_t{stream->sof.width} * stream->sof.cps != width) {
    return std::unexpected(RawDecodeError::failed("MOS: the lossless JPEG frame is " +
                                                  std::to_string(std::size_t{stream->sof.width} * stream->sof.cps) +
                                                  " samples wide where the image is " + std::to_string(width) + "."));
  }
  // Holds the offset in the scan where each strip's data begins. The first strip has no marker
  // before it, hence the initial 0.
  std::vector<std::size_t> starts{0};
  const auto scan = stream->data;
  for (std::size_t i = 0; i + 1 < scan.size(); ++i) {
    if (scan[i] != 0xFF) continue;
    const std::uint8_t m = scan[i + 1];
    // D0 to D7 are the eight restart markers; the strip begins after the marker's two bytes.
    if (m >= 0xD0 && m <= 0xD7) starts.push_back(i + 2);
    // A marker's second byte is stepped over so that it isn't examined again. After FF FF the step
    // is left out, because the second FF may itself begin a marker.
    if (m != 0x00 && m != 0xFF) ++i;
  }
  // Rounds up so that a short last strip counts: 20 rows give 27 / 8 = 3 strips, of 8, 8 and 4
  // rows. A different number of markers is an error, since starts is indexed by strip number
  // below.
  const std::size_t expected = (height + 7) / 8;
  if (starts.size() != expected) {
    return std::unexpected(RawDecodeError::failed("MOS: expecting " + std::to_string(expected) + " strips found " +
                                                  std::to_string(starts.size())));
  }
  // The strips run in parallel, so each call changes its own copy of the stream and just reads the
  // shared scan and starts.
  auto out = try_decode_row_groups_parallel(width, height, 8, dummy, [&](std::span<std::uint16_t> rows, std::size_t first) {
    LjpegStream strip = *stream;
    // The frame header describes the full image; the height is replaced by the rows of this group,
    // which may be fewer than 8 at the bottom.
    strip.sof.height = static_cast<unsigned>(rows.size() / width);
    // The data is not cut at the next marker but runs on to the end of the scan, so the strip's
    // height is what bounds the decoding.
    strip.data = scan.subspan(starts[first / 8]);
    return ljpeg_decode_frame(strip, rows);
  });
  if (!out || dummy || !interlaced) return out;
  // Interlaced: decoded rows alternate between the top and the bottom half.
  PixelArrayU16 placed{std::vector<std::uint16_t>(width * height, 0), width, height, true};
  for (std::size_t u = 0; u < height; ++u) {
    // Even rows fill the image from the top down, odd rows from the bottom up. With 6 rows,
    // decoded rows 0 to 5 go to 0, 5, 1, 4, 2, 3. Each target is hit once, for odd heights too.
    const std::size_t to = u % 2 == 0 ? u / 2 : height - 1 - (u - 1) / 2;
    std::copy_n(out->data.begin() + static_cast<std::ptrdiff_t>(u * width), width,
                placed.data.begin() + static_cast<std::ptrdiff_t>(to * width));
  }
  return placed;
}

// The neutral point: four lines of numbers 44 bytes after "NeutObj_neutrals".
std::array<float, 4> leaf_white_balance(std::span<const std::uint8_t> bytes) {
  const std::array<float, 4> unset{kNan, kNan, kNan, kNan};
  // Keeps the subtractions of 71 and 2 from the unsigned size below from wrapping.
  if (bytes.size() < 71) return unset;
  constexpr std::string_view kKey = "NeutObj_neutrals";
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  const auto i = text.find(kKey);
  if (i == std::string_view::npos || i > bytes.size() - 71) return unset;
  // The 44 counts from the first character of the key, not from its end. The text must be closed
  // by a zero byte that isn't the last byte of the metadata; otherwise the balance stays unset.
  const auto nul = text.find('\0', i + 44);
  if (nul == std::string_view::npos || nul > bytes.size() - 2) return unset;
  std::string_view lines = text.substr(i + 44, nul - (i + 44));
  std::vector<float> values;
  while (!lines.empty()) {
    const auto lf = lines.find('\n');
    const std::string_view piece = lines.substr(0, lf);
    float v = kNan;
    const auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), v);
    // The number must fill the whole line: an empty line or a trailing character makes the value
    // NaN, yet it still counts as one of the four. A line feed after the last number adds no fifth
    // value, because the loop ends on empty text.
    if (ec != std::errc() || end != piece.data() + piece.size()) v = kNan;
    values.push_back(v);
    if (lf == std::string_view::npos) break;
    lines.remove_prefix(lf + 1);
  }
  if (values.size() != 4) return unset;
  // The first number is divided by each of the other three: 1000, 500, 1000, 800 give 2, 1 and
  // 1.25. A NaN in the first line therefore spoils the three levels, a NaN in a later line just
  // its own.
  return {values[0] / values[1], values[0] / values[2], values[0] / values[3], kNan};
}

// Holds the camera record and the parsed directories; the pixels are read from the source when
// decode_raw_image is called. The directory list must not be empty, as both operations use its
// front.
class MosDecoder final : public RawDecoder {
 public:
  MosDecoder(Camera camera, TiffFile tiff) : camera_(std::move(camera)), tiff_(std::move(tiff)) {}
  RawFormatKind format_kind() const override { return RawFormatKind::Mos; }
  RawResult<RawMetadata> decode_metadata(const RawSource& source, const RawDecodeParams&) const override {
    return camera_metadata(tiff_.ifds.front(), camera_, source);
  }
  RawResult<RawImage> decode_raw_image(const RawSource& source, const RawDecodeParams&, bool dummy) const override {
    auto raws = tiff_find_ifds_with_tag(tiff_, 324);
    if (raws.empty()) return std::unexpected(RawDecodeError::failed("Failed to find a IFD with TileOffsets tag"));
    const Ifd& raw = *raws.front();
    const Entry* w = raw.get(256);
    if (!w) return std::unexpected(missing_tag_error(TiffCommonTag::ImageWidth));
    const Entry* h = raw.get(257);
    if (!h) return std::unexpected(missing_tag_error(TiffCommonTag::ImageLength));
    const std::uint64_t width = w->value.force_usize(0), height = h->value.force_usize(0);
    if (auto ok = check_image_size(width, height); !ok) return std::unexpected(ok.error());
    // The entry is there because the directory was found by this tag. Just the first tile offset
    // is used: the image is taken as one run of data from there to the end of the file.
    auto data = subview_until_eof(source.bytes(), raw.get(324)->value.force_usize(0));
    if (!data) return std::unexpected(data.error());
    const Entry* compression = raw.get(259);
    if (!compression) return std::unexpected(missing_tag_error(TiffCommonTag::Compression));
    const std::size_t wd = static_cast<std::size_t>(width), ht = static_cast<std::size_t>(height);
    RawResult<PixelArrayU16> samples;
    switch (compression->value.force_u32(0)) {
      case 1:
        if (!dummy) {
          if (auto ok = need_bytes(*data, width * height * 2, "MOS"); !ok) return std::unexpected(ok.error());
        }
        // The byte order comes from the first directory, not from the one that holds the pixels.
        samples = tiff_.ifds.front().endian == Endian::Big ? decode_16be(*data, wd, ht, dummy) : decode_16le(*data, wd, ht, dummy);
        break;
      case 7:
      // Both codes lead to the same lossless JPEG path. The "interlaced" hint has an effect here
      // alone; 16-bit words keep their row order.
      case 99: samples = decode_mos_ljpeg(*data, camera_.has_hint("interlaced"), wd, ht, dummy); break;
      default:
        return std::unexpected(unsupported_camera_error(
            "MOS: unsupported compression " + std::to_string(compression->value.force_u32(0)), camera_));
    }
    if (!samples) return std::unexpected(samples.error());
    const Entry* leaf = nullptr;
    for (const auto& ifd : tiff_.ifds)
      if ((leaf = ifd.get(34310))) break;
    // Metadata that is missing or not bytes fails the decode, while metadata without a usable
    // neutral point gives a NaN balance and the image is still returned.
    if (!leaf) return std::unexpected(missing_tag_error(TiffCommonTag::LeafMetadata));
    auto bytes = leaf->value.get_data();
    if (!bytes) return std::unexpected(RawDecodeError::failed("The Leaf metadata is not a byte value."));
    return new_cfa_raw_image(camera_, std::move(*samples), leaf_white_balance(*bytes), std::nullopt, dummy);
  }

 private:
  Camera camera_;
  TiffFile tiff_;
};

}  // namespace

DecoderResult new_mos_decoder(const RawSource&, TiffFile tiff, const CameraDatabase& db) {
  auto make = mos_xmp_value(tiff, "Make");
  if (!make) return std::unexpected(make.error());
  auto model = mos_xmp_value(tiff, "Model");
  if (!model) return std::unexpected(model.error());
  // The model is looked up without its part in brackets: "X 22(AB)" becomes "X 22". Without a
  // bracket, find returns npos and the whole text is kept.
  const std::string cut = model->substr(0, model->find('('));
  auto camera = lookup_camera(db, *make, cut, "");
  if (!camera) return std::unexpected(camera.error());
  return std::make_unique<MosDecoder>(std::move(*camera), std::move(tiff));
}

}  // namespace ambrisa::raw

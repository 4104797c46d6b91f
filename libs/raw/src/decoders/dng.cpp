// DNG: the raw directory's data decoded with its own camera description.
#include <cmath>
#include <limits>

#include "ambrisa/raw/demosaic.hpp"
#include "ambrisa/raw/white_balance.hpp"
#include "decoders.hpp"
#include "ifd_image.hpp"
#include "previews.hpp"

namespace ambrisa::raw {

namespace {

// Decodes a DNG from its own tags: it finds the raw directory, derives a camera description from
// it and the root, and combines that with the decoded samples, levels and white balance. The
// camera database supplies only names, hints and parameters. Image and metadata requests share the
// directory search and the geometry checks, so a bad crop or pattern fails both. Previews and
// directory queries read the TIFF held by the decoder.
bool is_dng_raw_ifd(const Ifd& ifd) {
  // Bit 0 marks a reduced-size image, so types 1 and 5 are both skipped. A directory without the
  // tag is still a candidate.
  if (const Entry* sub = ifd.get(TiffCommonTag::NewSubFileType); sub && (sub->value.force_u32(0) & 1) != 0) return false;
  const Entry* c = ifd.get(TiffCommonTag::Compression);
  if (!c) return false;
  const std::uint16_t v = c->value.force_u16(0);
  return v == 1 || v == 7 || v == 8 || v == 34892 || v == 52546;
}

// The first directory that qualifies wins. The pointer refers into `tiff`, so it is valid only
// while that TIFF stays in place; null means no directory qualifies.
const Ifd* find_dng_raw_ifd(const TiffFile& tiff) {
  for (const Ifd* ifd : tiff_find_ifds_with_tag(tiff, 259))
    if (is_dng_raw_ifd(*ifd)) return ifd;
  return nullptr;
}

// Adds one colour matrix to the map. The matrix and its illuminant are looked up separately, each
// in the first top-level directory that has the tag; sub-directories are not searched.
void read_dng_color_matrix(const TiffFile& tiff, std::map<Illuminant, std::vector<float>>& map, std::uint16_t illuminant_tag,
                           std::uint16_t matrix_tag) {
  const Entry* matrix = nullptr;
  for (const auto& ifd : tiff.ifds)
    if ((matrix = ifd.get(matrix_tag))) break;
  if (!matrix) return;
  // D65 stands in when the illuminant tag is missing or its code is unknown.
  Illuminant illuminant = Illuminant::D65;
  for (const auto& ifd : tiff.ifds) {
    if (const Entry* e = ifd.get(illuminant_tag)) {
      illuminant = illuminant_from_code(e->value.force_u16(0)).value_or(Illuminant::D65);
      break;
    }
  }
  const std::size_t n = matrix->value.count();
  // Twelve values are enough for four colour rows of three; an empty or longer matrix is left out
  // without an error.
  if (n == 0 || n > 12) return;
  std::vector<float> values(n);
  for (std::size_t i = 0; i < n; ++i) values[i] = matrix->value.force_f32(i);
  // Assignment replaces a matrix already stored for the same illuminant, so of two that share one
  // the later call's stays.
  map[illuminant] = std::move(values);
}

// The pattern of CFAPattern; a CFARepeatPatternDim that gives the pattern
// another shape than its number of codes does is refused, since the colours
// would land on the wrong sites.
RawResult<CFA> cfa_from_tiff(const Ifd& raw) {
  const Entry* pattern = raw.get(TiffCommonTag::CFAPattern);
  if (!pattern) return std::unexpected(missing_tag_error(TiffCommonTag::CFAPattern));
  auto cfa = cfa_text_from_tiff(pattern->value);
  if (!cfa) return cfa;
  if (!cfa->is_valid()) return std::unexpected(RawDecodeError::failed("The DNG's CFAPattern holds no colours."));
  // The repeat size is stored as rows, then columns, hence height before width. A tag with fewer
  // than two values is ignored.
  if (const Entry* dim = raw.get(TiffCommonTag::CFARepeatPatternDim); dim && dim->value.count() >= 2) {
    if (dim->value.force_u16(0) != cfa->height || dim->value.force_u16(1) != cfa->width) {
      return std::unexpected(RawDecodeError::failed("The CFA pattern of " + std::to_string(pattern->value.count()) +
                                                    " values does not match its repeat size."));
    }
  }
  return cfa;
}

// Builds a camera from the DNG alone. `width` and `height` are those of the full stored image, and
// both areas are turned from TIFF coordinates into margins measured from its edges.
RawResult<Camera> dng_crop_and_cfa(const TiffFile& tiff, const Ifd& raw, std::size_t width, std::size_t height) {
  Camera cam;
  const Ifd& root = tiff.ifds.front();
  if (const Entry* e = root.get(TiffCommonTag::Make)) cam.make = e->value.first_string().value_or("");
  if (const Entry* e = root.get(TiffCommonTag::Model)) cam.model = e->value.first_string().value_or("");
  cam.clean_make = cam.make;
  cam.clean_model = cam.model;
  cam.mode = "dng";
  std::size_t left = 0, top = 0;
  if (const Entry* a = raw.get(TiffCommonTag::ActiveArea)) {
    top = a->value.force_usize(0);
    left = a->value.force_usize(1);
    const std::size_t bottom = a->value.force_usize(2), right = a->value.force_usize(3);
    // These tests must precede the margins, whose unsigned subtractions would wrap round for an
    // area outside the image.
    if (left > right || top > bottom || right > width || bottom > height) {
      return std::unexpected(RawDecodeError::failed("The DNG active area lies outside the image."));
    }
    // For a 6000 x 4000 image with top 20, left 100, bottom 3980 and right 5900, the margins are
    // 100, 20, 100, 20.
    cam.active_area = Margins{left, top, width - right, height - bottom};
  }
  const Entry* origin = raw.get(50719);
  const Entry* size = raw.get(50720);
  if (origin && size) {
    // The crop origin is relative to the active area, so its corner is added. With left 100 and
    // top 20, an origin of 8, 8 becomes x 108, y 28.
    const std::size_t x = origin->value.force_usize(0) + left, y = origin->value.force_usize(1) + top;
    const std::size_t w = size->value.force_usize(0), h = size->value.force_usize(1);
    // The position is tested first so that width - x cannot wrap, and comparing against the
    // remainder avoids a sum that could overflow.
    if (x > width || y > height || w > width - x || h > height - y) {
      return std::unexpected(RawDecodeError::failed("The DNG default crop lies outside the image."));
    }
    cam.crop_area = Margins{x, y, width - (x + w), height - (y + h)};
  }
  const Entry* photometric = raw.get(TiffCommonTag::PhotometricInt);
  if (!photometric) return std::unexpected(missing_tag_error(TiffCommonTag::PhotometricInt));
  // LinearRaw and BlackIsZero (monochrome) data carry every component of a
  // pixel, so only the other interpretations need a colour filter pattern.
  const std::uint16_t interpretation = photometric->value.force_u16(0);
  if (interpretation != 34892 && interpretation != 1) {
    auto cfa = cfa_from_tiff(raw);
    if (!cfa) return std::unexpected(cfa.error());
    // The pattern repeats, so only the remainder of the offset counts: with a pattern two wide, a
    // left edge of 101 shifts it by 1 and one of 100 by 0.
    cam.cfa = cam.active_area ? shift_cfa_pattern(*cfa, left % cfa->width, top % cfa->height) : *cfa;
  }
  read_dng_color_matrix(tiff, cam.color_matrix, 50778, 50721);
  read_dng_color_matrix(tiff, cam.color_matrix, 50779, 50722);
  // With a linearization table the stored bit depth no longer describes the sample values, so 16
  // is used instead.
  if (raw.has(TiffCommonTag::Linearization)) {
    cam.real_bps = 16;
  } else if (const Entry* bits = raw.get(TiffCommonTag::BitsPerSample)) {
    cam.real_bps = bits->value.force_u32(0);
  }
  return cam;
}

// Owns the parsed TIFF and refers to the database. Every request works from these two and the
// source it is given, and the methods leave both unchanged.
class DngDecoder final : public RawDecoder {
 public:
  // The database is kept by reference and must outlive the decoder.
  DngDecoder(TiffFile tiff, const CameraDatabase& db) : tiff_(std::move(tiff)), db_(db) {}

  // Tags and levels are checked in the same way for a dummy request, so it fails on bad tags like
  // a real one; only the pixel decoding is skipped.
  RawResult<RawImage> decode_raw_image(const RawSource& source, const RawDecodeParams&, bool dummy) const override {
    auto area = raw_area();
    if (!area) return std::unexpected(area.error());
    const Ifd* raw = area->raw;
    const std::size_t width = area->width, height = area->height;
    const Entry* spp = raw->get(TiffCommonTag::SamplesPerPixel);
    if (!spp) return std::unexpected(missing_tag_error(TiffCommonTag::SamplesPerPixel));
    const Entry* bps = raw->get(TiffCommonTag::BitsPerSample);
    if (!bps) return std::unexpected(missing_tag_error(TiffCommonTag::BitsPerSample));
    const std::size_t cpp = spp->value.force_usize(0);
    const std::uint32_t bits = bps->value.force_u32(0);
    // The count multiplies the row width and the number of levels below, so it is bounded before
    // use.
    if (cpp == 0 || cpp > 16) return std::unexpected(RawDecodeError::failed("The DNG has " + std::to_string(cpp) + " samples per pixel."));
    if (bits > 32) return std::unexpected(RawDecodeError::failed("The DNG has " + std::to_string(bits) + " bits per sample."));

    Orientation orientation;
    if (const Entry* o = tiff_.ifds.front().get(TiffCommonTag::Orientation)) {
      const std::uint16_t v = o->value.force_u16(0);
      // The tag counts from 1 and the stored orientation from 0, so 6 becomes 5. Any other value
      // leaves the default.
      if (v >= 1 && v <= 8) orientation = static_cast<std::uint8_t>(v - 1);
    }
    auto cam = dng_crop_and_cfa(tiff_, *raw, width, height);
    if (!cam) return std::unexpected(cam.error());
    // A record for the "dng" mode is preferred to the plain one. A camera missing from the
    // database is no error, as the DNG describes itself; geometry, pattern and matrices stay the
    // file's own even when a record is found.
    auto known = camera_from_ifd(db_, tiff_.ifds.front(), "dng");
    if (!known) known = camera_from_ifd(db_, tiff_.ifds.front(), "");
    if (known) {
      cam->clean_make = known->clean_make;
      cam->clean_model = known->clean_model;
      cam->hints.insert(cam->hints.end(), known->hints.begin(), known->hints.end());
      cam->params.insert(known->params.begin(), known->params.end());
    }

    std::optional<BlackLevel> black;
    if (const Entry* b = raw->get(TiffCommonTag::BlackLevels)) {
      BlackLevel level;
      // Integer levels become fractions over 1, so a stored 512 is 512/1, while rationals are
      // taken as they are. Other types are refused.
      if (const auto* s = std::get_if<std::vector<std::uint16_t>>(&b->value.v)) {
        for (auto v : *s) level.levels.push_back({v, 1});
      } else if (const auto* l = std::get_if<std::vector<std::uint32_t>>(&b->value.v)) {
        for (auto v : *l) level.levels.push_back({v, 1});
      } else if (const auto* r = std::get_if<std::vector<Rational>>(&b->value.v)) {
        level.levels = *r;
      } else {
        return std::unexpected(RawDecodeError::failed("Unsupported BlackLevel type: " + b->value.type_name()));
      }
      if (const Entry* dim = raw->get(50713)) {
        // Rows come before columns here too. Anything but two 16-bit values leaves the default
        // repeat size, which the count check below then tests.
        if (const auto* s = std::get_if<std::vector<std::uint16_t>>(&dim->value.v); s && s->size() == 2) {
          level.height = (*s)[0];
          level.width = (*s)[1];
        }
      }
      level.cpp = cpp;
      // A 2 x 2 repeat needs 4 values at one sample per pixel and 12 at three.
      if (level.width * level.height * cpp != level.levels.size()) {
        return std::unexpected(RawDecodeError::failed("The DNG BlackLevel holds " + std::to_string(level.levels.size()) +
                                                      " values where its repeat size needs " +
                                                      std::to_string(level.width * level.height * cpp) + "."));
      }
      black = std::move(level);
    }
    WhiteLevel white;
    if (const Entry* wl = raw->get(TiffCommonTag::WhiteLevel)) {
      for (std::size_t i = 0; i < wl->value.count(); ++i) white.levels.push_back(wl->value.force_u32(i));
      // A single level holds for every component, so with three samples per pixel one 4095 becomes
      // three.
      if (white.levels.size() == 1 && cpp > 1) white.levels.assign(cpp, white.levels.front());
    } else {
      white = white_level_from_bits(bits, cpp);
    }
    const Entry* pi = raw->get(TiffCommonTag::PhotometricInt);
    if (!pi) return std::unexpected(missing_tag_error(TiffCommonTag::PhotometricInt));
    RawPhotometric photometric;
    switch (pi->value.force_u16(0)) {
      case 1: photometric = PhotometricBlackIsZero{}; break;
      // The pattern is copied into the photometric value here, before the camera is moved away
      // below.
      case 32803: photometric = PhotometricCfa{CfaConfig{cam->cfa, cam->plane_color}}; break;
      case 34892: photometric = PhotometricLinearRaw{}; break;
      default:
        return std::unexpected(RawDecodeError::failed("Unsupported DNG photometric interpretation " +
                                                      std::to_string(pi->value.force_u16(0))));
    }
    RawPixels pixels;
    // The placeholder has the real dimensions but no samples. Its width counts samples, not
    // pixels: 6000 pixels of three samples give 18000.
    if (dummy) {
      PixelArrayU16 empty;
      empty.width = width * cpp;
      empty.height = height;
      pixels = std::move(empty);
    } else {
      auto decoded = decode_ifd_image(*raw, source);
      if (!decoded) return std::unexpected(decoded.error());
      pixels = std::move(*decoded);
    }
    NewRawImage args;
    // The white balance reads the camera, so it must be computed before the next line moves it.
    args.wb_coeffs = dng_white_balance(tiff_.ifds, *cam);
    args.camera = std::move(*cam);
    args.data = std::move(pixels);
    args.cpp = cpp;
    args.photometric = std::move(photometric);
    args.black_level = std::move(black);
    args.white_level = std::move(white);
    args.dng = true;
    args.dummy = dummy;
    auto image = new_raw_image(std::move(args));
    if (!image) return image;
    // The orientation is not among the arguments above, so it is set on the finished image.
    image->orientation = orientation;
    return image;
  }

  // The names are the camera database's when it knows the camera, else the
  // DNG's own (its Make and Model as stored).
  RawResult<RawMetadata> decode_metadata(const RawSource& source, const RawDecodeParams&) const override {
    auto area = raw_area();
    if (!area) return std::unexpected(area.error());
    // Only the names matter for this result, yet a bad crop or colour pattern still makes the call
    // fail.
    auto cam = dng_crop_and_cfa(tiff_, *area->raw, area->width, area->height);
    if (!cam) return std::unexpected(cam.error());
    if (auto known = camera_from_ifd(db_, tiff_.ifds.front(), ""); known) {
      cam->clean_make = known->clean_make;
      cam->clean_model = known->clean_model;
    }
    auto exif = read_exif(tiff_.ifds.front(), source.bytes());
    if (!exif) return std::unexpected(tiff_error_to_decoder_error(exif.error()));
    return new_raw_metadata(*cam, std::move(*exif), std::nullopt);
  }

  RawResult<std::optional<RasterImage>> full_image(const RawSource& source, const RawDecodeParams& params) const override {
    // There is just one full image, so any other index answers with nothing rather than an error.
    if (params.image_index != 0) return std::nullopt;
    const Ifd& root = tiff_.ifds.front();
    auto it = root.sub_ifds.find(330);
    if (it == root.sub_ifds.end()) return std::nullopt;
    for (const Ifd& sub : it->second) {
      const Entry* kind = sub.get(TiffCommonTag::NewSubFileType);
      // The first sub-directory whose type is exactly 1 is used, and a failure to read it is
      // returned instead of trying the next.
      if (kind && kind->value.force_u32(0) == 1) {
        auto image = image_from_ifd_strip(sub, source);
        if (!image) return std::unexpected(image.error());
        return std::move(*image);
      }
    }
    return std::nullopt;
  }

  RawResult<std::optional<RasterImage>> thumbnail_image(const RawSource& source, const RawDecodeParams&) const override {
    const Ifd& root = tiff_.ifds.front();
    const Entry* kind = root.get(TiffCommonTag::NewSubFileType);
    // The root directory itself serves as the thumbnail, but only when its type is 1.
    if (!kind || kind->value.force_u16(0) != 1) return std::nullopt;
    auto image = image_from_ifd_strip(root, source);
    if (!image) return std::unexpected(image.error());
    return std::move(*image);
  }

  // Directories are handed out as copies, so they stay valid after the decoder is gone.
  RawResult<std::optional<std::shared_ptr<const Ifd>>> ifd_of_kind(std::uint8_t kind) const override {
    const Ifd& root = tiff_.ifds.front();
    auto first_sub = [&](std::uint16_t tag) -> std::optional<std::shared_ptr<const Ifd>> {
      auto it = root.sub_ifds.find(tag);
      if (it == root.sub_ifds.end() || it->second.empty()) return std::nullopt;
      return std::make_shared<const Ifd>(it->second.front());
    };
    // Collects the listed tags that are present into a new directory with the same byte order.
    // Absent tags are skipped, so the result may be empty but is never nullopt.
    auto gather = [](const Ifd& from, std::initializer_list<std::uint16_t> tags) {
      auto out = std::make_shared<Ifd>();
      out->endian = from.endian;
      for (std::uint16_t tag : tags)
        if (const Entry* e = from.get(tag)) out->entries[tag] = *e;
      return std::optional<std::shared_ptr<const Ifd>>(std::move(out));
    };
    switch (kind) {
      case 1:
      // Both kinds need the raw directory: 1 returns all of it, 6 only the listed tags.
      case 6: {
        const Ifd* raw = find_dng_raw_ifd(tiff_);
        if (!raw) return std::unexpected(RawDecodeError::failed("TODO: Unsupported DNG compression"));
        if (kind == 1) return std::optional<std::shared_ptr<const Ifd>>(std::make_shared<const Ifd>(*raw));
        return gather(*raw, {51008, 51009, 51022, 51041, 50733, 50737, 50738, 50935, 52525, 50723, 50724, 52530,
                             50964, 50965, 52532});
      }
      case 2: return std::nullopt;
      case 3: return first_sub(34665);
      case 4: return first_sub(34853);
      case 5:
        // These tags are taken from the root directory, unlike those of kind 6.
        return gather(root, {50941, 50938, 50939, 52537, 50937, 51107, 50982, 50981, 51108, 50936, 50942, 50940, 50740,
                             50741, 50727, 50730, 50731, 50732, 50734, 50735, 50831, 50832, 50833, 50834, 50934, 51110,
                             51109, 51177, 51178, 51179, 51180, 51181, 52543});
      // Every kind without a case, 0 included, gets the root directory.
      default: return std::optional<std::shared_ptr<const Ifd>>(std::make_shared<const Ifd>(root));
    }
  }

  RawFormatKind format_kind() const override { return RawFormatKind::Dng; }

 private:
  // `raw` points into the decoder's own TIFF, so an area must not outlive the decoder.
  struct RawArea {
    const Ifd* raw = nullptr;
    std::size_t width = 0, height = 0;
  };
  // The raw directory and its size, which both the image and the metadata need.
  RawResult<RawArea> raw_area() const {
    const Ifd* raw = find_dng_raw_ifd(tiff_);
    if (!raw) return std::unexpected(RawDecodeError::failed("TODO: Unsupported DNG compression"));
    const Entry* w = raw->get(TiffCommonTag::ImageWidth);
    if (!w) return std::unexpected(missing_tag_error(TiffCommonTag::ImageWidth));
    const Entry* h = raw->get(TiffCommonTag::ImageLength);
    if (!h) return std::unexpected(missing_tag_error(TiffCommonTag::ImageLength));
    return RawArea{raw, static_cast<std::size_t>(w->value.force_usize(0)), static_cast<std::size_t>(h->value.force_usize(0))};
  }

  // Held for the decoder's whole life, since directory pointers taken during a request refer into
  // it.
  TiffFile tiff_;
  const CameraDatabase& db_;
};

}  // namespace

// Nothing is checked here: a DNG without a usable raw directory still gets a decoder, and the
// error appears when the image or metadata is requested.
DecoderResult new_dng_decoder(TiffFile tiff, const CameraDatabase& db) {
  return std::make_unique<DngDecoder>(std::move(tiff), db);
}

}  // namespace ambrisa::raw

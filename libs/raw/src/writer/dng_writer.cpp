// The DNG document and its frames: IFD 0 with the version and camera-profile
// tags, the raw image's size, level, colour and photometric tags, and the
// EXIF directory every DNG carries.
#include "ambrisa/raw/dng_writer.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "dng_tags.hpp"

namespace ambrisa::raw {

namespace {

using namespace dng_tags;

// XYZ (D65) to linear sRGB: the colour matrix of an image with sRGB primaries.
constexpr float kXyzToLinearSrgb[9] = {3.2404542f, -1.5371385f, -0.4985314f, -0.9692660f, 1.8760108f,
                                       0.0415560f, 0.0556434f,  -0.2040259f, 1.0572252f};
constexpr const char* kUnnamedCamera = "Ambrisa linear export";

TiffValue shorts(std::vector<std::uint16_t> v) { return TiffValue{std::move(v)}; }
TiffValue longs(std::vector<std::uint32_t> v) { return TiffValue{std::move(v)}; }
TiffValue bytes(std::vector<std::uint8_t> v) { return TiffValue{std::move(v)}; }
TiffValue ascii(std::string text) { return TiffValue{TiffAscii{{text}, {}}}; }

// Make and model are chosen separately: the cleaned form wins where it is filled in. The space is
// added only between two non-blank parts, so a missing make leaves no leading blank.
std::string camera_model_name(const Camera& camera) {
  const std::string& make = camera.clean_make.empty() ? camera.make : camera.clean_make;
  const std::string& model = camera.clean_model.empty() ? camera.model : camera.clean_model;
  std::string name = make;
  if (!make.empty() && !model.empty()) name += ' ';
  name += model;
  return name.empty() ? kUnnamedCamera : name;
}

// One sample per pixel without a filter pattern carries no colour to calibrate. A filter-pattern
// image also has cpp 1 but does carry colour, hence the second test.
bool profile_tags_due(const RawImage& image) {
  return image.cpp > 1 || std::holds_alternative<PhotometricCfa>(image.photometric);
}

// Refuses images the file format or the tags cannot describe, before anything is written.
TiffResult<void> check_image(const RawImage& image, bool compress, std::uint8_t predictor) {
  if (image.width == 0 || image.height == 0 || image.cpp == 0) {
    return std::unexpected(tiff_general("An empty image cannot be written as DNG."));
  }
  // put_raw_image narrows both sides to 16 bits for the active area and relies on this limit. It
  // also bounds the sample count formed below.
  if (image.width > 65535 || image.height > 65535) {
    return std::unexpected(tiff_general("A DNG image side cannot exceed 65535 pixels; this image is " +
                                        std::to_string(image.width) + " x " + std::to_string(image.height) + "."));
  }
  if (image.cpp > 4) return std::unexpected(tiff_general("A DNG image cannot have more than 4 samples per pixel."));
  const std::size_t samples = image.width * image.height * image.cpp;
  // Uncompressed samples take four bytes as float and two otherwise. The limit below also leaves 1
  // MiB of the offset range for directories and tag values. Compressed images skip it, as their
  // size is unknown before encoding.
  const bool is_float = std::holds_alternative<PixelArrayF32>(image.data);
  // Uncompressed data alone would reach past what 32-bit offsets address.
  if (!compress && static_cast<std::uint64_t>(samples) * (is_float ? 4 : 2) > 0xFFFFFFFFull - (1u << 20)) {
    return std::unexpected(TiffError{TiffError::Kind::Overflow,
                                     "The image is too large for a DNG file, whose offsets cannot address more than 4 GiB."});
  }
  const std::size_t have = std::visit([](const auto& a) { return a.data.size(); }, image.data);
  if (have < samples) return std::unexpected(tiff_general("The image holds fewer samples than its size needs."));
  if (image.white_level.levels.size() != image.cpp) return std::unexpected(tiff_general("Whitelevel sample count must match cpp"));
  const auto& black = image.black_level;
  // One level is needed per pattern cell and sample: a 2 x 2 pattern with cpp 1 needs 4. Emptiness
  // is tested separately because a 0 x 0 pattern with no levels would pass the product test.
  if (black.levels.empty() || black.levels.size() != black.width * black.height * black.cpp) {
    return std::unexpected(tiff_general("The black level count does not match its repeat pattern."));
  }
  for (const auto& level : black.levels) {
    if (level.d == 0) return std::unexpected(tiff_general("A black level has a zero denominator."));
  }
  if (black.width > 65535 || black.height > 65535) return std::unexpected(tiff_general("The black level repeat pattern is too large."));
  if (std::holds_alternative<PhotometricBlackIsZero>(image.photometric) && image.cpp != 1) {
    return std::unexpected(tiff_general("A single-channel DNG image must have one sample per pixel."));
  }
  if (const auto* cfa = std::get_if<PhotometricCfa>(&image.photometric)) {
    const auto& pattern = cfa->config.cfa;
    if (!pattern.is_valid() || image.cpp != 1) {
      return std::unexpected(tiff_general("A colour filter array image needs a valid pattern and one sample per pixel."));
    }
    const std::size_t colors = pattern.unique_colors();
    if (colors != 1 && colors != 3 && colors != 4) {
      return std::unexpected(tiff_general("A colour filter pattern must hold 1, 3 or 4 distinct colours."));
    }
    if (cfa->config.colors.empty()) return std::unexpected(tiff_general("A colour filter array image needs its plane colours."));
  }
  if (std::holds_alternative<PhotometricLinearRaw>(image.photometric) && image.cpp != 1 && image.cpp != 3) {
    return std::unexpected(tiff_general("A linear DNG image must have one or three samples per pixel."));
  }
  // new_ljpeg_encoder has the same limits; testing them here refuses a bad value before any tag is
  // added. Float images skip the depth test because put_raw_image turns them into 16-bit samples.
  if (compress) {
    if (predictor < 1 || predictor > 7) {
      return std::unexpected(tiff_general("Unsupported predictor: " + std::to_string(predictor)));
    }
    if (!is_float && (image.bps < 2 || image.bps > 16)) {
      return std::unexpected(tiff_general("Lossless JPEG tiles need 2 to 16 bits per sample, not " + std::to_string(image.bps) + "."));
    }
  }
  return {};
}

// These tags go to IFD 0 even for a frame with a directory of its own, because DNG keeps the
// camera profile there.
void put_profile_tags(const RawImage& image, IfdWriter& root) {
  const auto neutral = as_shot_neutral(image);
  // The first entry is 0 when its coefficient is negative, NaN or above 100000. The tag is then
  // left out, as a neutral of 0 describes no white.
  if (!neutral.empty() && neutral.front().n != 0) root.add(kAsShotNeutral, TiffValue{neutral});
  auto matrices = image.camera.color_matrix;
  if (matrices.empty()) {
    matrices.emplace(Illuminant::D65, std::vector<float>(std::begin(kXyzToLinearSrgb), std::end(kXyzToLinearSrgb)));
  }
  // Illuminant A is preferred, then the map's first entry. A, D50 and D65 together give A and D65;
  // D65 alone gives a first matrix and no second.
  auto first = matrices.find(Illuminant::A);
  if (first == matrices.end()) first = matrices.begin();
  root.add(kCalibrationIlluminant1, shorts({static_cast<std::uint16_t>(first->first)}));
  root.add(kColorMatrix1, TiffValue{matrix_to_tiff_value(first->second, 10000)});
  // Erasing invalidates the iterator, so both tags above must be added before this. It also keeps
  // the lookups below from finding the same matrix again.
  matrices.erase(first);
  auto second = matrices.find(Illuminant::D65);
  if (second == matrices.end()) second = matrices.find(Illuminant::D50);
  if (second != matrices.end()) {
    root.add(kCalibrationIlluminant2, shorts({static_cast<std::uint16_t>(second->first)}));
    root.add(kColorMatrix2, TiffValue{matrix_to_tiff_value(second->second, 10000)});
  }
}

}  // namespace

// Each entry is the inverse of a white-balance gain over 100000: a gain of 2.0 gives 50000/100000.
// Images that are neither filter-pattern nor three-sample linear get the single value 1/1.
std::vector<Rational> as_shot_neutral(const RawImage& image) {
  auto value = [](float c) {
    const float n = 1.0f / c * 100000.0f;
    std::uint32_t v = 0;
    // A gain of 0 divides to infinity and ends here. The literal rounds to 4294967296 as a float,
    // so what reaches the cast below is in range. NaN and negative values fail both tests and stay
    // 0.
    if (n >= 4294967295.0f) v = 0xFFFFFFFFu;
    else if (n > 0.0f) v = static_cast<std::uint32_t>(n);
    return Rational{v, 100000};
  };
  std::vector<Rational> out;
  if (const auto* cfa = std::get_if<PhotometricCfa>(&image.photometric)) {
    const std::size_t colors = cfa->config.cfa.unique_colors();
    for (std::size_t i = 0; i < (colors == 4 ? 4u : 3u); ++i) out.push_back(value(image.wb_coeffs[i]));
  } else if (std::holds_alternative<PhotometricLinearRaw>(image.photometric) && image.cpp == 3) {
    for (std::size_t i = 0; i < 3; ++i) out.push_back(value(image.wb_coeffs[i]));
  } else {
    out.push_back(Rational{1, 1});
  }
  return out;
}

// Fractions are cut towards zero: 3.2404542 over 10000 becomes 32404/10000. NaN becomes 0 and
// values beyond the signed 32-bit range go to its nearer end, since casting them directly would be
// undefined behaviour.
std::vector<SRational> matrix_to_tiff_value(std::span<const float> matrix, std::int32_t denominator) {
  std::vector<SRational> out;
  out.reserve(matrix.size());
  for (float v : matrix) {
    const float n = v * static_cast<float>(denominator);
    std::int32_t value = 0;
    if (std::isnan(n)) value = 0;
    else if (n >= 2147483647.0f) value = std::numeric_limits<std::int32_t>::max();
    else if (n <= -2147483648.0f) value = std::numeric_limits<std::int32_t>::min();
    else value = static_cast<std::int32_t>(n);
    out.push_back(SRational{value, denominator});
  }
  return out;
}

// Maps 0.0 to 1.0 onto 0 to 65535 and drops the fraction, so 0.5 gives 32767. Values outside are
// clipped; the negated comparison sends NaN to 0 as well, keeping it away from the cast.
std::vector<std::uint16_t> raw_data_to_u16(std::span<const float> samples) {
  std::vector<std::uint16_t> out(samples.size());
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const float v = samples[i] * 65535.0f;
    out[i] = !(v > 0.0f) ? 0 : v >= 65535.0f ? 65535 : static_cast<std::uint16_t>(v);
  }
  return out;
}

TiffResult<DngWriter> DngWriter::create(const std::filesystem::path& path, std::uint32_t backward_version) {
  auto tiff = TiffWriter::create(path);
  if (!tiff) return std::unexpected(tiff.error());
  DngWriter writer;
  writer.tiff_ = std::move(*tiff);
  // The lowest byte goes first, so 0x00000401 is stored as 1, 4, 0, 0 and reads as DNG 1.4.0.0.
  writer.root_.add(kDngBackwardVersion, bytes({static_cast<std::uint8_t>(backward_version), static_cast<std::uint8_t>(backward_version >> 8),
                                               static_cast<std::uint8_t>(backward_version >> 16),
                                               static_cast<std::uint8_t>(backward_version >> 24)}));
  writer.root_.add(kDngVersion, bytes({1, 6, 0, 0}));
  // EXIF defines this tag as four ASCII digits without a terminating zero; 0220 means version 2.2.
  // The entry also makes exif_ non-empty, so close() writes that directory.
  writer.exif_.add(kExifVersion, TiffValue{std::vector<std::byte>{std::byte{'0'}, std::byte{'2'}, std::byte{'2'}, std::byte{'0'}}});
  return writer;
}

// The frame adds to this writer's root, output and offset list, so the writer must outlive it and
// stay in place. Unless use_root is set, the frame has its own directory, which finish() must
// write.
DngFrame DngWriter::frame(std::uint32_t subfile_type, bool use_root) {
  DngFrame frame(*this, !use_root);
  frame.ifd().add(kNewSubFileType, longs({subfile_type}));
  return frame;
}

// The EXIF directory is written first because the root holds its offset, and the root goes last.
// Frames with their own directory must be finished before this call, or the SubIFDs tag will not
// list them.
TiffResult<void> DngWriter::close() && {
  if (!exif_.empty()) {
    auto offset = tiff_.write_ifd(exif_);
    if (!offset) return std::unexpected(offset.error());
    root_.add(kExifIfd, longs({*offset}));
  }
  if (!subifd_offsets_.empty()) root_.add(kSubIfds, longs(subifd_offsets_));
  return tiff_.build(root_);
}

// A root frame has nothing to do here, as close() writes the root. Other frames appear in the
// SubIFDs tag in the order of their finish() calls. Each call writes the directory again, so call
// it once, after the frame's tags and pixels are in.
TiffResult<void> DngFrame::finish() {
  if (!own_ifd_) return {};
  auto offset = writer_->tiff_.write_ifd(ifd_);
  if (!offset) return std::unexpected(offset.error());
  writer_->subifd_offsets_.push_back(*offset);
  return {};
}

TiffResult<void> DngFrame::write_dng(std::span<const std::uint16_t> samples, std::size_t width, std::size_t height,
                                     bool compress, std::uint8_t predictor, const std::optional<std::string>& camera_name) {
  // Larger sides skip this test so that the product stays small; put_raw_image then refuses them
  // with its own message.
  if (width <= 65535 && height <= 65535 && samples.size() != width * height * 3) {
    return std::unexpected(tiff_general("The picture has " + std::to_string(samples.size()) + " samples, but " +
                                        std::to_string(width) + " x " + std::to_string(height) + " RGB pixels need " +
                                        std::to_string(width * height * 3) + "."));
  }
  RawImage image;
  image.width = width;
  image.height = height;
  image.cpp = 3;
  image.data = PixelArrayU16{std::vector<std::uint16_t>(samples.begin(), samples.end()), width * 3, height, true};
  image.bps = 16;
  image.wb_coeffs = {1.0f, 1.0f, 1.0f, 1.0f};
  image.photometric = PhotometricLinearRaw{};
  image.black_level = BlackLevel{{Rational{0, 1}, Rational{0, 1}, Rational{0, 1}}, 1, 1, 3};
  image.white_level = white_level_from_bits(16, 3);
  if (auto ok = put_raw_image(image, compress, predictor); !ok) return ok;
  if (camera_name && !camera_name->empty()) writer_->root_.add(kUniqueCameraModel, ascii(*camera_name));
  return {};
}

TiffResult<void> DngFrame::put_raw_image(const RawImage& source, bool compress, std::uint8_t predictor) {
  if (auto ok = check_image(source, compress, predictor); !ok) return ok;
  const RawImage* image = &source;
  RawImage converted;
  if (compress) {
    if (const auto* floats = std::get_if<PixelArrayF32>(&source.data)) {
      // The tile step takes 16-bit samples, so float data is converted in a copy and the caller's
      // image stays unchanged. White level and depth change with it, and the tags below read the
      // new values through the image pointer.
      converted = source;
      converted.data = PixelArrayU16{raw_data_to_u16(floats->data), floats->width, floats->height, true};
      converted.white_level.levels.assign(source.cpp, 65535);
      converted.bps = 16;
      image = &converted;
    }
  }
  IfdWriter& root = writer_->root_;
  IfdWriter& ifd = this->ifd();
  root.add(kUniqueCameraModel, ascii(camera_model_name(image->camera)));
  if (profile_tags_due(*image)) put_profile_tags(*image, root);

  ifd.add(kImageWidth, longs({static_cast<std::uint32_t>(image->width)}));
  ifd.add(kImageLength, longs({static_cast<std::uint32_t>(image->height)}));
  // The order is top, left, bottom, right and the area is the whole image: 4000 x 3000 pixels give
  // 0, 0, 3000, 4000.
  ifd.add(kActiveArea, shorts({0, 0, static_cast<std::uint16_t>(image->height), static_cast<std::uint16_t>(image->width)}));
  ifd.add(kPlanarConfiguration, shorts({1}));
  ifd.add(kDefaultScale, TiffValue{std::vector<Rational>{image->camera.default_scale[0], image->camera.default_scale[1]}});
  ifd.add(kBestQualityScale, TiffValue{std::vector<Rational>{image->camera.best_quality_scale}});

  const auto& white = image->white_level.levels;
  if (std::all_of(white.begin(), white.end(), [](std::uint32_t v) { return v <= 65535; })) {
    ifd.add(kWhiteLevel, shorts(std::vector<std::uint16_t>(white.begin(), white.end())));
  } else {
    ifd.add(kWhiteLevel, longs(white));
  }
  const auto& black = image->black_level;
  ifd.add(kBlackLevelRepeatDim, shorts({static_cast<std::uint16_t>(black.height), static_cast<std::uint16_t>(black.width)}));
  // The field type is the smallest that holds the whole list exactly: one level of 1025/2 makes
  // all of them fractions, 512/1 fits 16 bits, and 70000/1 needs 32.
  if (std::any_of(black.levels.begin(), black.levels.end(), [](const Rational& r) { return r.d != 1; })) {
    ifd.add(kBlackLevel, TiffValue{black.levels});
  } else if (std::all_of(black.levels.begin(), black.levels.end(), [](const Rational& r) { return r.n < 65536; })) {
    std::vector<std::uint16_t> v;
    for (const auto& r : black.levels) v.push_back(static_cast<std::uint16_t>(r.n));
    ifd.add(kBlackLevel, shorts(std::move(v)));
  } else {
    std::vector<std::uint32_t> v;
    for (const auto& r : black.levels) v.push_back(r.n);
    ifd.add(kBlackLevel, longs(std::move(v)));
  }
  if (!image->masked_areas.empty()) {
    std::vector<std::uint16_t> v;
    // Each rectangle becomes top, left, bottom, right: x 0, y 8, width 10, height 20 gives 8, 0,
    // 28, 10.
    for (const auto& area : image->masked_areas) {
      v.push_back(static_cast<std::uint16_t>(area.y));
      v.push_back(static_cast<std::uint16_t>(area.x));
      v.push_back(static_cast<std::uint16_t>(area.y + area.height));
      v.push_back(static_cast<std::uint16_t>(area.x + area.width));
    }
    ifd.add(kMaskedAreas, shorts(std::move(v)));
  }
  ifd.add(kSamplesPerPixel, shorts({static_cast<std::uint16_t>(image->cpp)}));
  if (std::holds_alternative<PhotometricLinearRaw>(image->photometric)) {
    ifd.add(kPhotometricInterpretation, shorts({34892}));
  } else if (std::holds_alternative<PhotometricBlackIsZero>(image->photometric)) {
    ifd.add(kPhotometricInterpretation, shorts({1}));
  } else {
    // This branch takes whatever is neither linear nor single-channel, so a further photometric
    // type would make std::get throw here. check_image has already validated the pattern and
    // required plane colours.
    const auto& config = std::get<PhotometricCfa>(image->photometric).config;
    ifd.add(kCfaRepeatPatternDim, shorts({static_cast<std::uint16_t>(config.cfa.height), static_cast<std::uint16_t>(config.cfa.width)}));
    ifd.add(kCfaPattern, bytes(config.cfa.pattern));
    ifd.add(kPhotometricInterpretation, shorts({32803}));
    ifd.add(kCfaPlaneColor, bytes(config.colors));
    ifd.add(kCfaLayout, shorts({1}));
  }
  return compress ? write_dng_tiles(*image, ifd, writer_->tiff_, predictor)
                  : write_dng_strips(*image, ifd, writer_->tiff_, writer_->warnings_);
}

}  // namespace ambrisa::raw

/*
 * Builds raw images from decoded samples and checks or rearranges their dimensions. Construction
 * merges what the file says with what the camera definition says, and the camera's levels win
 * where both exist. Sizes in the sample arrays count samples per row, while the finished image
 * counts pixels.
 */
#include "ambrisa/raw/image.hpp"

namespace ambrisa::raw {

RawResult<void> check_image_size(std::size_t width, std::size_t height) {
  // The side limits are tested first, so the product is formed only for sides up to 50000 and
  // stays within 2.5 billion.
  if (width > 50000 || height > 50000 || width * height > 500000000) {
    return std::unexpected(RawDecodeError::failed("brisel: surely there's no such thing as a >500MP or >50000 px wide/tall image!"));
  }
  return {};
}

RawResult<PixelArrayU16> deinterleave2x2(const PixelArrayU16& image) {
  const std::size_t w = image.width, h = image.height;
  if (w % 2 != 0 || h % 2 != 0) return std::unexpected(RawDecodeError::failed("deinterleave2x2: input dimensions must be even"));
  PixelArrayU16 out{std::vector<std::uint16_t>(w * h, 0), w, h, true};
  // The four half-size planes lie one after another in the output. In a 4 by 4 image each plane
  // has 4 samples, and the source sample at row 2, column 3 goes to index 4 + 3 = 7.
  const std::size_t half_w = w / 2, plane = half_w * (h / 2);
  for (std::size_t i = 0; i < h / 2; ++i) {
    for (std::size_t l = 0; l < half_w; ++l) {
      const std::size_t at = i * half_w + l;
      out.data[at] = image.at(2 * i, 2 * l);
      out.data[plane + at] = image.at(2 * i, 2 * l + 1);
      out.data[2 * plane + at] = image.at(2 * i + 1, 2 * l);
      out.data[3 * plane + at] = image.at(2 * i + 1, 2 * l + 1);
    }
  }
  return out;
}

WhiteLevel white_level_from_bits(std::uint32_t bits, std::size_t cpp) {
  // Shifting a 32-bit value by 32 is undefined, so that case is handled apart. With 14 bits the
  // level is 16383.
  const std::uint32_t level = bits >= 32 ? 0xFFFFFFFFu : (1u << bits) - 1;
  return WhiteLevel{std::vector<std::uint32_t>(cpp, level)};
}

namespace {

// The margins are left, top, right and bottom. A width of 100 with margins 10 and 20 leaves 70;
// margins wider than the image give 0, where the unsigned subtraction would wrap.
Rect margins_to_rect(const Margins& m, std::size_t width, std::size_t height) {
  const std::size_t w = m[0] + m[2] <= width ? width - m[0] - m[2] : 0;
  const std::size_t h = m[1] + m[3] <= height ? height - m[1] - m[3] : 0;
  return Rect{m[0], m[1], w, h};
}

}  // namespace

RawResult<RawImage> new_raw_image(NewRawImage args) {
  RawImage image;
  const std::size_t row_length = std::visit([](const auto& a) { return a.width; }, args.data);
  const std::size_t height = std::visit([](const auto& a) { return a.height; }, args.data);
  // The zero test must come first, because the remainder would otherwise divide by zero.
  if (args.cpp == 0 || row_length % args.cpp != 0) {
    return std::unexpected(RawDecodeError::failed("The row length " + std::to_string(row_length) +
                                                  " is not a multiple of the samples per pixel."));
  }
  image.width = row_length / args.cpp;
  image.height = height;
  image.cpp = args.cpp;
  const Camera& cam = args.camera;
  if (cam.whitepoint) {
    image.white_level.levels.assign(args.cpp, *cam.whitepoint);
  } else if (args.white_level) {
    // A single level is repeated for each sample of a pixel; otherwise the count must equal the
    // samples per pixel.
    if (args.white_level->levels.size() == 1) {
      image.white_level.levels.assign(args.cpp, args.white_level->levels.front());
    } else if (args.white_level->levels.size() == args.cpp) {
      image.white_level = *args.white_level;
    } else {
      return std::unexpected(RawDecodeError::failed("Invalid whitelevel data"));
    }
  } else {
    return std::unexpected(RawDecodeError::failed("Need whitelevel in config: " + cam.clean_model));
  }
  // The camera's black point comes first, then the file's, unless a hint rejects it, and last
  // zero. Unlike the white level, a missing black level is no error.
  if (cam.blackpoint) {
    image.black_level = BlackLevel{std::vector<Rational>(args.cpp, Rational{*cam.blackpoint, 1}), 1, 1, args.cpp};
  } else if (args.black_level && !cam.has_hint("invalid_blacklevel")) {
    image.black_level = *args.black_level;
  } else {
    image.black_level = BlackLevel{std::vector<Rational>(args.cpp, Rational{0, 1}), 1, 1, args.cpp};
  }
  if (cam.active_area) image.active_area = margins_to_rect(*cam.active_area, image.width, image.height);
  if (cam.crop_area) image.crop_area = margins_to_rect(*cam.crop_area, image.width, image.height);
  image.bps = cam.real_bps;
  image.wb_coeffs = args.wb_coeffs;
  image.photometric = std::move(args.photometric);
  image.dng = args.dng;
  image.data = std::move(args.data);
  // Moved last because cam refers to args.camera and is read by the lines above.
  image.camera = std::move(args.camera);
  return image;
}

}  // namespace ambrisa::raw

/*
 * Turns a camera RAW file into pixels in one of two forms: a developed RGBA float image, or an
 * undeveloped Bayer mosaic that carries its levels and white balance with it. Both paths share the
 * same read and decode stage. The developed path then scales, demosaics, crops, balances and
 * calibrates one float plane in a fixed order before expanding it to four channels, while the
 * mosaic path checks the 2 x 2 pattern and copies the samples unscaled. Failures and cancellation
 * come back as the error side of std::expected, and the cancel token is polled between stages and
 * inside several of the long loops.
 */
#include "ambrisa/render/raw_source.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <set>
#include <string>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "ambrisa/raw/decoder.hpp"
#include "ambrisa/render/camera_profile.hpp"

namespace ambrisa::render {

namespace {

// Pixels handled between two looks at the cancel token in the RGBA conversion; a smaller value
// reacts sooner but polls more often.
constexpr std::size_t poll_pixels = 16384;

RapidError preview_error(std::string cause) { return RapidError::preview(std::move(cause)); }

bool is_cancelled(const CancelToken* cancel) { return cancelled(cancel); }

std::expected<std::vector<std::uint8_t>, RapidError> read_whole_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(preview_error("cannot open " + path.string() + ": " + std::strerror(errno)));
  // The extra parentheses around the first iterator keep this line from being parsed as a function
  // declaration. An empty file gives an empty vector here, not an error.
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::unexpected(preview_error("cannot read " + path.string() + ": " + std::strerror(errno)));
  return bytes;
}

// The decoder calls take no cancel token, so a decode that has begun runs to its end. The token is
// therefore checked just before decoding and again right after it. Decoder errors are reduced to
// their text and rewrapped, so callers see a single error type.
std::expected<raw::RawImage, RapidError> read_and_decode_raw(const std::filesystem::path& path, const CancelToken* cancel) {
  auto bytes = read_whole_file(path);
  if (!bytes) return std::unexpected(bytes.error());
  if (is_cancelled(cancel)) return std::unexpected(RapidError::cancelled());
  raw::RawSource source(std::move(*bytes), path.string());
  auto decoder = raw::decode_raw_file(source);
  if (!decoder) return std::unexpected(preview_error(decoder.error().text()));
  auto image = (*decoder)->decode_raw_image(source, raw::RawDecodeParams{}, false);
  if (!image) return std::unexpected(preview_error(image.error().text()));
  if (is_cancelled(cancel)) return std::unexpected(RapidError::cancelled());
  return std::move(*image);
}

// The samples of a decoded image as floats, row by row.
std::vector<float> samples_as_floats(const raw::RawPixels& data) {
  // The generic lambda is instantiated for each sample type the variant can hold, so integer and
  // float data go through the same conversion. Values keep their original scale; nothing is
  // normalised here.
  return std::visit(
      [](const auto& array) {
        std::vector<float> out(array.data.size());
        std::transform(array.data.begin(), array.data.end(), out.begin(), [](auto v) { return static_cast<float>(v); });
        return out;
      },
      data);
}

// A zero denominator yields 0 instead of a division by zero.
float level_value(const raw::Rational& value) { return value.d == 0 ? 0.0f : float(value.n) / float(value.d); }

// Black level per component of the pattern, the mean of its repeat block.
std::array<float, 4> black_per_component(const raw::BlackLevel& black, std::size_t cpp) {
  std::array<float, 4> out{};
  if (black.levels.empty()) return out;
  if (black.levels.size() == 1) {
    out.fill(level_value(black.levels[0]));
    return out;
  }
  for (std::size_t c = 0; c < 4; ++c) out[c] = level_value(black.levels[std::min(c, black.levels.size() - 1)]);
  (void)cpp;
  return out;
}

// Every component starts at 65535, which stays in force when the image states no white level. A
// list shorter than four repeats its last entry: levels 4000, 4100 give 4000, 4100, 4100, 4100.
std::array<float, 4> white_per_component(const raw::WhiteLevel& white) {
  std::array<float, 4> out{};
  out.fill(65535.0f);
  if (white.levels.empty()) return out;
  for (std::size_t c = 0; c < 4; ++c) out[c] = float(white.levels[std::min(c, white.levels.size() - 1)]);
  return out;
}

// Black level of a photosite: a repeating block of levels over the sensor.
float black_at(const raw::BlackLevel& black, std::size_t row, std::size_t col, std::size_t component) {
  if (black.levels.empty()) return 0.0f;
  if (black.levels.size() == 1) return level_value(black.levels[0]);
  std::size_t w = std::max<std::size_t>(black.width, 1), h = std::max<std::size_t>(black.height, 1);
  std::size_t cpp = std::max<std::size_t>(black.cpp, 1);
  // The block tiles the image from its top left corner. With a 2 x 2 block and cpp 1, row 3 and
  // column 5 give (1 * 2 + 1) * 1 + 0 = 3, the fourth level. Row and column must be uncropped
  // image positions, or the tiling shifts. An index beyond the list falls back to the last level.
  std::size_t index = ((row % h) * w + (col % w)) * cpp + std::min(component, cpp - 1);
  return level_value(black.levels[std::min(index, black.levels.size() - 1)]);
}

// Interleaved float image: component c of pixel (x, y) sits at (y * width + x) * channels + c.
// Code that changes the dimensions must rebuild values to match.
struct Plane {
  std::size_t width = 0, height = 0, channels = 0;
  std::vector<float> values;
};

// Step 1 on a one-component mosaic: for every pixel and colour, the mean of
// that colour's photosites in the 3 x 3 window (5 x 5 where the pattern has
// none closer). On a Bayer pattern this is bilinear interpolation.
Plane demosaic_window_mean(const Plane& mosaic, const raw::CFA& cfa, std::size_t colors, const CancelToken* cancel,
                           bool& was_cancelled) {
  // The zero fill matters: a colour with no photosite even in the 5 x 5 window is never written
  // and stays 0.
  Plane out{mosaic.width, mosaic.height, colors, std::vector<float>(mosaic.width * mosaic.height * colors, 0.0f)};
  const auto w = static_cast<std::ptrdiff_t>(mosaic.width), h = static_cast<std::ptrdiff_t>(mosaic.height);
  std::atomic<bool> stop{false};
  // Tasks only read the mosaic and write to their own rows of out, so the pixels need no locking;
  // the stop flag is the one thing they modify in common.
  tbb::parallel_for(tbb::blocked_range<std::ptrdiff_t>(0, h, 32), [&](const tbb::blocked_range<std::ptrdiff_t>& rows) {
    // Cancellation is noticed at the start of a block of rows. Once one task sets the flag, later
    // blocks return at once and leave their rows at 0, so the caller must discard the plane when
    // was_cancelled is true.
    if (stop.load(std::memory_order_relaxed) || is_cancelled(cancel)) {
      stop = true;
      return;
    }
    for (std::ptrdiff_t y = rows.begin(); y < rows.end(); ++y) {
      for (std::ptrdiff_t x = 0; x < w; ++x) {
        float* pixel = &out.values[(static_cast<std::size_t>(y) * mosaic.width + static_cast<std::size_t>(x)) * colors];
        for (std::size_t c = 0; c < colors; ++c) {
          // The 5 x 5 window is tried only if the 3 x 3 one held no sample of this colour. At an
          // inner red site of an RGGB pattern, red is the site's own value, green the mean of four
          // direct neighbours and blue the mean of four diagonal ones. At the borders, positions
          // outside the image are skipped and the mean covers fewer samples.
          for (std::ptrdiff_t reach = 1; reach <= 2; ++reach) {
            double sum = 0;
            int count = 0;
            for (std::ptrdiff_t dy = -reach; dy <= reach; ++dy) {
              std::ptrdiff_t yy = y + dy;
              if (yy < 0 || yy >= h) continue;
              for (std::ptrdiff_t dx = -reach; dx <= reach; ++dx) {
                std::ptrdiff_t xx = x + dx;
                if (xx < 0 || xx >= w) continue;
                if (cfa.color_at(static_cast<std::size_t>(yy), static_cast<std::size_t>(xx)) != c) continue;
                sum += mosaic.values[static_cast<std::size_t>(yy) * mosaic.width + static_cast<std::size_t>(xx)];
                ++count;
              }
            }
            if (count > 0) {
              pixel[c] = static_cast<float>(sum / count);
              break;
            }
          }
        }
      }
    }
  });
  was_cancelled = stop.load();
  return out;
}

Plane crop_plane(const Plane& plane, const raw::Rect& rect) {
  // An empty rectangle, or one reaching past the plane, leaves the image uncropped instead of
  // failing, so callers cannot assume that the result has the requested size.
  if (rect.width == 0 || rect.height == 0 || rect.x + rect.width > plane.width || rect.y + rect.height > plane.height) {
    return plane;
  }
  Plane out{rect.width, rect.height, plane.channels, {}};
  out.values.reserve(rect.width * rect.height * plane.channels);
  for (std::size_t y = 0; y < rect.height; ++y) {
    // Start of the cropped row within the interleaved values. For a plane 6 wide with 3 channels
    // and a rectangle at x 1, y 2, the first row starts at (2 * 6 + 1) * 3 = 39.
    auto begin = plane.values.begin() + static_cast<std::ptrdiff_t>(((rect.y + y) * plane.width + rect.x) * plane.channels);
    out.values.insert(out.values.end(), begin, begin + static_cast<std::ptrdiff_t>(rect.width * plane.channels));
  }
  return out;
}

// The camera's D65 matrix (else its first) as camera -> linear sRGB.
std::optional<editing::Matrix3> camera_matrix_to_srgb(const raw::Camera& camera) {
  if (camera.color_matrix.empty()) return std::nullopt;
  auto found = camera.color_matrix.find(raw::Illuminant::D65);
  return camera_to_linear_srgb(found != camera.color_matrix.end() ? found->second : camera.color_matrix.begin()->second);
}

bool has_step(const std::vector<RawDevelopStep>& steps, RawDevelopStep step) {
  return std::find(steps.begin(), steps.end(), step) != steps.end();
}

}  // namespace

std::expected<raw::RawImage, RapidError> decode_raw_file_image(const std::filesystem::path& path,
                                                               const CancelToken* cancel) {
  return read_and_decode_raw(path, cancel);
}

// The list works as a set: develop_decoded_raw asks whether a step is present and runs the steps
// in its own fixed order, so reordering the entries here changes nothing.
std::vector<RawDevelopStep> raw_develop_steps(const RawDevelopSettings& settings) {
  std::vector<RawDevelopStep> steps{RawDevelopStep::Scale, RawDevelopStep::Demosaic, RawDevelopStep::ActiveCrop};
  if (!settings.skip_white_balance) steps.push_back(RawDevelopStep::WhiteBalance);
  if (!settings.skip_calibration) steps.push_back(RawDevelopStep::Calibrate);
  steps.push_back(RawDevelopStep::DefaultCrop);
  return steps;
}

std::expected<DevelopedRaw, RapidError> develop_decoded_raw(const raw::RawImage& image,
                                                            const std::vector<RawDevelopStep>& steps,
                                                            const CancelToken* cancel) {
  const auto* cfa = std::get_if<raw::PhotometricCfa>(&image.photometric);
  const bool linear_raw = std::holds_alternative<raw::PhotometricLinearRaw>(image.photometric);
  Plane plane{image.width, image.height, image.cpp, samples_as_floats(image.data)};
  // The loops below index values by width, height and channels without further bounds checks, so a
  // buffer that is too short must be refused here. Extra samples are tolerated.
  if (plane.values.size() < plane.width * plane.height * plane.channels) {
    return std::unexpected(preview_error("RAW data dimensions do not match metadata"));
  }
  const auto white = white_per_component(image.white_level);
  // Scaling has to come before demosaicing and cropping, because the black level and the colour
  // pattern are both looked up by position on the full sensor.
  if (has_step(steps, RawDevelopStep::Scale)) {
    for (std::size_t y = 0; y < plane.height; ++y) {
      if (y % 32 == 0 && is_cancelled(cancel)) return std::unexpected(RapidError::cancelled());
      for (std::size_t x = 0; x < plane.width; ++x) {
        for (std::size_t c = 0; c < plane.channels; ++c) {
          // On a mosaic the white level is chosen by the photosite's colour, since its single
          // channel would otherwise always select the first entry.
          std::size_t component = cfa ? cfa->config.cfa.color_at(y, x) : c;
          float black = black_at(image.black_level, y, x, c);
          float top = white[std::min<std::size_t>(component, 3)];
          float& v = plane.values[(y * plane.width + x) * plane.channels + c];
          // Maps black to 0 and white to 1: with black 1000 and white 5000, a sample of 2000
          // becomes 0.25. Results are not clamped, so samples below black turn negative and those
          // above white exceed 1. The lower bound on the divisor avoids dividing by zero when the
          // two levels meet.
          v = (v - black) / std::max(top - black, 1e-6f);
        }
      }
    }
  }
  std::size_t colors = plane.channels;
  if (cfa && plane.channels == 1 && has_step(steps, RawDevelopStep::Demosaic) && cfa->config.cfa.is_valid()) {
    // A pattern with four or more distinct colours gives a four-channel plane, which skips the 3 x
    // 3 calibration below and is reduced to RGB later in developed_raw_to_rgba.
    colors = cfa->config.cfa.unique_colors() >= 4 ? 4 : 3;
    bool was_cancelled = false;
    plane = demosaic_window_mean(plane, cfa->config.cfa, colors, cancel, was_cancelled);
    if (was_cancelled) return std::unexpected(RapidError::cancelled());
  }
  if (has_step(steps, RawDevelopStep::ActiveCrop) && image.active_area) plane = crop_plane(plane, *image.active_area);
  // A NaN first coefficient means there is no usable white balance, so the plane is left
  // untouched.
  if (has_step(steps, RawDevelopStep::WhiteBalance) && !std::isnan(image.wb_coeffs[0]) && plane.channels >= 3) {
    auto wb = sanitize_white_balance(image.wb_coeffs);
    // Gains are taken relative to green, which keeps its level: coefficients 2048, 1024, 1536
    // multiply red by 2, green by 1 and blue by 1.5. Zero passes sanitize_white_balance, so green
    // needs this check before it serves as a divisor.
    float green = wb[1] > 0 ? wb[1] : 1.0f;
    for (std::size_t i = 0; i < plane.values.size(); i += plane.channels) {
      for (std::size_t c = 0; c < plane.channels; ++c) plane.values[i + c] *= wb[std::min<std::size_t>(c, 3)] / green;
    }
  }
  if (has_step(steps, RawDevelopStep::Calibrate) && plane.channels == 3 && !linear_raw) {
    if (auto matrix = camera_matrix_to_srgb(image.camera)) {
      const auto& m = *matrix;
      for (std::size_t i = 0; i < plane.values.size(); i += 3) {
        // All three inputs are copied first because the loop overwrites the same pixel; reading
        // them from the plane would mix converted values into later rows.
        float r = plane.values[i], g = plane.values[i + 1], b = plane.values[i + 2];
        for (int row = 0; row < 3; ++row) plane.values[i + row] = m[row][0] * r + m[row][1] * g + m[row][2] * b;
      }
    }
  }
  if (has_step(steps, RawDevelopStep::DefaultCrop) && image.crop_area) {
    // A copy is adjusted, so the decoded image stays unchanged. With an active area starting at x
    // 80 and a default crop at x 100, the crop begins at x 20 of the plane already cut.
    raw::Rect crop = *image.crop_area;
    if (image.active_area && has_step(steps, RawDevelopStep::ActiveCrop)) {
      // The default crop is stated in sensor coordinates; the image now starts at the active area.
      crop.x = crop.x >= image.active_area->x ? crop.x - image.active_area->x : crop.x;
      crop.y = crop.y >= image.active_area->y ? crop.y - image.active_area->y : crop.y;
    }
    plane = crop_plane(plane, crop);
  }
  // The result stores its dimensions in 32 bits, so larger sizes are refused before the casts
  // below could truncate them.
  if (plane.width > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(preview_error("RAW width exceeds supported range"));
  }
  if (plane.height > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(preview_error("RAW height exceeds supported range"));
  }
  return DevelopedRaw{static_cast<std::uint32_t>(plane.width), static_cast<std::uint32_t>(plane.height),
                      static_cast<std::uint32_t>(plane.channels), std::move(plane.values), linear_raw};
}

std::expected<RgbaImage, RapidError> developed_raw_to_rgba(const DevelopedRaw& developed,
                                                          const RawDevelopSettings& settings) {
  const std::size_t pixels = std::size_t{developed.width} * developed.height;
  const std::uint32_t channels = developed.channels;
  if (channels != 1 && channels != 3 && channels != 4) {
    return std::unexpected(preview_error("RAW development produced " + std::to_string(channels) + " channels"));
  }
  if (developed.values.size() < pixels * channels) {
    return std::unexpected(preview_error("RAW development dimensions are invalid"));
  }
  RgbaImage out{developed.width, developed.height, std::vector<float>(pixels * 4)};
  const float* in = developed.values.data();
  // std::clamp would let NaN through, so a non-finite strength is turned into 0, which leaves the
  // matrix without effect.
  float strength = std::isfinite(settings.matrix_strength) ? std::clamp(settings.matrix_strength, 0.0f, 1.0f) : 0.0f;
  for (std::size_t p = 0; p < pixels; ++p) {
    if (channels != 4 && p % poll_pixels == 0 && is_cancelled(settings.cancel)) {
      return std::unexpected(RapidError::cancelled());
    }
    float* o = &out.pixels[p * 4];
    const float* c = in + p * channels;
    if (channels == 1) {
      o[0] = o[1] = o[2] = c[0];
    } else if (channels == 3) {
      o[0] = c[0], o[1] = c[1], o[2] = c[2];
    } else if (!settings.four_channel_matrix) {
      // Channels 1 and 3 are both treated as green and averaged into one.
      o[0] = c[0], o[1] = (c[1] + c[3]) / 2, o[2] = c[2];
    } else {
      const auto& m = *settings.four_channel_matrix;
      float g = (c[1] + c[3]) / 2;
      float row[3];
      for (int i = 0; i < 3; ++i) {
        float v = m[i][0] * c[0] + m[i][1] * c[1] + m[i][2] * c[2] + m[i][3] * c[3];
        // Negative and NaN matrix results become 0 before blending, so they cannot spread into the
        // output through the mix below.
        row[i] = (v < 0 || std::isnan(v)) ? 0.0f : v;
      }
      // Linear blend from the camera value to the matrix result: with camera 0.4, matrix 0.8 and
      // strength 0.25 the output is 0.5. Strength 0 keeps the camera colours and 1 gives the
      // matrix result in full.
      o[0] = c[0] + (row[0] - c[0]) * strength;
      o[1] = g + (row[1] - g) * strength;
      o[2] = c[2] + (row[2] - c[2]) * strength;
    }
    o[3] = 1.0f;
  }
  if (developed.linear_raw) {
    for (std::size_t p = 0; p < pixels; ++p) {
      if (p % (poll_pixels / 3) == 0 && is_cancelled(settings.cancel)) return std::unexpected(RapidError::cancelled());
      for (int c = 0; c < 3; ++c) {
        float& v = out.pixels[p * 4 + c];
        // The negated comparison also catches NaN, which v < 0 would miss.
        if (!(v >= 0)) v = 0;
      }
    }
  }
  if (is_cancelled(settings.cancel)) return std::unexpected(RapidError::cancelled());
  return out;
}

// One token from the settings serves all stages, and the first error, cancellation included, is
// passed on unchanged.
std::expected<RgbaImage, RapidError> develop_raw_source(const std::filesystem::path& path,
                                                       const RawDevelopSettings& settings) {
  auto image = decode_raw_file_image(path, settings.cancel);
  if (!image) return std::unexpected(image.error());
  auto developed = develop_decoded_raw(*image, raw_develop_steps(settings), settings.cancel);
  if (!developed) return std::unexpected(developed.error());
  if (is_cancelled(settings.cancel)) return std::unexpected(RapidError::cancelled());
  return developed_raw_to_rgba(*developed, settings);
}

// Takes the colours of a 2 x 2 block in row order and numbers the planes red 0, first green 1,
// second green 2, blue 3. RGGB, given as 0, 1, 1, 2, becomes 0, 1, 2, 3, and GBRG, given as 1, 2,
// 0, 1, becomes 1, 3, 0, 2. Any other colour code yields no result.
std::optional<std::array<std::uint8_t, 4>> bayer_cfa_planes(std::array<std::uint8_t, 4> colors) {
  std::array<std::uint8_t, 4> planes{};
  int greens = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    switch (colors[i]) {
      case 0: planes[i] = 0; break;
      case 1: planes[i] = greens++ == 0 ? 1 : 2; break;
      case 2: planes[i] = 3; break;
      default: return std::nullopt;
    }
  }
  return planes;
}

// A NaN in the first place discards the whole set in favour of neutral gains. Otherwise entries
// are repaired one by one: 2, 1, 1.5, NaN becomes 2, 1, 1.5, 1. Zero is kept, so callers that
// divide by an entry must check it.
std::array<float, 4> sanitize_white_balance(std::array<float, 4> coefficients) {
  if (std::isnan(coefficients[0])) return {1, 1, 1, 1};
  for (float& c : coefficients) {
    if (!std::isfinite(c) || c < 0) c = 1;
  }
  return coefficients;
}

std::expected<RawMosaic, RapidError> mosaic_from_raw_image(const raw::RawImage& image, const CancelToken* cancel) {
  const auto* cfa = std::get_if<raw::PhotometricCfa>(&image.photometric);
  if (cfa == nullptr || cfa->config.cfa.width != 2 || cfa->config.cfa.height != 2 || image.cpp != 1) {
    return std::unexpected(preview_error(std::string(unsupported_mosaic_cause)));
  }
  if (image.width % 2 != 0 || image.height % 2 != 0) {
    return std::unexpected(preview_error("RAW Bayer dimensions must be even"));
  }
  const auto& pattern = cfa->config.cfa;
  auto planes = bayer_cfa_planes(
      {pattern.color_at(0, 0), pattern.color_at(0, 1), pattern.color_at(1, 0), pattern.color_at(1, 1)});
  if (!planes) return std::unexpected(preview_error("RAW Bayer CFA contains unsupported color planes"));
  RawMosaic mosaic;
  // Samples stay in sensor units and cover the whole sensor; the black and white levels and the
  // active area travel beside them for the consumer to apply.
  mosaic.samples = samples_as_floats(image.data);
  if (is_cancelled(cancel)) return std::unexpected(RapidError::cancelled());
  // The match must be exact here, whereas develop_decoded_raw accepts surplus samples.
  if (mosaic.samples.size() != image.width * image.height) {
    return std::unexpected(preview_error("RAW Bayer data dimensions do not match metadata"));
  }
  // Without a stated active area the whole sensor counts as active.
  raw::Rect area = image.active_area.value_or(raw::Rect{0, 0, image.width, image.height});
  // Caps both operands and the sum at the 32-bit maximum, so with a 64-bit size_t a huge offset
  // cannot wrap round to a small sum and pass the bounds check. For example, 4294967295 plus 10
  // stays 4294967295.
  auto saturating = [](std::size_t a, std::size_t b) {
    constexpr std::size_t top = std::numeric_limits<std::uint32_t>::max();
    return std::min(top, std::min(a, top) + std::min(b, top));
  };
  if (area.width == 0 || area.height == 0 || saturating(area.x, area.width) > image.width ||
      saturating(area.y, area.height) > image.height) {
    return std::unexpected(preview_error("RAW Bayer active area is outside sensor dimensions"));
  }
  mosaic.active_x = static_cast<std::uint32_t>(area.x);
  mosaic.active_y = static_cast<std::uint32_t>(area.y);
  mosaic.active_width = static_cast<std::uint32_t>(area.width);
  mosaic.active_height = static_cast<std::uint32_t>(area.height);
  mosaic.white_balance = sanitize_white_balance(image.wb_coeffs);
  mosaic.cfa_planes = *planes;
  mosaic.black_levels = black_per_component(image.black_level, image.cpp);
  mosaic.white_levels = white_per_component(image.white_level);
  mosaic.width = static_cast<std::uint32_t>(image.width);
  mosaic.height = static_cast<std::uint32_t>(image.height);
  return mosaic;
}

std::expected<RawMosaic, RapidError> extract_raw_mosaic(const std::filesystem::path& path, const CancelToken* cancel) {
  auto image = decode_raw_file_image(path, cancel);
  if (!image) return std::unexpected(image.error());
  return mosaic_from_raw_image(*image, cancel);
}

// Judges by name alone and never opens the file. IMG_1.NEF matches, while photo.dng.txt does not,
// because only the part after the last dot counts. A name whose only dot comes first, such as
// .dng, is treated as having no extension.
bool is_raw_file_name(const std::filesystem::path& path) {
  static const std::set<std::string> extensions = {"3fr", "arw", "cr2", "cr3", "crw", "dng", "erf", "iiq",
                                                   "kdc", "mef", "mos", "mrw", "nef", "nrw", "orf", "pef",
                                                   "qtk", "raf", "raw", "rw2", "rwl", "srw", "x3f"};
  std::string name = path.filename().string();
  auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return false;
  std::string extension = name.substr(dot + 1);
  // Every listed extension has three characters, so other lengths can be rejected before the
  // lookup. A new entry of another length would need this test changed too.
  if (extension.size() != 3) return false;
  for (char& c : extension) {
    // Lowercases ASCII letters only, which keeps the result independent of the locale.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return extensions.contains(extension);
}

}  // namespace ambrisa::render

#include "ambrisa/render/raw_source.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <set>
#include <string>

#include "ambrisa/raw/decoder.hpp"
#include "ambrisa/raw/develop.hpp"

namespace ambrisa::render {

namespace {

constexpr std::size_t poll_pixels = 16384;

RapidError preview_error(std::string cause) { return RapidError::preview(std::move(cause)); }

bool is_cancelled(const CancelToken* cancel) { return cancelled(cancel); }

std::expected<std::vector<std::uint8_t>, RapidError> read_whole_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(preview_error("cannot open " + path.string() + ": " + std::strerror(errno)));
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::unexpected(preview_error("cannot read " + path.string() + ": " + std::strerror(errno)));
  return bytes;
}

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
  return std::visit(
      [](const auto& array) {
        std::vector<float> out(array.data.size());
        std::transform(array.data.begin(), array.data.end(), out.begin(), [](auto v) { return static_cast<float>(v); });
        return out;
      },
      data);
}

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

std::array<float, 4> white_per_component(const raw::WhiteLevel& white) {
  std::array<float, 4> out{};
  out.fill(65535.0f);
  if (white.levels.empty()) return out;
  for (std::size_t c = 0; c < 4; ++c) out[c] = float(white.levels[std::min(c, white.levels.size() - 1)]);
  return out;
}

}  // namespace

std::expected<raw::RawImage, RapidError> decode_raw_file_image(const std::filesystem::path& path,
                                                               const CancelToken* cancel) {
  return read_and_decode_raw(path, cancel);
}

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
  raw::DevelopParams params;
  for (RawDevelopStep step : steps) params.steps.push_back(static_cast<raw::DevelopStep>(step));
  if (is_cancelled(cancel)) return std::unexpected(RapidError::cancelled());
  auto developed = raw::develop_raw(params, image);
  if (!developed) return std::unexpected(preview_error(developed.error().text()));
  if (is_cancelled(cancel)) return std::unexpected(RapidError::cancelled());
  const std::size_t width = developed->width(), height = developed->height();
  if (width > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(preview_error("RAW width exceeds supported range"));
  }
  if (height > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(preview_error("RAW height exceeds supported range"));
  }
  DevelopedRaw out{static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height), 0, {},
                   std::holds_alternative<raw::PhotometricLinearRaw>(image.photometric)};
  std::visit(
      [&](auto& pixels) {
        using Pixels = std::decay_t<decltype(pixels)>;
        if constexpr (std::is_same_v<Pixels, raw::PixelArrayF32>) {
          out.channels = 1;
          out.values = std::move(pixels.data);
        } else {
          out.channels = static_cast<std::uint32_t>(std::tuple_size_v<typename decltype(pixels.data)::value_type>);
          out.values.reserve(pixels.data.size() * out.channels);
          for (const auto& pixel : pixels.data) out.values.insert(out.values.end(), pixel.begin(), pixel.end());
        }
      },
      developed->pixels);
  return out;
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
      o[0] = c[0], o[1] = (c[1] + c[3]) / 2, o[2] = c[2];
    } else {
      const auto& m = *settings.four_channel_matrix;
      float g = (c[1] + c[3]) / 2;
      float row[3];
      for (int i = 0; i < 3; ++i) {
        float v = m[i][0] * c[0] + m[i][1] * c[1] + m[i][2] * c[2] + m[i][3] * c[3];
        row[i] = (v < 0 || std::isnan(v)) ? 0.0f : v;
      }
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
        if (!(v >= 0)) v = 0;
      }
    }
  }
  if (is_cancelled(settings.cancel)) return std::unexpected(RapidError::cancelled());
  return out;
}

std::expected<RgbaImage, RapidError> develop_raw_source(const std::filesystem::path& path,
                                                       const RawDevelopSettings& settings) {
  auto image = decode_raw_file_image(path, settings.cancel);
  if (!image) return std::unexpected(image.error());
  auto developed = develop_decoded_raw(*image, raw_develop_steps(settings), settings.cancel);
  if (!developed) return std::unexpected(developed.error());
  if (is_cancelled(settings.cancel)) return std::unexpected(RapidError::cancelled());
  return developed_raw_to_rgba(*developed, settings);
}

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
  mosaic.samples = samples_as_floats(image.data);
  if (is_cancelled(cancel)) return std::unexpected(RapidError::cancelled());
  if (mosaic.samples.size() != image.width * image.height) {
    return std::unexpected(preview_error("RAW Bayer data dimensions do not match metadata"));
  }
  raw::Rect area = image.active_area.value_or(raw::Rect{0, 0, image.width, image.height});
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

bool is_raw_file_name(const std::filesystem::path& path) {
  static const std::set<std::string> extensions = {"3fr", "arw", "cr2", "cr3", "crw", "dng", "erf", "iiq",
                                                   "kdc", "mef", "mos", "mrw", "nef", "nrw", "orf", "pef",
                                                   "qtk", "raf", "raw", "rw2", "rwl", "srw", "x3f"};
  std::string name = path.filename().string();
  auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return false;
  std::string extension = name.substr(dot + 1);
  if (extension.size() != 3) return false;
  for (char& c : extension) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return extensions.contains(extension);
}

}  // namespace ambrisa::render

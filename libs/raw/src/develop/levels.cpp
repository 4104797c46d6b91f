// Level normalisation: samples scaled so that black is 0.0 and white 1.0, per
// 2 x 2 cell position of a colour filter array or per component.
#include <tbb/parallel_for.h>

#include <cmath>

#include "ambrisa/raw/demosaic.hpp"

namespace ambrisa::raw {

namespace {

inline float scale(float s, float black, float range) {
  float d = s - black;
  if (std::signbit(d)) d = 0.0f;
  return d / range;
}

std::vector<float> samples_as_float(const RawPixels& data) {
  if (const auto* f = std::get_if<PixelArrayF32>(&data)) return f->data;
  const auto& u = std::get<PixelArrayU16>(data).data;
  return std::vector<float>(u.begin(), u.end());
}

float level_value(const Rational& r) { return static_cast<float>(r.n) / static_cast<float>(r.d); }

}  // namespace

void normalize_levels_cfa(std::span<float> samples, std::size_t width, std::size_t height,
                          const std::array<float, 4>& black, const std::array<float, 4>& white) {
  if (width == 0) return;
  std::array<float, 4> range;
  for (std::size_t k = 0; k < 4; ++k) range[k] = white[k] - black[k];
  const std::size_t pairs = (height + 1) / 2;
  tbb::parallel_for(std::size_t{0}, pairs, [&](std::size_t pair) {
    for (std::size_t y = pair * 2; y < std::min(height, pair * 2 + 2); ++y) {
      float* row = samples.data() + y * width;
      const std::size_t k0 = 2 * (y % 2);
      for (std::size_t x = 0; x < width; ++x) row[x] = scale(row[x], black[k0 + x % 2], range[k0 + x % 2]);
    }
  });
}

bool normalize_levels_by_component(std::span<float> samples, std::span<const float> black,
                                   std::span<const float> white) {
  if (black.empty() || black.size() != white.size()) return false;
  const std::size_t n = black.size();
  std::vector<float> range(n);
  for (std::size_t k = 0; k < n; ++k) range[k] = white[k] - black[k];
  const std::size_t pixels = samples.size() / n;
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, pixels), [&](const tbb::blocked_range<std::size_t>& r) {
    for (std::size_t p = r.begin(); p < r.end(); ++p) {
      for (std::size_t k = 0; k < n; ++k) samples[p * n + k] = scale(samples[p * n + k], black[k], range[k]);
    }
  });
  return true;
}

RawResult<void> normalize_image_levels(RawImage& image) {
  const auto& blacks = image.black_level.levels;
  const auto& whites = image.white_level.levels;
  if (blacks.empty() || whites.empty()) return std::unexpected(RawDecodeError::failed("The image has no black or white level."));
  for (const auto& b : blacks) {
    if (b.d == 0) return std::unexpected(RawDecodeError::failed("A black level of the image has a zero denominator."));
  }
  std::vector<float> samples = samples_as_float(image.data);
  const bool cfa = std::holds_alternative<PhotometricCfa>(image.photometric);
  std::vector<float> black, white;
  if (cfa) {
    for (std::size_t k = 0; k < 4; ++k) {
      black.push_back(level_value(blacks.size() == 4 ? blacks[k] : blacks.front()));
      white.push_back(static_cast<float>(whites.size() == 4 ? whites[k] : whites.front()));
    }
  } else {
    for (const auto& b : blacks) black.push_back(level_value(b));
    for (auto w : whites) white.push_back(static_cast<float>(w));
  }
  // A white level equal to its black level leaves no range to scale into.
  for (std::size_t k = 0; k < std::min(black.size(), white.size()); ++k) {
    if (white[k] == black[k]) {
      return std::unexpected(RawDecodeError::failed("The white level " + std::to_string(whites[std::min(k, whites.size() - 1)]) +
                                                    " equals the black level, so the samples cannot be scaled."));
    }
  }
  if (cfa) {
    normalize_levels_cfa(samples, image.width, image.height, {black[0], black[1], black[2], black[3]},
                         {white[0], white[1], white[2], white[3]});
  } else {
    normalize_levels_by_component(samples, black, white);
  }
  const std::size_t row = std::visit([](const auto& a) { return a.width; }, image.data);
  const std::size_t rows = std::visit([](const auto& a) { return a.height; }, image.data);
  image.data = PixelArrayF32{std::move(samples), row, rows, true};
  for (auto& b : image.black_level.levels) b = Rational{0, 1};
  for (auto& w : image.white_level.levels) w = 1;
  return {};
}

}  // namespace ambrisa::raw

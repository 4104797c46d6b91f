// Level normalisation: samples scaled so that black is 0.0 and white 1.0, per
// 2 x 2 cell position of a colour filter array or per component.
#include <tbb/parallel_for.h>

#include <cmath>

#include "ambrisa/raw/demosaic.hpp"
#include "pixel_build.hpp"

namespace ambrisa::raw {

namespace {

// Samples below black become 0, while samples above white stay above 1. With black 512 and white
// 4608 the range is 4096, so 1024 gives 0.125. The range must not be zero.
inline float scale(float s, float black, float range) {
  float d = s - black;
  if (std::signbit(d)) d = 0.0f;
  return d / range;
}

using CfaRow = void (*)(float*, std::size_t, const float*, const float*);

// One row: even columns take the first black/range pair, odd columns the second.
[[gnu::always_inline]] inline void cfa_row_body(float* __restrict row, std::size_t width, const float* black,
                                                const float* range) {
  const float b0 = black[0], b1 = black[1], r0 = range[0], r1 = range[1];
  // Writing x + 1 < width avoids the wrap that width - 1 would suffer at width 0.
  for (std::size_t x = 0; x + 1 < width; x += 2) {
    row[x] = scale(row[x], b0, r0);
    row[x + 1] = scale(row[x + 1], b1, r1);
  }
  // The last column of an odd row has an even index and so takes the first pair: with width 5,
  // columns 0 to 3 go in pairs and column 4 uses b0.
  if (width % 2 != 0) row[width - 1] = scale(row[width - 1], b0, r0);
}

// This and the AVX2 variant share one body, so a change to the arithmetic belongs there to keep
// both results equal.
void cfa_row_portable(float* row, std::size_t width, const float* black, const float* range) {
  cfa_row_body(row, width, black, range);
}
AMBRISA_RAW_AVX2_BUILD void cfa_row_avx2(float* row, std::size_t width, const float* black, const float* range) {
  cfa_row_body(row, width, black, range);
}

// Both parts are converted before dividing, so fractions survive: 1025 / 2 gives 512.5. The
// denominator must not be zero, which normalize_image_levels checks beforehand.
float level_value(const Rational& r) { return static_cast<float>(r.n) / static_cast<float>(r.d); }

}  // namespace

// Position k in the 2 x 2 cell is 2 * (y % 2) + x % 2, counted from the image's corner. The
// samples must hold width x height values, and white must differ from black at all four positions.
void normalize_levels_cfa(std::span<float> samples, std::size_t width, std::size_t height,
                          const std::array<float, 4>& black, const std::array<float, 4>& white, PixelBuild build) {
  if (width == 0) return;
  std::array<float, 4> range;
  for (std::size_t k = 0; k < 4; ++k) range[k] = white[k] - black[k];
  const CfaRow row_fn = pixel_build_detail::pick<CfaRow>(build, cfa_row_portable, cfa_row_avx2);
  // Rounded up so that an odd last row gets a task: height 5 gives 3 pairs, and the min below
  // limits the last one to row 4.
  const std::size_t pairs = (height + 1) / 2;
  tbb::parallel_for(std::size_t{0}, pairs, [&](std::size_t pair) {
    for (std::size_t y = pair * 2; y < std::min(height, pair * 2 + 2); ++y) {
      const std::size_t k0 = 2 * (y % 2);
      row_fn(samples.data() + y * width, width, black.data() + k0, range.data() + k0);
    }
  });
}

// Scales interleaved samples, one level pair per component. Empty or unequal level lists return
// false with the samples untouched. Values after the last whole pixel are left unscaled.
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

// Normalises the image in place. Level checks come before the samples are taken, so an error
// leaves the image as it was.
RawResult<void> normalize_image_levels(RawImage& image) {
  const auto& blacks = image.black_level.levels;
  const auto& whites = image.white_level.levels;
  if (blacks.empty() || whites.empty()) return std::unexpected(RawDecodeError::failed("The image has no black or white level."));
  for (const auto& b : blacks) {
    if (b.d == 0) return std::unexpected(RawDecodeError::failed("A black level of the image has a zero denominator."));
  }
  const bool cfa = std::holds_alternative<PhotometricCfa>(image.photometric);
  std::vector<float> black, white;
  if (cfa) {
    // Exactly four levels are used per cell position; with any other count the first one serves
    // all four.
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
  // Taken only once nothing can fail, so a refused image keeps its samples.
  std::vector<float> samples = take_f32_samples(image.data);
  if (cfa) {
    normalize_levels_cfa(samples, image.width, image.height, {black[0], black[1], black[2], black[3]},
                         {white[0], white[1], white[2], white[3]});
  } else {
    normalize_levels_by_component(samples, black, white);
  }
  // The size is read after the samples were taken, so this relies on take_f32_samples leaving the
  // array's width and height in place.
  const std::size_t row = std::visit([](const auto& a) { return a.width; }, image.data);
  const std::size_t rows = std::visit([](const auto& a) { return a.height; }, image.data);
  image.data = PixelArrayF32{std::move(samples), row, rows, true};
  // With black 0 and white 1, a further call maps a sample s >= 0 to (s - 0) / 1, which leaves it
  // unchanged.
  for (auto& b : image.black_level.levels) b = Rational{0, 1};
  for (auto& w : image.white_level.levels) w = 1;
  return {};
}

}  // namespace ambrisa::raw

/*
 * Suggests enhancement settings from RGBA float pixels, with alpha serving as each pixel's weight.
 * The gather functions first thin a picture, by a regular grid or by a mask, to keep the cost
 * bounded. The analysis then builds a weighted histogram of log luminance, reads percentiles from
 * it and maps them to slider values, while a separate pass over nearly neutral pixels estimates
 * the white balance. Too little usable input gives a default result rather than an error.
 */
#include "ambrisa/render/auto_enhance.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

namespace ambrisa::render {
namespace {

constexpr int kBins = 512;
constexpr std::size_t kMinimumSamples = 64;

// Stops at the largest value instead of wrapping, which would make a huge histogram look nearly
// empty. The test subtracts, so it cannot overflow itself.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

float luminance(const float* p) { return 0.2126f * p[0] + 0.7152f * p[1] + 0.0722f * p[2]; }

// Alpha is tested too, because it becomes the pixel's weight.
bool finite_pixel(const float* p) {
  return std::isfinite(p[0]) && std::isfinite(p[1]) && std::isfinite(p[2]) && std::isfinite(p[3]);
}

float bin_centre(int bin) { return std::exp2((float(bin) + 0.5f) / kBins * 24.0f - 16.0f); }

// Finds the first bin at which the running weight passes the target. With a total of 1000 and p of
// 0.5 the target is 499. The total must not be zero, or total - 1 would wrap.
float percentile(const std::array<std::uint64_t, kBins>& bins, std::uint64_t total, float p) {
  const float target_f = p * float(total - 1);
  // The float constant rounds to 2^64, and converting a float that large to a 64-bit integer is
  // undefined, so it is caught first.
  const std::uint64_t target = target_f >= 18446744073709551615.0f ? std::numeric_limits<std::uint64_t>::max()
                                                                   : static_cast<std::uint64_t>(target_f);
  std::uint64_t running = 0;
  for (int i = 0; i < kBins; ++i) {
    running = saturating_add(running, bins[i]);
    if (running > target) return bin_centre(i);
  }
  // The centre of the last bin, for when float rounding lifts the target so high that no running
  // sum passes it.
  return 251.87471f;
}

bool within(float v, float limit) { return std::isfinite(v) && std::abs(v) <= limit; }
bool in(float v, float low, float high) { return std::isfinite(v) && v >= low && v <= high; }

}  // namespace

WhiteBalanceEstimate white_balance_from_samples(std::span<const float> pixels) {
  double sums[3] = {0, 0, 0}, weights = 0;
  for (std::size_t i = 0; i + 4 <= pixels.size(); i += 4) {
    const float* p = &pixels[i];
    if (!finite_pixel(p)) continue;
    const float w = std::clamp(p[3], 0.0f, 1.0f);
    if (w <= 0) continue;
    const float y = luminance(p);
    if (y < 0.06f || y > 0.92f) continue;
    // Strongly coloured pixels say little about the light. {0.7, 0.5, 0.3} spreads over 0.4 and is
    // left out.
    if (std::max({p[0], p[1], p[2], 0.0f}) - std::min({p[0], p[1], p[2]}) > 0.35f) continue;
    for (int k = 0; k < 3; ++k) sums[k] += double(w) * p[k];
    weights += w;
  }
  // Needs the weight of at least eight opaque pixels; otherwise the default estimate is returned.
  if (weights < 8) return {};
  const float r = float(sums[0] / weights), g = float(sums[1] / weights), b = float(sums[2] / weights);
  const float grey = (r + g + b) / 3;
  // Negative channels can bring the mean to zero or below, and it is the divisor further down.
  if (grey <= 1.1920929e-7f) return {};
  // Trust grows with the evidence: a total weight of 128 gives 0.25, and 512 or more gives 1.
  const float weight = std::min(1.0f, float(weights / 512));
  // Means of 0.6, 0.5 and 0.4 have a grey of 0.5, so the temperature is 1800 * -0.2 / 0.5 = -720
  // and the tint 0. At a weight of 0.25 the temperature shrinks to -180.
  return {weight * std::clamp(1800 * (b - r) / grey, -1800.0f, 1800.0f),
          weight * std::clamp(100 * ((r + b) / 2 - g) / grey, -50.0f, 50.0f), weight};
}

AutoEnhanceAnalysis analyze_current_result(std::span<const float> pixels) {
  if (pixels.size() < 4) return {};
  std::array<std::uint64_t, kBins> bins{};
  std::uint64_t total = 0, clipped = 0;
  for (std::size_t i = 0; i + 4 <= pixels.size(); i += 4) {
    const float* p = &pixels[i];
    if (!finite_pixel(p)) continue;
    // An opaque pixel counts 255; one whose alpha rounds to 0 is skipped.
    const auto w = static_cast<std::uint64_t>(std::round(std::clamp(p[3], 0.0f, 1.0f) * 255.0f));
    if (w == 0) continue;
    const float y = luminance(p);
    if (!std::isfinite(y)) continue;
    // The floor of 2^-16 keeps zero and negative luminance away from the logarithm and matches the
    // lowest bin.
    const float ev = std::clamp(std::log2(std::max(y, 1.0f / 65536.0f)), -16.0f, 8.0f);
    // A luminance of 0.5 is -1 stop, and 15 / 24 * 512 gives bin 320. Exactly 8 stops would give
    // 512, so the index is capped at 511.
    const int bin = std::min(kBins - 1, static_cast<int>((ev + 16.0f) / 24.0f * kBins));
    bins[bin] = saturating_add(bins[bin], w);
    total = saturating_add(total, w);
    if (std::max({p[0], p[1], p[2], 0.0f}) >= 0.995f) clipped = saturating_add(clipped, w);
  }
  if (total == 0) return {};
  const float p05 = percentile(bins, total, 0.05f), p10 = percentile(bins, total, 0.1f);
  const float p50 = std::max(percentile(bins, total, 0.5f), 0.001f);
  const float p90 = percentile(bins, total, 0.9f), p95 = percentile(bins, total, 0.95f);
  const float range = std::clamp(p95 - p05, 0.0f, 1.0f);
  // Moves the median part of the way to 0.5. A median of 0.125 is two stops below it, which gives
  // 1.3.
  float exposure = std::clamp(0.65f * std::log2(0.5f / p50), -2.0f, 2.0f);
  const double clipped_share = double(clipped) / double(total);
  // Clipped highlights limit how far the picture may be brightened; a suggestion to darken is
  // already below both caps and passes unchanged.
  if (clipped_share >= 0.02) {
    exposure = std::min(exposure, 0.25f);
  } else if (clipped_share >= 0.005) {
    exposure = std::min(exposure, 0.65f);
  }
  const WhiteBalanceEstimate balance = white_balance_from_samples(pixels);
  AutoEnhanceAnalysis a;
  a.exposure_ev = exposure;
  // Zero at a spread of 0.55 between the 5th and 95th percentiles; a spread of 0.75 gives about
  // 20.
  a.contrast_percent = std::clamp((range - 0.55f) * 100, -100.0f, 100.0f);
  a.shadows_percent = std::clamp((0.5f - p10) * 35, -100.0f, 100.0f);
  a.highlights_percent = std::clamp((0.8f - p90) * 25, -100.0f, 100.0f);
  a.whites_percent = std::clamp((0.96f - p95) * 35, -100.0f, 100.0f);
  a.blacks_percent = std::clamp((0.025f - p05) * 35, -100.0f, 100.0f);
  a.temperature_delta_kelvin = balance.temperature_delta;
  a.tint_delta = balance.tint_delta;
  a.atmosphere_fog = std::clamp((0.48f - range) * 70, 0.0f, 35.0f);
  a.atmosphere_glow = std::clamp((p95 - 0.72f) * 65, 0.0f, 30.0f);
  a.atmosphere_warmth = 0;
  a.atmosphere_depth = std::clamp(35 * range, 0.0f, 35.0f);
  // Full confidence takes the weight of 512 opaque pixels, 512 * 255 = 130,560.
  a.confidence = std::min(1.0f, float(double(total) / 130'560.0));
  return a;
}

// NaN and infinity fail in both helpers. The atmosphere limits of 100 are wider than what the
// analysis itself produces.
bool validate_auto_enhance_analysis(const AutoEnhanceAnalysis& a) {
  return within(a.exposure_ev, 2) && within(a.contrast_percent, 100) && within(a.shadows_percent, 100) &&
         within(a.highlights_percent, 100) && within(a.whites_percent, 100) && within(a.blacks_percent, 100) &&
         within(a.temperature_delta_kelvin, 1800) && within(a.tint_delta, 50) && in(a.atmosphere_fog, 0, 100) &&
         in(a.atmosphere_glow, 0, 100) && in(a.atmosphere_warmth, 0, 100) && in(a.atmosphere_depth, 0, 100) &&
         in(a.confidence, 0, 1);
}

// Picks the spacing that leaves about 1,048,576 grid samples at most. 4000 by 3000 gives a root of
// about 3.38, so a step of 4 and 1000 by 750 samples. An empty size gives 1, so loops still
// advance.
std::uint32_t auto_enhance_grid_step(std::uint32_t width, std::uint32_t height) {
  const double step = std::ceil(std::sqrt(double(width) * double(height) / 1048576.0));
  if (!(step >= 1)) return 1;
  return step >= 4294967295.0 ? std::numeric_limits<std::uint32_t>::max() : static_cast<std::uint32_t>(step);
}

// All sizes must agree exactly and each mask value must be a finite number in 0..1. A valid mask
// that selects too few grid pixels is no error and gives the default analysis.
std::expected<AutoEnhanceAnalysis, std::string> analyze_current_mask_result(std::span<const float> pixels,
                                                                            std::uint32_t width,
                                                                            std::uint32_t height,
                                                                            std::span<const float> mask) {
  const std::uint64_t count = std::uint64_t{width} * height;
  if (width == 0 || height == 0 || count > 16'777'216 || mask.size() != count || pixels.size() != count * 4) {
    return std::unexpected("current-result mask dimensions do not match the rendered pixels");
  }
  if (!std::all_of(mask.begin(), mask.end(), [](float v) { return in(v, 0, 1); })) {
    return std::unexpected("current-result mask coverage is invalid");
  }
  return analyze_enough_samples(gather_grid_pixels(pixels, width, height, mask));
}

std::vector<float> gather_grid_pixels(std::span<const float> pixels, std::uint32_t width, std::uint32_t height,
                                      std::optional<std::span<const float>> mask) {
  std::vector<float> gathered;
  if (width == 0 || height == 0) return gathered;
  const std::uint32_t step = auto_enhance_grid_step(width, height);
  // The counters are 64-bit, so adding a large step cannot wrap round and restart the loop.
  for (std::uint64_t y = 0; y < height; y += step) {
    for (std::uint64_t x = 0; x < width; x += step) {
      const std::uint64_t i = y * width + x;
      if (i * 4 + 4 > pixels.size()) break;  // beyond the buffer: the row ends here
      // Written as a negated test so that NaN, as well as a position beyond the mask's end, counts
      // as not selected.
      if (mask && !(i < mask->size() && (*mask)[i] >= 0.5f)) continue;
      gathered.insert(gathered.end(), &pixels[i * 4], &pixels[i * 4] + 4);
    }
  }
  return gathered;
}

// The span holds four floats for each pixel, so 64 samples are 256 floats.
AutoEnhanceAnalysis analyze_enough_samples(std::span<const float> gathered) {
  if (gathered.size() < kMinimumSamples * 4) return AutoEnhanceAnalysis{};
  return analyze_current_result(gathered);
}

// Collects the pixels under the mask and thins them by their count rather than by position, so a
// small selection is kept whole. The lower of the two lengths bounds the scan.
std::vector<float> gather_masked_region(std::span<const float> pixels, std::span<const float> mask) {
  constexpr float kSelected = 32.0f / 255.0f;
  const std::size_t positions = std::min(pixels.size() / 4, mask.size());
  std::size_t selected = 0;
  for (std::size_t i = 0; i < positions; ++i) selected += mask[i] >= kSelected ? 1 : 0;
  std::vector<float> gathered;
  if (selected == 0) return gathered;
  // Rounded up to hold the result to 1,048,576 pixels. With 3,000,000 selected the stride is 3 and
  // 1,000,000 are kept.
  const std::size_t stride = (selected + 1048575) / 1048576;
  std::size_t counter = 0;
  for (std::size_t i = 0; i < positions; ++i) {
    // Must be the same test as in the counting loop, or the stride would not fit the number of
    // pixels met here.
    if (!(mask[i] >= kSelected)) continue;
    if (counter % stride == 0) gathered.insert(gathered.end(), &pixels[i * 4], &pixels[i * 4] + 4);
    ++counter;
  }
  return gathered;
}

}  // namespace ambrisa::render

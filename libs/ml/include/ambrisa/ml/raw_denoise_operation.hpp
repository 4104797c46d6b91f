#pragma once

// The RAW denoise operation as the render engine reaches it: the sensor
// planes and the operation's profile checked, the Bayer or the linear RawNIND
// variant chosen by the colour-filter layout and run with its CPU fallback,
// the result checked, and results kept in a least-recently-used cache of
// 256 MiB keyed by the input's SHA-256, so that renders of the same RAW data
// run the model once.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "ambrisa/editing/detail_records.hpp"
#include "ambrisa/ml/rawnind_denoiser.hpp"

namespace ambrisa::ml {

// The layout and the operation's parameter are the edit document's records.
using editing::ZevirCfaLayout;
using editing::ZevirRawDenoiseProfile;

struct RawDenoiseInput {
  std::vector<float> planes;  // plane_count planes of width x height, row by row
  std::uint32_t width = 0;    // of one plane (half the sensor's for the Bayer layout)
  std::uint32_t height = 0;
  ZevirCfaLayout cfa_layout = ZevirCfaLayout::bayer;
  std::uint8_t cfa_width = 0;
  std::uint8_t cfa_height = 0;
  std::uint8_t plane_count = 0;  // 4 for bayer, 3 otherwise
};

using RawDenoiseOutput = RawNindDenoiser::CachedResult;

// Sizes at least 1, exactly width x height x plane_count finite values.
bool is_valid_raw_denoise_input(const RawDenoiseInput& input);
// Strength 0..1; profile id not blank and at most 160 bytes; pattern sizes at
// least 1; ISO range from 1 upward; model profile not blank; 1 to 16 noise
// entries in each list, as many in both, every one finite within 0..1.
bool is_valid_raw_denoise_profile(const ZevirRawDenoiseProfile& profile);

// SHA-256 of width and height (32-bit little-endian), layout, pattern sizes
// and plane count (one byte each), then every value (32-bit little-endian).
std::array<std::uint8_t, 32> raw_denoise_cache_key(const RawDenoiseInput& input);

// The cache's budget: after every store its results hold at most 256 MiB.
inline constexpr std::uint64_t kRawDenoiseCacheBytes = 268'435'456;

// The cached result under `key`, which becomes the most recently used.
std::optional<RawDenoiseOutput> find_raw_denoise_result(RawNindDenoiser::ResultCache& cache, const std::string& key);
// Stores (or replaces) the result under `key` as the most recently used, then
// drops the least recently used results until the budget holds again.
void store_raw_denoise_result(RawNindDenoiser::ResultCache& cache, const std::string& key, RawDenoiseOutput result);

// Blocking; the failure's text.
std::expected<RawDenoiseOutput, std::string> denoise_raw(RawNindDenoiser& denoiser, const RawDenoiseInput& input,
                                                         const ZevirRawDenoiseProfile& profile,
                                                         const DenoiseCancel& cancel);

}  // namespace ambrisa::ml

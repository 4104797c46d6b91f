/*
 * Carries one RawNIND denoise request from validation to result, with an optional cache of earlier
 * results. The input is hashed into a key and looked up, then the Bayer or linear model runs, and
 * its RGB is checked and stored. The cache joins a map, a recency list and a byte total, which the
 * find and store functions keep in step while their caller holds the cache lock. That lock is not
 * held during inference, so two equal requests can both run, and the later one replaces the stored
 * entry.
 */
#include "ambrisa/ml/raw_denoise_operation.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "ambrisa/platform/sha256.hpp"
#include "ambrisa/platform/utf8.hpp"

namespace ambrisa::ml {
namespace {

// Both limits count floats, not bytes: 64 MiB of input and 256 MiB of output.
constexpr std::size_t kCacheableInput = 16'777'216;
constexpr std::size_t kCacheableOutput = 67'108'864;

bool cancelled(const DenoiseCancel& cancel) { return cancel && cancel->load(); }
bool blank(const std::string& text) { return platform::trim_unicode_whitespace(text).empty(); }
bool unit(float v) { return std::isfinite(v) && v >= 0.0F && v <= 1.0F; }

// Writes the low byte first whatever the host order, so 258 becomes the bytes 2, 1, 0, 0.
void put_u32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

}  // namespace

bool is_valid_raw_denoise_input(const RawDenoiseInput& input) {
  if (input.width == 0 || input.height == 0 || input.cfa_width == 0 || input.cfa_height == 0 ||
      input.plane_count == 0) {
    return false;
  }
  // Widened before multiplying, since 70000 by 70000 already exceeds 32 bits.
  const std::uint64_t expected = static_cast<std::uint64_t>(input.width) * input.height * input.plane_count;
  if (input.planes.size() != expected) return false;
  return std::all_of(input.planes.begin(), input.planes.end(), [](float v) { return std::isfinite(v); });
}

// noise_a and noise_b are parallel lists with 1 to 16 entries, each entry within 0..1. That their
// length equals the plane count is checked later, in denoise_raw, where the input is known.
bool is_valid_raw_denoise_profile(const ZevirRawDenoiseProfile& p) {
  const bool noise = !p.noise_a.empty() && p.noise_a.size() <= 16 && p.noise_a.size() == p.noise_b.size() &&
                     std::all_of(p.noise_a.begin(), p.noise_a.end(), unit) &&
                     std::all_of(p.noise_b.begin(), p.noise_b.end(), unit);
  return unit(p.strength) && !blank(p.profile_id) && p.profile_id.size() <= 160 && p.cfa_width >= 1 &&
         p.cfa_height >= 1 && p.iso_min >= 1 && p.iso_max >= p.iso_min && !blank(p.model_profile) && noise;
}

// Hashes the geometry and then the samples. The profile is left out, and denoise_raw passes none
// of its values to the model, so requests that differ only in a valid profile share a result.
std::array<std::uint8_t, 32> raw_denoise_cache_key(const RawDenoiseInput& input) {
  std::string head;
  put_u32(head, input.width);
  put_u32(head, input.height);
  head.push_back(static_cast<char>(input.cfa_layout));
  head.push_back(static_cast<char>(input.cfa_width));
  head.push_back(static_cast<char>(input.cfa_height));
  head.push_back(static_cast<char>(input.plane_count));
  platform::Sha256 digest;
  digest.update(head);
  static_assert(std::endian::native == std::endian::little, "the key's floats are written as stored");
  digest.update(input.planes.data(), input.planes.size() * sizeof(float));
  const std::string hex = digest.hex();
  std::array<std::uint8_t, 32> key{};
  for (std::size_t i = 0; i < key.size(); ++i) {
    // Each pair of hex digits becomes one byte, so "1f" gives 31.
    key[i] = static_cast<std::uint8_t>(std::stoi(hex.substr(i * 2, 2), nullptr, 16));
  }
  return key;
}

std::optional<RawDenoiseOutput> find_raw_denoise_result(RawNindDenoiser::ResultCache& cache, const std::string& key) {
  const auto hit = cache.entries.find(key);
  if (hit == cache.entries.end()) return std::nullopt;
  // Moving the key to the back marks it as most recently used; the front is what
  // store_raw_denoise_result evicts first.
  cache.order.remove(key);
  cache.order.push_back(key);
  return hit->second;
}

void store_raw_denoise_result(RawNindDenoiser::ResultCache& cache, const std::string& key, RawDenoiseOutput result) {
  const auto bytes_of = [](const RawDenoiseOutput& r) { return static_cast<std::uint64_t>(r.rgb.size()) * sizeof(float); };
  if (auto old = cache.entries.find(key); old != cache.entries.end()) {
    // The replaced entry leaves the total before the new one is added, or its bytes would count
    // twice. The min keeps the unsigned subtraction from wrapping.
    cache.bytes -= std::min<std::uint64_t>(cache.bytes, bytes_of(old->second));
  }
  cache.bytes += bytes_of(result);
  cache.entries[key] = std::move(result);
  cache.order.remove(key);
  cache.order.push_back(key);
  // The new entry is last in line, but it goes too if it alone exceeds the limit, leaving the
  // cache empty.
  while (cache.bytes > kRawDenoiseCacheBytes && !cache.order.empty()) {
    const std::string oldest = cache.order.front();
    cache.order.pop_front();
    if (auto gone = cache.entries.find(oldest); gone != cache.entries.end()) {
      cache.bytes -= std::min<std::uint64_t>(cache.bytes, bytes_of(gone->second));
      cache.entries.erase(gone);
    }
  }
}

std::expected<RawDenoiseOutput, std::string> denoise_raw(RawNindDenoiser& denoiser, const RawDenoiseInput& input,
                                                         const ZevirRawDenoiseProfile& profile,
                                                         const DenoiseCancel& cancel) {
  if (!is_valid_raw_denoise_input(input) || !is_valid_raw_denoise_profile(profile)) {
    return std::unexpected(std::string("RawNIND requires a valid Bayer input and profile"));
  }
  if (cancelled(cancel)) return std::unexpected(std::string("RawNIND inference cancelled"));
  if (profile.cfa_layout != input.cfa_layout || profile.cfa_width != input.cfa_width ||
      profile.cfa_height != input.cfa_height || profile.noise_a.size() != input.plane_count) {
    return std::unexpected(std::string("RawNIND profile CFA geometry or noise channels do not match the input"));
  }
  const auto digest = raw_denoise_cache_key(input);
  // The key is the 32 raw bytes; the length is given because a digest may contain zero bytes.
  const std::string key(reinterpret_cast<const char*>(digest.data()), digest.size());
  const bool cacheable = denoiser.cache_enabled() && input.planes.size() <= kCacheableInput;
  // The guard ends with this block, so other requests can use the cache while the model runs.
  if (cacheable) {
    auto guard = denoiser.cache_lock().lock();
    if (!guard) return std::unexpected(std::string("RawNIND inference cache lock is poisoned"));
    if (auto hit = find_raw_denoise_result(denoiser.cache(), key)) return *hit;
  }

  // This starting error is a placeholder: both branches that run a model overwrite it, and the
  // third returns.
  std::expected<DenoisedRgb, MlError> run = std::unexpected(MlError::message(""));
  const bool linear = input.cfa_layout != ZevirCfaLayout::bayer;
  if (!linear && input.plane_count == 4) {
    run = denoiser.run_bayer_with_fallback(input.planes, input.width, input.height, cancel);
  } else if (linear && input.plane_count == 3) {
    run = denoiser.run_linear_with_fallback(input.planes, input.width, input.height, cancel);
  } else {
    return std::unexpected(std::string("RawNIND plane count does not match its CFA variant"));
  }
  if (!run) return std::unexpected(run.error().message());
  if (cancelled(cancel)) return std::unexpected(std::string("RawNIND inference cancelled"));
  const std::uint64_t values = static_cast<std::uint64_t>(run->width) * run->height * 3;
  // The result is checked before it is stored, so a bad run cannot be served again from the cache.
  if (run->width == 0 || run->height == 0 || run->rgb.size() != values ||
      !std::all_of(run->rgb.begin(), run->rgb.end(), [](float v) { return std::isfinite(v); })) {
    return std::unexpected(std::string("RawNIND produced invalid or non-finite camera RGB"));
  }
  RawDenoiseOutput output{std::move(run->rgb), run->width, run->height, linear};

  // The output needs its own limit because a Bayer run returns three times as many floats as it
  // takes: four planes of n samples become 4n pixels of three values.
  if (cacheable && output.rgb.size() <= kCacheableOutput) {
    auto guard = denoiser.cache_lock().lock();
    if (!guard) return std::unexpected(std::string("RawNIND inference cache lock is poisoned"));
    store_raw_denoise_result(denoiser.cache(), key, output);
  }
  return output;
}

}  // namespace ambrisa::ml

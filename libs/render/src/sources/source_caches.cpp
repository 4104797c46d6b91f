/*
 * Turns source files into pixels and mosaics, and keeps the results in separate caches with a byte
 * budget each, so a repeated request skips the decode. A load looks up its key, does the work on a
 * miss, stores a shared read-only copy if the result is within a size limit, and hands the caller
 * a copy of its own to change freely. Failures are returned but not stored, except that blobs
 * whose mosaic is unsupported are remembered in a bounded list. Results are keyed by content blob,
 * so the path passed along must lead to that content.
 */
#include "ambrisa/render/source_caches.hpp"

#include <algorithm>

#include "ambrisa/render/raw_denoise_road.hpp"
#include "ambrisa/render/source_copy.hpp"
#include "ambrisa/render/source_frame.hpp"

namespace ambrisa::render {

namespace {

// Bounds the memory of refusals: remembering a 513th distinct blob drops the oldest one.
constexpr std::size_t refused_limit = 512;

// Widens to 64 bits before multiplying. A 1000 x 1000 RGBA image has 4,000,000 floats and is
// charged 16,000,000 bytes; only the samples are charged, not keys or bookkeeping.
std::uint64_t float_bytes(std::size_t floats) { return std::uint64_t{floats} * 4; }

// The zero bytes keep the fields apart, since a path cannot contain one. The digest goes last with
// an explicit length because its raw bytes may themselves include zeros.
std::string profiled_key(const std::string& blob, const std::filesystem::path& file,
                         const SourceCameraProfile& profile) {
  std::string key = blob;
  key += '\0';
  key += file.native();
  key += '\0';
  key.append(reinterpret_cast<const char*>(profile.digest.data()), profile.digest.size());
  return key;
}

std::string baseline_key(const std::string& blob, std::uint32_t width, std::uint32_t height,
                         const BaselineDigest& digest) {
  std::string key = blob;
  key += '\0';
  for (std::uint32_t side : {width, height}) {
    // Each side takes exactly four bytes, lowest first, so no separator is needed between them:
    // 300 is 0x12C and becomes 2C 01 00 00.
    for (int shift = 0; shift < 32; shift += 8) key += static_cast<char>((side >> shift) & 0xff);
  }
  key.append(reinterpret_cast<const char*>(digest.data()), digest.size());
  return key;
}

}  // namespace

// Each cache has its own budget, so a burst of mosaics cannot push out draw layers. With
// AfterInsert the new entry goes in first and older ones are then dropped until the total fits.
RenderSourceCaches::RenderSourceCaches()
    : plain_(source_cache_budget_bytes, LruEviction::AfterInsert),
      profiled_(source_cache_budget_bytes, LruEviction::AfterInsert),
      mosaics_(source_cache_budget_bytes, LruEviction::AfterInsert),
      baselines_(baseline_cache_budget_bytes, LruEviction::AfterInsert),
      draw_layers_(draw_layer_cache_budget_bytes, LruEviction::AfterInsert) {}

std::expected<RgbaImage, RapidError> RenderSourceCaches::load_draw_layer(const std::string& layer_blob,
                                                                         const std::filesystem::path& path) {
  if (auto hit = draw_layers_.get(layer_blob)) {
    RgbaImage copy = **hit;
    // Hits are checked as well, because the insertion below happens before the dimension check on
    // a fresh decode.
    if (!holds_rgba_image(copy)) return std::unexpected(RapidError::preview("cached draw layer dimensions are invalid"));
    return copy;
  }
  // Counts attempts, so a decode that fails is included.
  ++draw_layer_decodes_;
  auto decoded = load_image_rgba(path);
  if (!decoded) return std::unexpected(decoded.error());
  // The limit is in floats, four per pixel. A larger layer is still returned, but every request
  // for it decodes again.
  if (decoded->pixels.size() <= draw_layer_cache_largest_floats) {
    draw_layers_.insert(layer_blob, std::make_shared<const RgbaImage>(*decoded), float_bytes(decoded->pixels.size()));
  }
  if (!holds_rgba_image(*decoded)) return std::unexpected(RapidError::preview("draw layer dimensions are invalid"));
  return decoded;
}

// Shared path of the two baseline builders. `make` runs only on a miss and supplies an image of
// any size, which is then resized to width x height. The key does not record how `make` works, so
// callers whose starting images differ must pass different digests or they will receive each
// other's baselines.
std::expected<RgbaImage, RapidError> RenderSourceCaches::cached_baseline(
    const std::string& source_blob, std::uint32_t width, std::uint32_t height, const BaselineDigest& digest,
    const CancelToken* cancel, const std::function<std::expected<RgbaImage, RapidError>()>& make) {
  const std::string key = baseline_key(source_blob, width, height, digest);
  if (auto hit = baselines_.get(key)) {
    // Only the floats are cached. The requested sides can label them because both sides are part
    // of the key.
    auto copy = copy_cached_source_pixels(**hit, cancel);
    if (!copy) return std::unexpected(copy.error());
    if (cancelled(cancel)) return std::unexpected(RapidError::cancelled());
    return RgbaImage{width, height, std::move(*copy)};
  }
  ++baseline_builds_;
  auto start = make();
  if (!start) return std::unexpected(start.error());
  auto resized = resize_denoise_baseline(start->pixels, {start->width, start->height}, {width, height});
  if (!resized) return std::unexpected(resized.error());
  // Checked before the insertion, so a cancelled build leaves nothing behind and the next request
  // builds again.
  if (cancelled(cancel)) return std::unexpected(RapidError::cancelled());
  RgbaImage result{width, height, std::move(*resized)};
  if (result.pixels.size() <= baseline_cache_largest_floats) {
    baselines_.insert(key, std::make_shared<const std::vector<float>>(result.pixels), float_bytes(result.pixels.size()));
  }
  return result;
}

std::expected<RgbaImage, RapidError> RenderSourceCaches::develop_raw_baseline(const std::string& source_blob,
                                                                              const std::filesystem::path& path,
                                                                              std::uint32_t width, std::uint32_t height,
                                                                              const BaselineDigest& digest,
                                                                              const CancelToken* cancel) {
  // Capturing by reference is fine here because the callable runs before cached_baseline returns.
  return cached_baseline(source_blob, width, height, digest, cancel, [&] {
    RawDevelopSettings settings;
    settings.skip_calibration = true;
    settings.skip_white_balance = true;
    settings.matrix_strength = 1;
    settings.cancel = cancel;
    return develop_raw_source(path, settings);
  });
}

std::expected<RgbaImage, RapidError> RenderSourceCaches::resize_source_baseline(const std::string& source_blob,
                                                                                const RgbaImage& image,
                                                                                std::uint32_t width,
                                                                                std::uint32_t height,
                                                                                const BaselineDigest& digest,
                                                                                const CancelToken* cancel) {
  // On a hit `image` is not looked at, so it must be the picture that belongs to source_blob. The
  // copy made by the lambda is paid for on a miss only.
  return cached_baseline(source_blob, width, height, digest, cancel,
                         [&]() -> std::expected<RgbaImage, RapidError> { return image; });
}

// The quality decides which file is read. Without a profile there is one entry per blob, which
// also records its file, so switching between two files of the same source decodes each time and
// replaces the entry. With a profile the path is part of the key, and both files can stay cached
// side by side.
std::expected<RgbaImage, RapidError> RenderSourceCaches::load_render_source(const RenderSource& source,
                                                                            const SourceCameraProfile* camera_profile,
                                                                            ZevirPreviewQuality quality,
                                                                            const CancelToken* cancel) {
  auto chosen = choose_source_file(source, quality);
  if (!chosen) return std::unexpected(chosen.error());
  if (camera_profile) {
    std::string key = profiled_key(source.source_blob, chosen->path, *camera_profile);
    if (auto hit = profiled_.get(key)) {
      RgbaImage copy = **hit;
      if (cancelled(cancel)) return std::unexpected(RapidError::cancelled());
      return copy;
    }
  } else if (auto hit = plain_.get(source.source_blob); hit && hit->file == chosen->path) {
    // A blob found with a different file does not count as a hit and falls through to the decode.
    return *hit->image;
  }
  auto decoded = decode_render_source(source, *chosen, camera_profile, cancel);
  ++decodes_;
  if (!decoded) return std::unexpected(decoded.error());
  if (decoded->pixels.size() <= source_cache_largest_floats) {
    // Two separate images exist from here on: the shared one for the cache and `decoded` for the
    // caller.
    auto stored = std::make_shared<const RgbaImage>(*decoded);
    if (camera_profile) {
      profiled_.insert(profiled_key(source.source_blob, chosen->path, *camera_profile), stored,
                       float_bytes(stored->pixels.size()));
    } else {
      plain_.insert(source.source_blob, PlainEntry{chosen->path, stored}, float_bytes(stored->pixels.size()));
    }
  }
  return decoded;
}

std::expected<RawMosaic, RapidError> RenderSourceCaches::load_raw_mosaic(const std::string& source_blob,
                                                                         const std::filesystem::path& path,
                                                                         const CancelToken* cancel) {
  // Tested before the lookup, so a cancelled request does not make an entry count as recently
  // used.
  if (cancelled(cancel)) return std::unexpected(RapidError::cancelled());
  if (auto hit = mosaics_.get(source_blob)) {
    RawMosaic copy = **hit;
    if (cancelled(cancel)) return std::unexpected(RapidError::cancelled());
    return copy;
  }
  // A known refusal is answered without opening the file.
  if (refused_.contains(source_blob)) return std::unexpected(RapidError::preview(std::string(unsupported_mosaic_cause)));
  auto mosaic = extract_raw_mosaic(path, cancel);
  if (!mosaic) {
    // Only this exact kind and text is remembered, since it describes the content itself. A failed
    // read or a cancellation may pass, so those are tried again on the next request.
    if (mosaic.error().kind == RapidErrorKind::Preview && mosaic.error().text == unsupported_mosaic_cause) {
      // Keeps one queue entry per blob. With a duplicate, dropping the older entry would erase the
      // blob from refused_ while the newer one still stood in the queue.
      std::erase(refused_order_, source_blob);
      refused_order_.push_back(source_blob);
      refused_.insert(source_blob);
      // The queue and the set must lose the same blob together to stay in step.
      while (refused_order_.size() > refused_limit) {
        refused_.erase(refused_order_.front());
        refused_order_.pop_front();
      }
    }
    return std::unexpected(mosaic.error());
  }
  if (mosaic->samples.size() <= source_cache_largest_floats) {
    // Stored before the last cancellation check, so the finished work is kept and a retry finds it
    // even though this caller gets the cancelled error.
    mosaics_.insert(source_blob, std::make_shared<const RawMosaic>(*mosaic), float_bytes(mosaic->samples.size()));
  }
  if (cancelled(cancel)) return std::unexpected(RapidError::cancelled());
  return mosaic;
}

}  // namespace ambrisa::render

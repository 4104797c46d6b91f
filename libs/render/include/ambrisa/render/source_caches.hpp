#pragma once
// The render's memory of decoded sources between requests: the decoded
// source without and with a camera profile, the RAW mosaics for denoising,
// the sources refused for it and the RAW-denoise baselines (a source image
// brought to the size of a denoise result). Each cache is bounded by the bytes of its
// floats and drops its least recently used entries first; an entry larger
// than its cache allows is returned but never stored.
#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "ambrisa/render/byte_budget_lru.hpp"
#include "ambrisa/render/raw_source.hpp"
#include "ambrisa/render/render_source.hpp"

namespace ambrisa::render {

inline constexpr std::uint64_t source_cache_budget_bytes = 512ull << 20;
inline constexpr std::uint64_t source_cache_largest_floats = 134'217'728;
inline constexpr std::uint64_t baseline_cache_budget_bytes = 256ull << 20;
inline constexpr std::uint64_t draw_layer_cache_budget_bytes = 256ull << 20;
inline constexpr std::uint64_t draw_layer_cache_largest_floats = 67'108'864;
inline constexpr std::uint64_t baseline_cache_largest_floats = 67'108'864;

// Names the colour of a baseline: the camera-profile digest of the profile
// it was cut after, or all zero bytes for one developed from the RAW file.
using BaselineDigest = std::array<std::uint8_t, 32>;

class RenderSourceCaches {
 public:
  RenderSourceCaches();

  std::expected<RgbaImage, RapidError> load_render_source(const RenderSource& source,
                                                          const SourceCameraProfile* camera_profile,
                                                          ZevirPreviewQuality quality, const CancelToken* cancel);
  std::expected<RawMosaic, RapidError> load_raw_mosaic(const std::string& source_blob,
                                                       const std::filesystem::path& path, const CancelToken* cancel);

  // The RAW file developed without calibration or white balance, brought to
  // width x height; kept under (source blob, size, digest).
  std::expected<RgbaImage, RapidError> develop_raw_baseline(const std::string& source_blob,
                                                            const std::filesystem::path& path, std::uint32_t width,
                                                            std::uint32_t height, const BaselineDigest& digest,
                                                            const CancelToken* cancel);
  // `image` (the decoded source, profiled when the edit has a profile)
  // brought to width x height; shares the cache of develop_raw_baseline.
  std::expected<RgbaImage, RapidError> resize_source_baseline(const std::string& source_blob, const RgbaImage& image,
                                                              std::uint32_t width, std::uint32_t height,
                                                              const BaselineDigest& digest, const CancelToken* cancel);

  // A draw layer's raster as RGBA floats in the working colour, kept under
  // its blob; the caller has proven the file's content matches the blob.
  std::expected<RgbaImage, RapidError> load_draw_layer(const std::string& layer_blob,
                                                       const std::filesystem::path& path);

  // How many sources were decoded from their files (cache misses).
  std::uint64_t decode_count() const { return decodes_; }
  // How many baselines were developed or resized (baseline cache misses).
  std::uint64_t baseline_build_count() const { return baseline_builds_; }
  // How many draw layers were decoded from their files (cache misses).
  std::uint64_t draw_layer_decode_count() const { return draw_layer_decodes_; }

 private:
  struct PlainEntry {
    std::filesystem::path file;
    std::shared_ptr<const RgbaImage> image;
  };
  ByteBudgetLru<std::string, PlainEntry> plain_;
  ByteBudgetLru<std::string, std::shared_ptr<const RgbaImage>> profiled_;
  ByteBudgetLru<std::string, std::shared_ptr<const RawMosaic>> mosaics_;
  std::deque<std::string> refused_order_;
  std::set<std::string> refused_;
  ByteBudgetLru<std::string, std::shared_ptr<const std::vector<float>>> baselines_;
  std::uint64_t decodes_ = 0;
  std::uint64_t baseline_builds_ = 0;
  ByteBudgetLru<std::string, std::shared_ptr<const RgbaImage>> draw_layers_;
  std::uint64_t draw_layer_decodes_ = 0;

  std::expected<RgbaImage, RapidError> cached_baseline(
      const std::string& source_blob, std::uint32_t width, std::uint32_t height, const BaselineDigest& digest,
      const CancelToken* cancel, const std::function<std::expected<RgbaImage, RapidError>()>& make);
};

}  // namespace ambrisa::render

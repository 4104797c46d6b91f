#pragma once
// The render's memory of decoded sources between requests: the decoded
// source without and with a camera profile, the RAW mosaics for denoising and
// the sources refused for it. Each cache is bounded by the bytes of its
// floats and drops its least recently used entries first; an entry larger
// than its cache allows is returned but never stored.
#include <cstdint>
#include <deque>
#include <memory>
#include <set>
#include <string>

#include "ambrisa/render/byte_budget_lru.hpp"
#include "ambrisa/render/raw_source.hpp"
#include "ambrisa/render/render_source.hpp"

namespace ambrisa::render {

inline constexpr std::uint64_t source_cache_budget_bytes = 512ull << 20;
inline constexpr std::uint64_t source_cache_largest_floats = 134'217'728;

class RenderSourceCaches {
 public:
  RenderSourceCaches();

  std::expected<RgbaImage, RapidError> load_render_source(const RenderSource& source,
                                                          const SourceCameraProfile* camera_profile,
                                                          ZevirPreviewQuality quality, const CancelToken* cancel);
  std::expected<RawMosaic, RapidError> load_raw_mosaic(const std::string& source_blob,
                                                       const std::filesystem::path& path, const CancelToken* cancel);

  // How many sources were decoded from their files (cache misses).
  std::uint64_t decode_count() const { return decodes_; }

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
  std::uint64_t decodes_ = 0;
};

}  // namespace ambrisa::render

#include "ambrisa/render/source_caches.hpp"

#include <algorithm>

namespace ambrisa::render {

namespace {

constexpr std::size_t refused_limit = 512;

std::uint64_t float_bytes(std::size_t floats) { return std::uint64_t{floats} * 4; }

std::string profiled_key(const std::string& blob, const std::filesystem::path& file,
                         const SourceCameraProfile& profile) {
  std::string key = blob;
  key += '\0';
  key += file.native();
  key += '\0';
  key.append(reinterpret_cast<const char*>(profile.digest.data()), profile.digest.size());
  return key;
}

}  // namespace

RenderSourceCaches::RenderSourceCaches()
    : plain_(source_cache_budget_bytes, LruEviction::AfterInsert),
      profiled_(source_cache_budget_bytes, LruEviction::AfterInsert),
      mosaics_(source_cache_budget_bytes, LruEviction::AfterInsert) {}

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
    return *hit->image;
  }
  auto decoded = decode_render_source(source, *chosen, camera_profile, cancel);
  ++decodes_;
  if (!decoded) return std::unexpected(decoded.error());
  if (decoded->pixels.size() <= source_cache_largest_floats) {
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
  if (cancelled(cancel)) return std::unexpected(RapidError::cancelled());
  if (auto hit = mosaics_.get(source_blob)) {
    RawMosaic copy = **hit;
    if (cancelled(cancel)) return std::unexpected(RapidError::cancelled());
    return copy;
  }
  if (refused_.contains(source_blob)) return std::unexpected(RapidError::preview(std::string(unsupported_mosaic_cause)));
  auto mosaic = extract_raw_mosaic(path, cancel);
  if (!mosaic) {
    if (mosaic.error().kind == RapidErrorKind::Preview && mosaic.error().text == unsupported_mosaic_cause) {
      std::erase(refused_order_, source_blob);
      refused_order_.push_back(source_blob);
      refused_.insert(source_blob);
      while (refused_order_.size() > refused_limit) {
        refused_.erase(refused_order_.front());
        refused_order_.pop_front();
      }
    }
    return std::unexpected(mosaic.error());
  }
  if (mosaic->samples.size() <= source_cache_largest_floats) {
    mosaics_.insert(source_blob, std::make_shared<const RawMosaic>(*mosaic), float_bytes(mosaic->samples.size()));
  }
  if (cancelled(cancel)) return std::unexpected(RapidError::cancelled());
  return mosaic;
}

}  // namespace ambrisa::render

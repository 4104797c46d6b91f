/*
 * Keeps draw layer rasters on the device between calls, so that an unchanged layer costs a digest
 * instead of an upload. source() returns the buffer with a layer's pixels and, on a hit, rewrites
 * the changed rectangle or the whole raster. painted_raster() returns a second buffer of the same
 * size for the strokes and attaches it to the entry source() made, so source() has to run first
 * for it to be cached. Both work on entries_, whose byte budget decides what is kept, and hold an
 * entry's mutex while they read or change its fields.
 */
#include "ambrisa/render/draw_layer_cache.hpp"

#include <algorithm>

#include "ambrisa/platform/sha256.hpp"

namespace ambrisa::render {
namespace {

using gpu::BufferKind;
using gpu::GpuErrorKind;
using gpu::gpu_error;

constexpr std::uint64_t kPixelBytes = 16;

std::string digest_of(std::span<const float> raster) {
  platform::Sha256 sha;
  sha.update(raster.data(), raster.size_bytes());
  return sha.hex();
}

// The smallest rectangle holding every pixel that differs (any of its four
// values compares unequal, so NaN always differs), or none.
struct Rect {
  std::uint32_t x0, y0, x1, y1;  // x1, y1 exclusive
};

// Both spans must hold width * height * 4 floats; nothing here checks it. Changes at (1, 2) and
// (3, 5) give x 1 to 4 and y 2 to 6, ends exclusive.
std::optional<Rect> changed_rect(std::span<const float> before, std::span<const float> after, std::uint32_t width,
                                 std::uint32_t height) {
  std::optional<Rect> rect;
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      const std::size_t i = (std::size_t{y} * width + x) * 4;
      const bool same = before[i] == after[i] && before[i + 1] == after[i + 1] && before[i + 2] == after[i + 2] &&
                        before[i + 3] == after[i + 3];
      if (same) continue;
      if (!rect) {
        rect = Rect{x, y, x + 1, y + 1};
      } else {
        rect->x0 = std::min(rect->x0, x), rect->x1 = std::max(rect->x1, x + 1);
        // Rows are visited top down, so y0 stays at the first hit and y1 follows the latest; x has
        // no such order and needs min and max.
        rect->y1 = y + 1;
      }
    }
  }
  return rect;
}

std::expected<void, gpu::GpuPreviewError> write_rows(const gpu::Device& device, const gpu::BufferHandle& target,
                                                     std::span<const float> raster, std::uint32_t width,
                                                     const Rect& rect) {
  gpu::CommandRecorder recorder = device.begin("Ambrisa draw layer source update");
  const std::uint32_t columns = rect.x1 - rect.x0;
  if (columns == width) {  // whole rows lie next to each other: one write
    // Counted in floats and turned into bytes for the write: width 4 and y0 1 give float 16, byte
    // 64.
    const std::size_t first = std::size_t{rect.y0} * width * 4;
    const auto rows = std::as_bytes(raster.subspan(first, std::size_t{rect.y1 - rect.y0} * width * 4));
    if (auto written = recorder.write_buffer(target, first * sizeof(float), rows); !written) return written;
    return device.run(std::move(recorder));
  }
  // A narrower rectangle leaves gaps between its rows, so each row is its own write, all submitted
  // together in one run.
  for (std::uint32_t y = rect.y0; y < rect.y1; ++y) {
    const std::size_t first = (std::size_t{y} * width + rect.x0) * 4;
    const auto row = std::as_bytes(raster.subspan(first, std::size_t{columns} * 4));
    if (auto written = recorder.write_buffer(target, first * sizeof(float), row); !written) return written;
  }
  return device.run(std::move(recorder));
}

}  // namespace

// The shadow and the painted buffer are each as large as the raster, so a raster of 1,600 bytes is
// charged 4,800 once it has both.
std::uint64_t DrawLayerEntry::charged_bytes() const {
  return raster_bytes + (shadow ? raster_bytes : 0) + (painted ? raster_bytes : 0);
}

std::expected<DrawLayerSource, gpu::GpuPreviewError> DrawLayerCache::source(const gpu::Device& device,
                                                                            const std::string& key,
                                                                            std::span<const float> raster,
                                                                            std::uint32_t width, std::uint32_t height,
                                                                            bool has_strokes) {
  const std::uint64_t pixels = std::uint64_t{width} * height;
  if (pixels == 0 || raster.size() != pixels * 4) {
    return std::unexpected(gpu_error(GpuErrorKind::InvalidInput, "the layer raster does not match its size"));
  }
  const std::uint64_t bytes = raster.size_bytes();
  if (auto fits = device.check_storage_size(bytes); !fits) return std::unexpected(fits.error());
  const std::string digest = digest_of(raster);
  // The shadow is a CPU copy of the last raster, which changed_rect compares against. Layers
  // without strokes or above the size limit go without one and are rewritten whole.
  bool keep_shadow = raster.size() <= kDrawLayerShadowMaxValues && has_strokes;

  // An entry of another size is not reused: control falls through to the full upload, which
  // inserts under the same key.
  if (auto cached = entries_.get(key)) {
    DrawLayerEntry& entry = **cached;
    std::unique_lock lock(entry.mutex);
    if (entry.width == width && entry.height == height && entry.raster_bytes == bytes) {
      if (!entry.shadow && keep_shadow) {
        // The min keeps the unsigned subtraction from wrapping. With a budget of 100, 70 in use
        // and 30 of it this entry's, others is 40, and 40 + 2 * 30 just fits.
        const std::uint64_t others = entries_.bytes() - std::min(entries_.bytes(), entry.charged_bytes());
        keep_shadow = others + 2 * bytes <= entries_.budget();
      }
      std::uint64_t written = 0;
      if (entry.digest != digest) {
        // Stays empty without a shadow, and also when the digest changed but all values compare
        // equal, as when 0.0 becomes -0.0. Both cases write the whole raster.
        std::optional<Rect> rect;
        if (entry.shadow && entry.shadow->size() == raster.size()) rect = changed_rect(*entry.shadow, raster, width, height);
        const Rect whole{0, 0, width, height};
        // A partial write has to cover less than half the image: of 10,000 pixels, 70 x 70
        // qualifies (9,800) and 50 x 100 does not (10,000).
        const bool partial =
            rect && 2 * std::uint64_t{rect->x1 - rect->x0} * (rect->y1 - rect->y0) < pixels;
        const Rect& target = partial ? *rect : whole;
        if (auto ran = write_rows(device, entry.source, raster, width, target); !ran) {
          return std::unexpected(ran.error());
        }
        written = std::uint64_t{target.x1 - target.x0} * (target.y1 - target.y0) * kPixelBytes;
        // Set after the write succeeded, so a failed write leaves the old digest and the next call
        // tries again.
        entry.digest = digest;
      }
      if (keep_shadow) {
        entry.shadow.emplace(raster.begin(), raster.end());
      } else {
        entry.shadow.reset();
      }
      // Charge and handle are taken while the lock is held. The entry is then inserted again
      // without it, so that the cache learns the new charge.
      const std::uint64_t charged = entry.charged_bytes();
      gpu::BufferHandle buffer = entry.source;
      lock.unlock();
      entries_.insert(key, *cached, charged);
      return DrawLayerSource{std::move(buffer), written};
    }
  }

  gpu::CommandRecorder recorder = device.begin("Ambrisa draw layer source upload");
  auto buffer = device.create_buffer_with("Ambrisa draw layer source", BufferKind::Storage, std::as_bytes(raster),
                                          recorder);
  if (!buffer) return std::unexpected(buffer.error());
  // The upload is submitted before the entry is inserted, so a failed one leaves no entry without
  // its pixels.
  if (auto ran = device.run(std::move(recorder)); !ran) return std::unexpected(ran.error());
  auto entry = std::make_shared<DrawLayerEntry>();
  entry->source = *buffer;
  entry->raster_bytes = bytes;
  entry->digest = digest;
  entry->width = width;
  entry->height = height;
  if (keep_shadow) entry->shadow.emplace(raster.begin(), raster.end());
  const std::uint64_t charged = entry->charged_bytes();
  if (keep_shadow || charged <= entries_.budget()) {
    entries_.insert(key, std::move(entry), charged);
  }
  return DrawLayerSource{*buffer, bytes};
}

std::expected<gpu::BufferHandle, gpu::GpuPreviewError> DrawLayerCache::painted_raster(const gpu::Device& device,
                                                                                      const std::string& key,
                                                                                      std::uint32_t width,
                                                                                      std::uint32_t height) {
  const std::uint64_t bytes = std::uint64_t{width} * height * kPixelBytes;
  if (auto cached = entries_.get(key)) {
    DrawLayerEntry& entry = **cached;
    std::unique_lock lock(entry.mutex);
    if (entry.width == width && entry.height == height && entry.raster_bytes == bytes) {
      if (entry.painted) return entry.painted;
      const std::uint64_t budget = entries_.budget();
      // The buffer is cached if it fits both beside this entry's own bytes and beside everything
      // else in the cache.
      if (entry.charged_bytes() + bytes <= budget && entries_.bytes() + bytes <= budget) {
        auto made = device.create_buffer("Ambrisa cached GPU brush raster", BufferKind::Storage, bytes);
        if (!made) return std::unexpected(made.error());
        entry.painted = *made;
        const std::uint64_t charged = entry.charged_bytes();
        lock.unlock();
        entries_.insert(key, *cached, charged);
        return *made;
      }
    }
  }
  // Reached when there is no matching entry or no room in the budget: the caller gets a buffer the
  // cache does not hold.
  return device.create_buffer("Ambrisa transient GPU brush raster", BufferKind::Storage, bytes);
}

}  // namespace ambrisa::render

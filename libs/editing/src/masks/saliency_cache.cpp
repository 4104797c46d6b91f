/*
 * Caches subject saliency masks as 8-bit grey PNGs on disk, one folder per model. A lookup hashes
 * the source file, tries the PNG named by source key and hash, and on a miss calls the supplied
 * computation. The result is written under a temporary name and renamed into place, after which
 * old entries are pruned. The folder is the only state shared between calls, and no lock is taken,
 * so parallel requests settle by who renames first.
 */
#include "ambrisa/editing/saliency_cache.hpp"

#include <algorithm>
#include <cstring>
#include <optional>

#include "../vips_support.hpp"
#include "ambrisa/platform/sha256.hpp"
#include "ambrisa/platform/uuid.hpp"

namespace ambrisa::editing {

namespace {

namespace fs = std::filesystem;

// Pruning starts at 512 other entries and removes 128 at once, so a full folder is not trimmed on
// every commit. The count must not exceed the bound, because the removal loop indexes that many
// entries unchecked.
constexpr std::size_t prune_bound = 512;
constexpr std::size_t prune_count = 128;

// The PNG at `path` as 8-bit grey, or the decoder's words.
std::expected<SaliencyRaster, std::string> read_grey_png(const fs::path& path) {
  if (!vips_ready()) return std::unexpected("the image library failed to start");
  VipsImage* loaded = vips_image_new_from_file(path.c_str(), "access", VIPS_ACCESS_SEQUENTIAL, nullptr);
  if (loaded == nullptr) return std::unexpected(vips_failure());
  VipsImage* grey = nullptr;
  const int converted = vips_colourspace(loaded, &grey, VIPS_INTERPRETATION_B_W, nullptr);
  g_object_unref(loaded);
  if (converted != 0) return std::unexpected(vips_failure());
  VipsImage* bytes = nullptr;
  const int cast = vips_cast_uchar(grey, &bytes, nullptr);
  g_object_unref(grey);
  if (cast != 0) return std::unexpected(vips_failure());
  // A grey image with alpha keeps its first band.
  VipsImage* band = nullptr;
  const int extracted = vips_extract_band(bytes, &band, 0, nullptr);
  g_object_unref(bytes);
  if (extracted != 0) return std::unexpected(vips_failure());
  SaliencyRaster raster;
  raster.width = static_cast<std::uint32_t>(vips_image_get_width(band));
  raster.height = static_cast<std::uint32_t>(vips_image_get_height(band));
  std::size_t size = 0;
  // The calls above mostly build a pipeline, and the pixels flow through it here, so a decoding
  // error can appear as late as this.
  void* memory = vips_image_write_to_memory(band, &size);
  g_object_unref(band);
  if (memory == nullptr) return std::unexpected(vips_failure());
  raster.pixels.assign(static_cast<std::uint8_t*>(memory), static_cast<std::uint8_t*>(memory) + size);
  g_free(memory);
  return raster;
}

std::expected<void, std::string> write_grey_png(const fs::path& path, const SaliencyRaster& raster) {
  if (!vips_ready()) return std::unexpected("the image library failed to start");
  // The raster comes from the caller's computation, and the library reads its pixels in place by
  // these dimensions, so the sizes must agree first.
  if (raster.pixels.size() != std::uint64_t{raster.width} * raster.height || raster.width == 0 || raster.height == 0) {
    return std::unexpected("the saliency raster does not match its dimensions");
  }
  VipsImage* image =
      vips_image_new_from_memory(raster.pixels.data(), raster.pixels.size(), static_cast<int>(raster.width),
                                 static_cast<int>(raster.height), 1, VIPS_FORMAT_UCHAR);
  if (image == nullptr) return std::unexpected(vips_failure());
  VipsImage* grey = nullptr;
  const int copied = vips_copy(image, &grey, "interpretation", VIPS_INTERPRETATION_B_W, nullptr);
  g_object_unref(image);
  if (copied != 0) return std::unexpected(vips_failure());
  const int saved = vips_pngsave(grey, path.c_str(), "strip", TRUE, nullptr);
  g_object_unref(grey);
  if (saved != 0) return std::unexpected(vips_failure());
  return {};
}

// Links are not followed, so a link under a cache name is treated as a miss.
bool is_plain_file(const fs::path& path) {
  std::error_code error;
  return fs::is_regular_file(fs::symlink_status(path, error)) && !error;
}

}  // namespace

// The source's hash is part of the file name, so an edited source misses its old entry, which
// stays until pruned. The price is that the source is read in full on every call, hits included.
std::expected<SaliencyRaster, std::string> load_or_compute_subject_saliency_mask(
    const fs::path& cache_root, std::string_view source_key, const fs::path& source_path, std::uint32_t source_width,
    std::uint32_t source_height, std::string_view model_id, const ComputeSaliency& compute) {
  auto digest = platform::sha256_file(source_path);
  if (!digest) return std::unexpected(digest.error().message());
  const std::string& source_hash = digest->sha256;
  const fs::path folder = cache_root / "derived" / "subject-saliency" / std::string(model_id);
  const fs::path cached = folder / (std::string(source_key) + "-" + source_hash + ".png");
  std::error_code ignored;
  if (is_plain_file(cached)) {
    auto hit = read_grey_png(cached);
    // An unreadable entry or one of another size is dropped and computed again instead of failing
    // the request.
    if (hit && hit->width == source_width && hit->height == source_height) return std::move(*hit);
    fs::remove(cached, ignored);
  }
  // Nothing has been written yet, so a failed computation leaves no new entry behind.
  auto raster = compute();
  if (!raster) return std::unexpected(std::move(raster.error()));
  std::error_code made;
  fs::create_directories(folder, made);
  if (made) return std::unexpected(made.message());
  // The random part keeps parallel requests for the same source apart. The name ends in .png, so a
  // leftover from an interrupted run counts as an entry when pruning and ages out with the rest.
  const fs::path temporary = folder / ("." + std::string(source_key) + "." + source_hash + "." +
                                       platform::Uuid::random_v4().to_string() + ".tmp.png");
  if (auto written = write_grey_png(temporary, *raster); !written) {
    fs::remove(temporary, ignored);
    return std::unexpected(std::move(written.error()));
  }
  std::error_code renamed;
  fs::rename(temporary, cached, renamed);
  if (!renamed) {
    // Pruning follows a successful commit and is told the new file, which it spares.
    prune_subject_saliency_cache(folder, cached);
    return std::move(*raster);
  }
  fs::remove(temporary, ignored);
  if (is_plain_file(cached)) {
    // Another request committed first: its file is the answer.
    auto winner = read_grey_png(cached);
    if (!winner) return std::unexpected("cannot read cached subject saliency mask: " + winner.error());
    return std::move(*winner);
  }
  return std::unexpected("cannot commit subject saliency cache: " + renamed.message());
}

// Removes the oldest entries by modification time and reports nothing, so a failed removal does
// not fail the request. With 511 other entries nothing happens; with 512, 128 go and 384 remain
// beside the committed one.
void prune_subject_saliency_cache(const fs::path& folder, const fs::path& committed) {
  struct Entry {
    fs::path path;
    fs::file_time_type modified;
  };
  std::vector<Entry> entries;
  std::error_code error;
  fs::directory_iterator listing(folder, error);
  if (error) return;
  for (const auto& item : listing) {
    std::error_code entry_error;
    if (item.path() == committed || item.path().extension() != ".png") continue;
    // is_regular_file follows links, so links need the second test to be left out.
    if (!item.is_regular_file(entry_error) || item.is_symlink(entry_error) || entry_error) continue;
    const auto modified = item.last_write_time(entry_error);
    if (entry_error) continue;
    entries.push_back({item.path(), modified});
  }
  if (entries.size() < prune_bound) return;
  // Oldest first; entries with equal times keep their listing order.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const Entry& a, const Entry& b) { return a.modified < b.modified; });
  for (std::size_t i = 0; i < prune_count; ++i) fs::remove(entries[i].path, error);
}

}  // namespace ambrisa::editing

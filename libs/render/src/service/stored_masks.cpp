/*
 * Turns the mask and depth files recorded in an edit into float values at the size asked for. Two
 * caches carry the work: files_ holds decoded files under their content hash and accepts an entry
 * only while path and file stamp agree, and results_ holds finished values under hash, size and a
 * hash of the frame. On a miss, a mask passes through the same geometry and lens steps as the
 * image, is cut to the region, resized and refined; depth takes geometry and then a resize or a
 * viewport sampling.
 */
#include "ambrisa/render/stored_masks.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "ambrisa/editing/write.hpp"
#include "ambrisa/render/mask_image.hpp"
#include "ambrisa/render/mask_refinement.hpp"
#include "ambrisa/render/resampling_warps.hpp"
#include "ambrisa/render/source_steps.hpp"

namespace ambrisa::render {

namespace {

constexpr float no_effect = 1.1920929e-7f;  // 2^-23
constexpr std::uint32_t small_preview_width = 704;
constexpr std::uint32_t reduced_longer_side = 1024;

// FNV-1a over the bytes of each value fed to it.
struct Fnv64 {
  std::uint64_t state = 0xcbf29ce484222325ull;
  void bytes(const void* data, std::size_t size) {
    const auto* p = static_cast<const unsigned char*>(data);
    for (std::size_t i = 0; i < size; ++i) state = (state ^ p[i]) * 0x100000001b3ull;
  }
  template <class T>
  void value(const T& v) {
    // Hashes the raw bytes of the object, so T must have no padding; otherwise equal values could
    // give different hashes.
    bytes(&v, sizeof v);
  }
  void text(std::string_view t) {
    // The length goes in first, so that "ab" followed by "c" differs from "a" followed by "bc".
    value(t.size());
    bytes(t.data(), t.size());
  }
};

RapidError invalid_mask() { return {RapidErrorKind::InvalidMask, {}}; }
RapidError invalid_request() { return {RapidErrorKind::InvalidPreviewRequest, {}}; }

std::optional<std::int64_t> nanoseconds(const timespec& t) {
  return std::int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec;
}

// Contrast and opacity are neutral at 1, the others at 0. NaN fails the comparison, so such a
// reference is refined and not skipped.
bool at_rest(const editing::ZevirMaskRef& ref) {
  return std::abs(ref.feather) <= no_effect && std::abs(ref.contrast - 1) <= no_effect &&
         std::abs(ref.opacity - 1) <= no_effect && std::abs(ref.edge) <= no_effect &&
         std::abs(ref.edge_offset) <= no_effect;
}

// The reference's affine map (pixel units) for a mask scaled by (sx, sy).
MaskAffine scaled_affine(const editing::AffineTransform& t, double sx, double sy) {
  // Translations scale with their own axis; the cross terms b and d mix the axes and take the
  // ratio of the scales. Halving a mask in both directions turns c = 100 into 50 and leaves b and
  // d as they are.
  return {t.a, t.b * sx / sy, t.c * sx, t.d * sy / sx, t.e, t.f * sy};
}

std::expected<FloatMask, RapidError> crop_mask(const FloatMask& mask, const PreviewRoi& region) {
  if (region.width == 0 || region.height == 0 || std::uint64_t{region.x} + region.width > mask.width ||
      std::uint64_t{region.y} + region.height > mask.height) {
    return std::unexpected(invalid_request());
  }
  FloatMask out{region.width, region.height, {}};
  out.values.reserve(std::size_t{region.width} * region.height);
  for (std::uint32_t y = 0; y < region.height; ++y) {
    auto begin = mask.values.begin() + static_cast<std::ptrdiff_t>(std::size_t{region.y + y} * mask.width + region.x);
    out.values.insert(out.values.end(), begin, begin + region.width);
  }
  return out;
}

// The region in the mask's pixels: scaled from the frame's, outwards.
PreviewRoi region_on_mask(const PreviewRoi& region, const MaskFrame& frame, const FloatMask& mask) {
  if (frame.frame_width == 0 || frame.frame_height == 0 ||
      (frame.frame_width == mask.width && frame.frame_height == mask.height)) {
    return region;
  }
  const double sx = double(mask.width) / frame.frame_width, sy = double(mask.height) / frame.frame_height;
  auto low = [](double v) { return static_cast<std::uint32_t>(std::clamp(std::floor(v), 0.0, 4294967295.0)); };
  auto high = [](double v) { return static_cast<std::uint32_t>(std::clamp(std::ceil(v), 0.0, 4294967295.0)); };
  // On a 1000 wide frame and a 500 wide mask, a region from 101 with width 50 starts at
  // floor(50.5) = 50 and ends at ceil(75.5) = 76, so it is 26 wide.
  const std::uint32_t x0 = low(region.x * sx), y0 = low(region.y * sy);
  std::uint32_t x1 = high((double(region.x) + region.width) * sx), y1 = high((double(region.y) + region.height) * sy);
  // A region inside the frame stays inside the mask whatever the rounding.
  if (std::uint64_t{region.x} + region.width <= frame.frame_width) x1 = std::min(x1, mask.width);
  if (std::uint64_t{region.y} + region.height <= frame.frame_height) y1 = std::min(y1, mask.height);
  return {x0, y0, std::max(x1, x0 + 1) - x0, std::max(y1, y0 + 1) - y0};
}

FloatMask grey_of(const RgbaImage& image) {
  FloatMask out{image.width, image.height, std::vector<float>(std::size_t{image.width} * image.height)};
  // Red alone is enough, because rgba_of writes the same value to all three colours.
  for (std::size_t p = 0; p < out.values.size(); ++p) out.values[p] = std::clamp(image.pixels[p * 4], 0.0f, 1.0f);
  return out;
}

RgbaImage rgba_of(const FloatMask& mask) {
  RgbaImage grey{mask.width, mask.height, std::vector<float>(mask.values.size() * 4)};
  for (std::size_t p = 0; p < mask.values.size(); ++p) {
    std::fill_n(grey.pixels.begin() + static_cast<std::ptrdiff_t>(p * 4), 3, mask.values[p]);
    grey.pixels[p * 4 + 3] = 1;
  }
  return grey;
}

// Bilinear sample of the map at pixel position (x, y), edges clamped.
float sample_bilinear(const FloatMask& map, double x, double y) {
  // The map must not be empty. At the last column x1 equals x0 and the fraction is 0: on a 4 wide
  // map, x = 3.4 becomes 3.
  x = std::clamp(x, 0.0, map.width - 1.0), y = std::clamp(y, 0.0, map.height - 1.0);
  const auto x0 = static_cast<std::uint32_t>(x), y0 = static_cast<std::uint32_t>(y);
  const std::uint32_t x1 = std::min(x0 + 1, map.width - 1), y1 = std::min(y0 + 1, map.height - 1);
  auto v = [&](std::uint32_t px, std::uint32_t py) { return double(map.values[std::size_t{py} * map.width + px]); };
  const double fx = x - x0, fy = y - y0;
  const double top = v(x0, y0) + (v(x1, y0) - v(x0, y0)) * fx;
  const double bottom = v(x0, y1) + (v(x1, y1) - v(x0, y1)) * fx;
  return static_cast<float>(top + (bottom - top) * fy);
}

}  // namespace

// Feeds the frame's settings into one hash, with a marker for each absent part, so that no
// geometry and an all-default geometry differ. The float settings go in by their bits.
std::uint64_t mask_frame_hash(const MaskFrame& frame) {
  Fnv64 h;
  if (const auto* g = frame.geometry) {
    h.value(std::uint8_t{1});
    h.value(g->crop.has_value());
    if (g->crop) h.value(*g->crop);
    h.value(g->rotation_degrees);
    h.value(g->flip_horizontal), h.value(g->flip_vertical);
    h.value(g->perspective);
    h.value(g->warp);
  } else {
    h.text("no geometry");
  }
  h.value(std::bit_cast<std::uint32_t>(frame.distortion));
  if (frame.lens_profile) {
    auto text = editing::write_lens_profile(*frame.lens_profile);
    h.text(text ? *text : std::string("unwritable lens profile"));
  } else {
    h.text("no lens profile");
  }
  h.value(frame.region.has_value());
  // The frame size matters only for scaling a region, so without a region it is left out and
  // frames that differ in it alone share results.
  if (frame.region) h.value(*frame.region), h.value(frame.frame_width), h.value(frame.frame_height);
  return h.state;
}

// Goes through a grey RGBA image, so the mask bends with the very function the image uses.
FloatMask distort_mask(const FloatMask& mask, float amount) {
  return grey_of(apply_lens_distortion(rgba_of(mask), amount));
}

std::expected<FloatMask, RapidError> correct_mask_lens_profile(const FloatMask& mask,
                                                               const editing::ZevirLensProfile& profile,
                                                               LensCorrector& corrector) {
  RgbaImage grey = rgba_of(mask);
  if (auto applied = corrector.apply_profile(grey, profile); !applied) return std::unexpected(applied.error());
  return grey_of(grey);
}

std::size_t StoredMaskCaches::ResultKeyHash::operator()(const ResultKey& key) const {
  Fnv64 h;
  h.text(key.blob);
  h.value(key.width), h.value(key.height), h.value(key.frame);
  return static_cast<std::size_t>(h.state);
}

std::expected<std::shared_ptr<const StoredMaskCaches::DecodedFile>, RapidError> StoredMaskCaches::decoded_file(
    const std::optional<editing::RecordedPath>& path, std::string_view blob,
    std::span<const std::filesystem::path> roots, std::string_view unavailable, std::string_view changed,
    std::optional<std::pair<std::uint32_t, std::uint32_t>> expected_size) {
  if (!path) return std::unexpected(RapidError::preview(std::string(unavailable)));
  auto located = editing::locate_recorded_file(*path, roots);
  if (!located) return std::unexpected(RapidError{RapidErrorKind::InvalidPath, located.error().message});
  // Missing metadata leaves the stamp empty, which never matches a cached one.
  FileStamp stamp;
  struct stat info {};
  // The stamp is read before the file is hashed. If the file changes in between, the cached stamp
  // no longer fits and the next call hashes again.
  if (::stat(located->c_str(), &info) == 0) {
    stamp.size = static_cast<std::uint64_t>(info.st_size);
    stamp.modified_ns = nanoseconds(info.st_mtim);
    stamp.changed_ns = nanoseconds(info.st_ctim);
    stamp.inode = static_cast<std::uint64_t>(info.st_ino);
  }
  const std::string key(blob);
  if (auto cached = files_.get(key)) {
    const auto& entry = **cached;
    // Two empty stamps would compare equal, hence the separate test of size.
    if (entry.path == *located && stamp.size && entry.stamp == stamp) return *cached;
  }
  ++counters_.hashed;
  auto digest = sha256_file_hex(*located);
  if (!digest) return std::unexpected(RapidError::preview(digest.error()));
  // Compared before decoding, so a file whose hash differs is not decoded at all.
  if (*digest != blob) return std::unexpected(RapidError::preview(std::string(changed)));
  ++counters_.decoded;
  auto decoded = decode_mask_image(*located);
  if (!decoded) return std::unexpected(decoded.error());
  if (expected_size && (decoded->width != expected_size->first || decoded->height != expected_size->second)) {
    return std::unexpected(invalid_mask());
  }
  auto entry = std::make_shared<const DecodedFile>(DecodedFile{*located, stamp, std::move(*decoded)});
  // The cost is given in bytes, four for each value.
  files_.insert(key, entry, std::uint64_t{entry->mask.values.size()} * 4);
  return entry;
}

std::expected<std::vector<float>, RapidError> StoredMaskCaches::resolve_mask_ref(
    const editing::ZevirMaskRef& ref, std::uint32_t width, std::uint32_t height, const MaskFrame& frame,
    const RgbaImage* working, std::span<const std::filesystem::path> roots, const CancelToken* cancel) {
  if (!ref.mask_path) return std::unexpected(RapidError::preview("mask content path is unavailable for this local preview"));
  // A result guided by working pixels depends on content the key does not name, so it is neither
  // looked up nor stored.
  const bool use_results = !ref.semantic_kind && !working;
  ResultKey result_key{ref.mask_blob, width, height, mask_frame_hash(frame)};
  if (use_results) {
    if (auto hit = results_.get(result_key)) return **hit;
  }
  auto file = decoded_file(ref.mask_path, ref.mask_blob, roots, "mask content path is unavailable for this local preview",
                           "mask content changed since the edit document was saved",
                           std::pair{ref.width, ref.height});
  if (!file) return std::unexpected(file.error());
  const FloatMask& stored = (*file)->mask;
  if (stored.values.size() < std::size_t{stored.width} * stored.height) return std::unexpected(invalid_mask());

  // Small previews carry at most 1024 pixels on the mask's longer side through
  // the frame steps. A preview region given in pixels of the mask itself
  // (no frame size to scale it from) keeps the mask at its size.
  FloatMask mask = stored;
  double scale_x = 1, scale_y = 1;
  const std::uint32_t longer = std::max(mask.width, mask.height);
  const bool region_in_mask_pixels = frame.region && (frame.frame_width == 0 || frame.frame_height == 0);
  if (width <= small_preview_width && longer > reduced_longer_side && !region_in_mask_pixels) {
    auto side = [&](std::uint32_t v) {
      // The longer side becomes 1024 and the other follows: 3000 x 2000 gives 1024 x 683. The
      // floor of 1 keeps very narrow masks from vanishing.
      return std::max<std::uint32_t>(
          static_cast<std::uint32_t>(std::lround(double(v) * reduced_longer_side / double(longer))), 1);
    };
    const std::uint32_t w = side(mask.width), h = side(mask.height);
    // Taken from the rounded sizes, 683 / 2000 and not 1024 / 3000, so the translation fits the
    // mask as it really is.
    scale_x = double(w) / mask.width, scale_y = double(h) / mask.height;
    mask = resize_mask_triangle(mask, w, h);
  }
  // The transform's translation is in pixels of the saved mask: scaled with it.
  auto transformed = transform_mask_affine(std::move(mask), scaled_affine(ref.transform, scale_x, scale_y));
  if (!transformed) return std::unexpected(transformed.error());
  mask = std::move(*transformed);
  // Geometry, distortion, profile: the same order in which shape_source_frame treats the image.
  // Any other order would leave the mask beside the pixels it marks.
  if (frame.geometry) {
    auto shaped = apply_mask_geometry(std::move(mask), *frame.geometry);
    if (!shaped) return std::unexpected(shaped.error());
    mask = std::move(*shaped);
  }
  // NaN and infinite distortion are passed over like zero.
  if (std::isfinite(frame.distortion) && std::abs(frame.distortion) >= no_effect) {
    mask = distort_mask(mask, frame.distortion);
  }
  if (frame.lens_profile) {
    if (!frame.lens_corrector) return std::unexpected(RapidError::preview("the render cannot apply lens profiles yet"));
    auto corrected = correct_mask_lens_profile(mask, *frame.lens_profile, *frame.lens_corrector);
    if (!corrected) return std::unexpected(corrected.error());
    mask = std::move(*corrected);
  }
  if (cancelled(cancel)) return std::unexpected(RapidError::cancelled());
  if (frame.region) {
    // Scaled from the mask's present size, which geometry may have changed.
    auto cropped = crop_mask(mask, region_on_mask(*frame.region, frame, mask));
    if (!cropped) return std::unexpected(cropped.error());
    mask = std::move(*cropped);
  }
  if (mask.width == 0 || mask.height == 0) return std::unexpected(invalid_mask());
  // Refinement follows this resize and so works at the size asked for, not at the stored one.
  mask = resize_mask_triangle(mask, width, height);

  const MaskRefinement refinement{ref.feather, ref.contrast, ref.opacity, ref.edge, ref.edge_offset};
  // Starts out as success, so a mask that needs no refinement passes the test below. A semantic
  // mask is refined even with neutral settings, guided by the working image if there is one.
  std::expected<void, std::string> refined;
  if (ref.semantic_kind && working) {
    refined = refine_mask_guided(mask.values, mask.width, mask.height, working->pixels, working->width,
                                 working->height, refinement, cancel);
  } else if (ref.semantic_kind || !at_rest(ref)) {
    refined = refine_mask(mask.values, mask.width, mask.height, refinement, cancel);
  }
  if (!refined) return std::unexpected(RapidError::preview(refined.error()));
  if (use_results) {
    // The cache gets its own copy, because the values themselves are moved out to the caller.
    auto stored_result = std::make_shared<const std::vector<float>>(mask.values);
    results_.insert(result_key, stored_result, std::uint64_t{stored_result->size()} * 4);
  }
  return std::move(mask.values);
}

// Returns the whole shaped depth map resized, or with a viewport only the part its rect covers
// within the full frame.
std::expected<std::vector<float>, RapidError> StoredMaskCaches::load_local_depth_content(
    const std::optional<editing::RecordedPath>& depth_path, std::string_view depth_blob, std::uint32_t width,
    std::uint32_t height, const FrameGeometry* geometry, const std::optional<DepthViewport>& viewport,
    std::span<const std::filesystem::path> roots) {
  constexpr std::string_view unavailable = "depth content path is unavailable for this local preview";
  if (!depth_path) return std::unexpected(RapidError::preview(std::string(unavailable)));
  // Results differ by viewport, so the viewport takes the region's place in
  // the frame hash.
  MaskFrame frame{geometry, 0, nullptr, nullptr, std::nullopt};
  if (viewport) frame.region = viewport->rect;
  std::uint64_t hash = mask_frame_hash(frame);
  if (viewport) {
    Fnv64 full;
    // The same rect covers another part of the depth map when the full size differs, so both sizes
    // enter the key.
    full.value(hash), full.value(viewport->full_width), full.value(viewport->full_height);
    hash = full.state;
  }
  ResultKey result_key{std::string(depth_blob), width, height, hash};
  if (auto hit = results_.get(result_key)) return **hit;
  auto file = decoded_file(depth_path, depth_blob, roots, unavailable,
                           "depth content changed since the edit document was saved", std::nullopt);
  if (!file) return std::unexpected(file.error());
  FloatMask depth = (*file)->mask;
  if (depth.values.size() < std::size_t{depth.width} * depth.height) return std::unexpected(invalid_mask());
  if (geometry) {
    auto shaped = apply_mask_geometry(std::move(depth), *geometry);
    if (!shaped) return std::unexpected(shaped.error());
    depth = std::move(*shaped);
  }
  if (depth.width == 0 || depth.height == 0) return std::unexpected(invalid_mask());
  std::vector<float> values;
  if (!viewport) {
    values = resize_mask_triangle(depth, width, height).values;
  } else {
    const auto& v = *viewport;
    const auto& r = v.rect;
    // These values are divisors or ranges below, so a bad viewport is refused before the loops.
    if (r.width == 0 || r.height == 0 || v.full_width == 0 || v.full_height == 0 || width == 0 || height == 0 ||
        std::uint64_t{r.x} + r.width > v.full_width || std::uint64_t{r.y} + r.height > v.full_height) {
      return std::unexpected(invalid_request());
    }
    values.resize(std::size_t{width} * height);
    for (std::uint32_t j = 0; j < height; ++j) {
      const double ny = std::min(((j + 0.5) / height * r.height + r.y) / v.full_height, 1.0);
      for (std::uint32_t i = 0; i < width; ++i) {
        // Pixel centres are carried into the full frame as fractions, then onto the depth map. For
        // width 100, a rect from 200 with width 400, a full width of 1000 and a depth map 500
        // wide, column 0 gives 0.202 and is sampled at 100.5.
        const double nx = std::min(((i + 0.5) / width * r.width + r.x) / v.full_width, 1.0);
        if (!(nx >= 0) || !(ny >= 0)) return std::unexpected(invalid_request());
        values[std::size_t{j} * width + i] = sample_bilinear(depth, nx * depth.width - 0.5, ny * depth.height - 0.5);
      }
    }
  }
  auto stored_result = std::make_shared<const std::vector<float>>(values);
  results_.insert(result_key, stored_result, std::uint64_t{stored_result->size()} * 4);
  return values;
}

}  // namespace ambrisa::render

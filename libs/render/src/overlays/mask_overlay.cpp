/*
 * Draws a stack of stored masks as a translucent red PNG in a data URL. Each layer goes through
 * the same path: its file is found and hash-checked, decoded, warped with the edit geometry,
 * fitted to a shared canvas, refined, optionally inverted and merged into the accumulated
 * coverage. The first layer fixes the canvas size that later layers and the optional guide image
 * are fitted to. An optional range stage then works on the merged result before it is drawn.
 * Errors travel as text, and the cancel token is polled between steps and inside the long loops
 * here.
 */
#include "ambrisa/render/mask_overlay.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <system_error>

#include "ambrisa/render/export_sizing.hpp"
#include "ambrisa/render/mask_image.hpp"
#include "ambrisa/render/mask_refinement.hpp"
#include "ambrisa/render/resampling_warps.hpp"
#include "ambrisa/render/overlay_images.hpp"
#include "overlays/overlay_steps.hpp"

namespace ambrisa::render {
namespace {

namespace fs = std::filesystem;
using overlays::Failure;

constexpr std::size_t kMaxLayers = 64;
constexpr std::size_t kMaxGuideText = 50'331'648;
// This limit is needed besides the one on the text: four base64 characters carry three bytes, so
// 48 MiB of text can still decode to 36 MiB.
constexpr std::size_t kMaxGuideBytes = 33'554'432;
constexpr std::uint64_t kMaxFileBytes = 268'435'456;
// Number of values handled between two looks at the cancel token.
constexpr std::size_t kPoll = 65'536;
constexpr std::string_view kDataUrlPrefix = "data:image/png;base64,";

bool finite_in(float v, float low, float high) { return std::isfinite(v) && v >= low && v <= high; }

// The text may be a PNG data URL or bare base64. Its length is tested before decoding, so an
// oversized guide is refused before memory is spent on its bytes.
std::expected<RgbaImage, std::string> decode_guide(const std::string& text) {
  if (text.size() > kMaxGuideText) return std::unexpected("mask overlay edge guide exceeds the 48 MiB preview limit");
  std::string_view body = text;
  if (body.size() > 21 && body.starts_with(kDataUrlPrefix)) body.remove_prefix(kDataUrlPrefix.size());
  auto bytes = overlays::base64_decode(body);
  if (!bytes) return std::unexpected("invalid mask overlay guide PNG: " + bytes.error());
  if (bytes->size() > kMaxGuideBytes) return std::unexpected("mask overlay edge guide exceeds the 32 MiB decoded limit");
  auto image = overlays::decode_image_bytes(
      std::span(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size()));
  if (!image) return std::unexpected("cannot decode mask overlay edge guide: " + image.error());
  return image;
}

// A height of 0 counts as 1, which avoids a division by zero.
double aspect(std::uint32_t width, std::uint32_t height) { return double(width) / std::max<std::uint32_t>(height, 1); }

// The coverage drawn in the overlay's red at alpha 160 for a full selection.
std::expected<std::string, std::string> draw_overlay(std::span<const float> coverage, OverlaySize size,
                                                     const CancelToken* token) {
  // The PNG takes its dimensions from `size`, so the coverage must hold width * height values.
  std::vector<std::uint8_t> rgba(coverage.size() * 4);
  for (std::size_t i = 0; i < coverage.size(); ++i) {
    if (i % kPoll == 0 && cancelled(token)) return std::unexpected(kOverlayCancelled);
    const float v = coverage[i];
    // NaN or a value outside 0 to 1 stops the drawing instead of being clamped, so a fault in an
    // earlier stage shows up as an error.
    if (!finite_in(v, 0, 1)) return std::unexpected("managed mask preview contains invalid coverage");
    rgba[i * 4] = 255;
    rgba[i * 4 + 1] = 44;
    rgba[i * 4 + 2] = 58;
    // Selection is carried by alpha alone: coverage 0.5 gives 80, and 0 leaves the pixel fully
    // transparent.
    rgba[i * 4 + 3] = static_cast<std::uint8_t>(std::clamp(std::round(160.0f * v), 0.0f, 255.0f));
  }
  auto png = overlays::encode_png_rgba8(rgba, size.width, size.height);
  if (!png) return std::unexpected(png.error());
  return std::string(kDataUrlPrefix) + overlays::base64_encode(*png);
}

}  // namespace

namespace overlays {

// Adds to the running total and tells whether it is still within the budget. The sum stops at the
// largest 64-bit value, since a wrapped total would look small again. A refused amount stays
// counted.
bool OverlayCanvas::spend(std::uint64_t pixels) {
  spent = pixels > std::numeric_limits<std::uint64_t>::max() - spent ? std::numeric_limits<std::uint64_t>::max()
                                                                      : spent + pixels;
  return spent <= kOverlayPixelBudget;
}

// Loads a mask whose name is the SHA-256 of its content. Size is tested before hashing and the
// hash before decoding, so a file that is too large or has changed never reaches the image
// decoder. The caller supplies the texts for these failures.
std::expected<FloatMask, std::string> read_stored_raster(const fs::path& path, const std::string& blob,
                                                         const CancelToken* token, const StoredRasterTexts& texts) {
  std::error_code error;
  const std::uintmax_t bytes = fs::file_size(path, error);
  if (error) return std::unexpected("Cannot read " + path.string() + ": " + error.message() + ".");
  if (bytes > kMaxFileBytes) return std::unexpected(texts.too_large);
  auto digest = sha256_file_hex(path);
  if (!digest) return std::unexpected(digest.error());
  // The comparison is exact, so `blob` must use the same letter case as the computed digest.
  if (*digest != blob) return std::unexpected(texts.hash_mismatch);
  if (auto stop = check_overlay_cancelled(token); !stop) return std::unexpected(stop.error());
  auto decoded = decode_luminance_image(path);
  if (!decoded) {
    const RapidError& e = decoded.error();
    // The error's own text is preferred; its general message fills in when that text is empty.
    return std::unexpected(texts.decode_prefix + (e.text.empty() ? e.message() : e.text));
  }
  if (auto stop = check_overlay_cancelled(token); !stop) return std::unexpected(stop.error());
  return std::move(*decoded);
}

std::expected<FloatMask, std::string> warp_for_overlay(FloatMask raster, const editing::AffineTransform& transform,
                                                       const OverlayContext& request) {
  // The manual perspective is folded into the corner offsets first. It can also change the kind of
  // warp, so both are taken from `corners` and not from the request.
  auto corners = manual_perspective_corner_offsets(request.geometry);
  if (!corners) return std::unexpected(corners.error());
  auto warped = transform_mask_for_overlay(std::move(raster), transform, request.geometry,
                                           request.geometry.rotation_degrees, request.geometry.flip_horizontal,
                                           request.geometry.flip_vertical, corners->offsets, corners->warp);
  if (!warped) return warped;
  if (auto stop = check_overlay_cancelled(request.token); !stop) return std::unexpected(stop.error());
  return warped;
}

// Despite its name, Failure is the whole result: the coverage values on success or an error text.
Failure fit_to_canvas(const FloatMask& mask, std::uint32_t width, std::uint32_t height, const CancelToken* token) {
  FloatMask fitted = resize_mask_triangle(mask, width, height);
  if (auto stop = check_overlay_cancelled(token); !stop) return std::unexpected(stop.error());
  return std::move(fitted.values);
}

// Warps and fits in one call, without the refinement that shape_coverage adds.
Failure place_on_canvas(FloatMask raster, const editing::AffineTransform& transform, const OverlayContext& request,
                        std::uint32_t width, std::uint32_t height) {
  auto warped = warp_for_overlay(std::move(raster), transform, request);
  if (!warped) return std::unexpected(warped.error());
  return fit_to_canvas(*warped, width, height, request.token);
}

// Refines the values in place. When the canvas is empty or the value count does not match it,
// nothing is changed and the call still succeeds. A null guide selects the plain refinement.
std::expected<void, std::string> shape_coverage(std::vector<float>& values, std::uint32_t width, std::uint32_t height,
                                                const editing::ZevirMaskRef& mask, const RgbaImage* guide,
                                                const CancelToken* token) {
  if (width == 0 || height == 0 || values.size() != std::size_t{width} * height) return {};
  const MaskRefinement refinement{mask.feather, mask.contrast, mask.opacity, mask.edge, mask.edge_offset};
  if (guide) return refine_mask_guided(values, width, height, guide->pixels, guide->width, guide->height, refinement, token);
  return refine_mask(values, width, height, refinement, token);
}

// The reference must name the same source the overlay is made for. The pixel product is limited as
// well as each side, because two permitted sides can multiply to more than the budget. NaN
// settings fail the range tests.
bool mask_reference_valid(const editing::ZevirMaskRef& m, const std::string& source_identity) {
  return m.source_blob == source_identity && m.width >= 1 && m.width <= 16384 && m.height >= 1 && m.height <= 16384 &&
         std::uint64_t{m.width} * m.height <= kOverlayPixelBudget && finite_in(m.feather, 0, 1) &&
         finite_in(m.contrast, 0.25f, 4) && finite_in(m.opacity, 0, 1) && finite_in(m.edge, -1, 1) &&
         finite_in(m.edge_offset, -1, 1);
}

Failure invert_coverage(std::vector<float> values, const CancelToken* token) {
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i % kPoll == 0 && cancelled(token)) return std::unexpected(kOverlayCancelled);
    // Clamping first keeps the result within 0 to 1; 0.3 becomes 0.7, and a NaN stays NaN.
    values[i] = 1 - std::clamp(values[i], 0.0f, 1.0f);
  }
  return values;
}

// Merges value by value, up to the shorter of the two inputs. For an accumulated 0.6 and a layer
// of 0.5, replace gives 0.5, add gives 0.6 because it takes the maximum and not the sum, subtract
// gives 0.1 and intersect gives 0.5.
std::vector<float> combine_values(std::span<const float> accumulator, std::span<const float> layer,
                                  editing::ZevirMaskCombineMode mode) {
  std::vector<float> out(std::min(accumulator.size(), layer.size()));
  for (std::size_t i = 0; i < out.size(); ++i) {
    const float a = accumulator[i], b = layer[i];
    switch (mode) {
      case editing::ZevirMaskCombineMode::replace: out[i] = b; break;
      case editing::ZevirMaskCombineMode::add: out[i] = std::isnan(a) ? b : std::isnan(b) ? a : std::max(a, b); break;
      // The comparison is false for NaN, so a NaN on either side yields 0.
      case editing::ZevirMaskCombineMode::subtract: out[i] = a - b > 0 ? a - b : 0.0f; break;
      case editing::ZevirMaskCombineMode::intersect: {
        const float m = std::min(a, b);
        // A NaN on either side leaves the accumulated value as it was.
        out[i] = std::isnan(m) || std::isnan(a) || std::isnan(b) ? a : m;
        break;
      }
    }
  }
  return out;
}

std::expected<RgbaImage, std::string> resize_guide(const RgbaImage& guide, std::uint32_t width, std::uint32_t height) {
  auto resized = resize_preview_image(guide, width, height);
  if (!resized) return std::unexpected(resized.error().message());
  return std::move(*resized);
}

}  // namespace overlays

std::expected<void, std::string> check_overlay_cancelled(const CancelToken* token) {
  if (cancelled(token)) return std::unexpected(kOverlayCancelled);
  return {};
}

// Scales the longer side down to the canvas limit and the other in proportion; smaller sizes are
// kept and never enlarged.
OverlaySize overlay_canvas_size(std::uint32_t width, std::uint32_t height) {
  const std::uint32_t longest = std::max(width, height);
  if (longest <= kOverlayCanvasSide) return {width, height};
  const auto side = [&](std::uint32_t s) {
    const double scaled = std::round(double(s) * kOverlayCanvasSide / longest);
    // A very thin strip could round to 0 pixels, so at least one is kept.
    return std::max<std::uint32_t>(1, static_cast<std::uint32_t>(scaled));
  };
  return {side(width), side(height)};
}

std::expected<std::vector<float>, std::string> combine_overlay_coverage(std::span<const float> accumulator,
                                                                        std::span<const float> layer,
                                                                        editing::ZevirMaskCombineMode mode,
                                                                        const CancelToken* token) {
  // combine_values would silently cut to the shorter input, so unequal lengths are refused here.
  if (accumulator.size() != layer.size()) return std::unexpected("mask overlay layers have mismatched dimensions");
  if (auto stop = check_overlay_cancelled(token); !stop) return std::unexpected(stop.error());
  // The merge is polled in blocks of 65,536 values.
  std::vector<float> out;
  out.reserve(layer.size());
  for (std::size_t start = 0; start < layer.size(); start += kPoll) {
    if (cancelled(token)) return std::unexpected(kOverlayCancelled);
    const std::size_t count = std::min(kPoll, layer.size() - start);
    const std::vector<float> block =
        overlays::combine_values(accumulator.subspan(start, count), layer.subspan(start, count), mode);
    out.insert(out.end(), block.begin(), block.end());
  }
  return out;
}

std::optional<fs::path> find_managed_mask_file(const fs::path& folder, const std::string& blob) {
  // The PNG wins when both files exist.
  for (const char* extension : {".png", ".exr"}) {
    const fs::path candidate = folder / (blob + extension);
    std::error_code error;
    // symlink_status does not follow links, so a link is passed over even when it points to a
    // regular file.
    if (fs::is_regular_file(fs::symlink_status(candidate, error)) && !error) return candidate;
  }
  return std::nullopt;
}

// Layers are merged in the order given, and the first failure ends the whole preview. An empty
// layer list is accepted only together with a range stack.
std::expected<MaskOverlayResult, std::string> render_mask_overlay_preview(
    const fs::path& masks_folder, const std::string& source_identity, std::span<const RapidMaskOverlayLayer> layers,
    const RapidMaskOverlayGeometry& geometry, const std::optional<std::string>& guide_png_base64,
    const std::optional<RapidRangeOverlay>& range_stack, const CancelToken* token) {
  if (auto stop = check_overlay_cancelled(token); !stop) return std::unexpected(stop.error());
  if ((layers.empty() && !range_stack) || layers.size() > kMaxLayers) {
    return std::unexpected("mask overlay stack is empty or exceeds 64 layers");
  }
  std::optional<RgbaImage> guide;
  // The guide is decoded ahead of the layers, so an unreadable one fails the call even if no layer
  // would use it.
  if (guide_png_base64) {
    auto decoded = decode_guide(*guide_png_base64);
    if (!decoded) return std::unexpected(decoded.error());
    guide = std::move(*decoded);
  }
  const overlays::OverlayContext request{masks_folder, source_identity, geometry, token};
  overlays::OverlayCanvas canvas;
  std::optional<RgbaImage> canvas_guide;  // the guide at the canvas size, when its aspect fits
  bool guided_refinement = false;
  std::optional<std::vector<float>> accumulator;

  for (const RapidMaskOverlayLayer& layer : layers) {
    if (auto stop = check_overlay_cancelled(token); !stop) return std::unexpected(stop.error());
    const editing::ZevirMaskRef& ref = layer.mask;
    if (!overlays::mask_reference_valid(ref, source_identity)) {
      return std::unexpected("mask overlay layer metadata is invalid");
    }
    auto path = find_managed_mask_file(masks_folder, ref.mask_blob);
    if (!path) return std::unexpected("managed mask content is unavailable");
    auto raster = overlays::read_stored_raster(*path, ref.mask_blob, token,
                                               {"managed mask content exceeds the 256 MiB preview limit",
                                                "managed mask content hash does not match the selected mask",
                                                "cannot decode managed mask preview: "});
    if (!raster) return std::unexpected(raster.error());
    if (raster->width != ref.width || raster->height != ref.height) {
      if (!layer.resample_to_canvas) return std::unexpected("managed mask dimensions do not match the edit recipe");
      // A stored raster of another resolution is taken when its shape is the
      // recorded one (to 1 %).
      const double stored = aspect(raster->width, raster->height), recorded = aspect(ref.width, ref.height);
      // A stored 2000 x 1500 raster fits a recorded 4000 x 2980 (0.7 % off) but not 4000 x 2950
      // (1.7 % off).
      if (std::abs(stored / recorded - 1) > 0.01) {
        return std::unexpected("managed mask aspect ratio does not match the source zevir");
      }
      *raster = resize_mask_triangle(*raster, ref.width, ref.height);
      if (auto stop = check_overlay_cancelled(token); !stop) return std::unexpected(stop.error());
    }
    auto warped = overlays::warp_for_overlay(std::move(*raster), ref.transform, request);
    if (!warped) return std::unexpected(warped.error());
    // Only the first layer sets the canvas. Later layers are resized to it whatever their own
    // shape, which gives all coverages the equal length the merge demands.
    if (!canvas.size) {
      canvas.size = overlay_canvas_size(warped->width, warped->height);
      const double ca = aspect(canvas.size->width, canvas.size->height);
      // The tolerance is relative: for a canvas of aspect 1.5 it is 0.03, so a guide of 1.48 is
      // used and one of 1.46 is not. A guide that does not fit is no error; the layers are then
      // refined without it.
      if (guide && std::abs(ca - aspect(guide->width, guide->height)) <= 0.02 * ca) {
        auto fitted = overlays::resize_guide(*guide, canvas.size->width, canvas.size->height);
        if (!fitted) return std::unexpected(fitted.error());
        canvas_guide = std::move(*fitted);
      }
    }
    const std::uint32_t width = canvas.size->width, height = canvas.size->height;
    // The budget is charged per layer with the canvas pixels, before the resize and refinement are
    // done: ten layers on a 1000 x 1000 canvas cost ten million.
    if (!canvas.spend(std::uint64_t{width} * height)) {
      return std::unexpected("mask overlay stack processing exceeds its bounded pixel budget");
    }
    auto coverage = overlays::fit_to_canvas(*warped, width, height, token);
    if (!coverage) return std::unexpected(coverage.error());
    // Only layers with a semantic kind follow the guide's edges.
    const bool guided = ref.semantic_kind && canvas_guide;
    // Refinement comes before inversion, so the mask's settings act on the mask as stored. In the
    // other order they would act on its complement.
    auto shaped = overlays::shape_coverage(*coverage, width, height, ref, guided ? &*canvas_guide : nullptr, token);
    if (!shaped) return std::unexpected(shaped.error());
    if (auto stop = check_overlay_cancelled(token); !stop) return std::unexpected(stop.error());
    guided_refinement = guided_refinement || guided;
    if (layer.invert) {
      coverage = overlays::invert_coverage(std::move(*coverage), token);
      if (!coverage) return std::unexpected(coverage.error());
    }
    // The first layer has nothing to merge with, so its combine mode has no effect.
    if (!accumulator) {
      accumulator = std::move(*coverage);
    } else {
      auto merged = combine_overlay_coverage(*accumulator, *coverage, layer.combine, token);
      if (!merged) return std::unexpected(merged.error());
      accumulator = std::move(*merged);
    }
  }

  std::optional<std::vector<float>> drawn = std::move(accumulator);
  // With no layers, both the coverage and the canvas size are still unset at this point. The range
  // stage gets the guide as decoded, not the copy fitted to the canvas.
  if (range_stack) {
    auto ranged = overlays::range_stage(*range_stack, guide, canvas, std::move(drawn), request);
    if (!ranged) return std::unexpected(ranged.error());
    drawn = std::move(*ranged);
  }
  if (auto stop = check_overlay_cancelled(token); !stop) return std::unexpected(stop.error());
  // Covers a range stage that ends without coverage or without a canvas size; both are
  // dereferenced below.
  if (!drawn || !canvas.size) return std::unexpected("mask overlay stack is empty");
  auto url = draw_overlay(*drawn, *canvas.size, token);
  if (!url) return std::unexpected(url.error());
  return MaskOverlayResult{std::move(*url), canvas.size->width, canvas.size->height, guided_refinement};
}

}  // namespace ambrisa::render

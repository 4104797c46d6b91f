#pragma once

// The translucent red overlay of the pixels a local adjustment selects: the
// stored mask rasters brought onto one canvas (at most 2048 pixels a side)
// through the edit's geometry, shaped and combined, narrowed by range layers
// read from a picture of the current preview (the edge guide), and returned
// as a PNG data URL. Everything runs on the CPU under a cancellation token.

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ambrisa/editing/enums.hpp"
#include "ambrisa/editing/masks.hpp"
#include "ambrisa/render/cancel_token.hpp"
#include "ambrisa/render/images.hpp"
#include "ambrisa/render/overlay_geometry.hpp"

namespace ambrisa::render {

inline constexpr const char* kOverlayCancelled = "mask overlay preview was cancelled";
inline constexpr std::uint32_t kOverlayCanvasSide = 2048;
inline constexpr std::uint64_t kOverlayPixelBudget = 100'000'000;

struct RapidMaskOverlayLayer {
  editing::ZevirMaskRef mask;
  bool invert = false;
  editing::ZevirMaskCombineMode combine = editing::ZevirMaskCombineMode::replace;
  bool resample_to_canvas = false;  // a stored raster of another size is resized to the recorded one
};

struct RapidRangeOverlayLayer {
  std::string kind;  // "luminance", "color" or "depth"
  std::optional<std::array<float, 2>> luminance_range;
  std::optional<std::array<float, 4>> luminance_trapezoid;
  std::optional<float> hue_center, hue_width;
  std::optional<std::array<float, 2>> saturation_range;
  std::vector<std::array<float, 3>> color_samples;  // sRGB-encoded 0..1
  std::optional<float> color_amount;
  std::optional<std::string> depth_blob;
  std::optional<std::array<float, 2>> depth_range;
  float feather = 0;
  std::optional<float> amount;
  std::optional<editing::ZevirMaskRef> spatial_mask;
  std::optional<editing::ZevirRangeGeometry> spatial_geometry;
  bool invert = false;
  editing::ZevirMaskCombineMode combine = editing::ZevirMaskCombineMode::replace;
};

struct RapidRangeOverlay {
  std::string source_blob;
  std::vector<RapidRangeOverlayLayer> ranges;
};

struct MaskOverlayResult {
  std::string data_url;  // "data:image/png;base64," and the PNG
  std::uint32_t width = 0, height = 0;
  bool guided_refinement = false;
};

struct OverlaySize {
  std::uint32_t width = 0, height = 0;
  friend bool operator==(const OverlaySize&, const OverlaySize&) = default;
};

std::expected<MaskOverlayResult, std::string> render_mask_overlay_preview(
    const std::filesystem::path& masks_folder, const std::string& source_identity,
    std::span<const RapidMaskOverlayLayer> layers, const RapidMaskOverlayGeometry& geometry,
    const std::optional<std::string>& guide_png_base64, const std::optional<RapidRangeOverlay>& range_stack,
    const CancelToken* token);

// "mask overlay preview was cancelled" once the token is set.
std::expected<void, std::string> check_overlay_cancelled(const CancelToken* token);

// The size itself up to 2048 a side, else scaled so the longer side is 2048
// (halves rounded away from zero, at least 1).
OverlaySize overlay_canvas_size(std::uint32_t width, std::uint32_t height);

// replace: the layer; add: the larger (a NaN side yields the other); subtract:
// the difference when above 0, else 0; intersect: the smaller (a NaN result
// yields the accumulator).
std::expected<std::vector<float>, std::string> combine_overlay_coverage(std::span<const float> accumulator,
                                                                        std::span<const float> layer,
                                                                        editing::ZevirMaskCombineMode mode,
                                                                        const CancelToken* token);

// "<blob>.png", else "<blob>.exr", whichever is an existing regular file in the folder.
std::optional<std::filesystem::path> find_managed_mask_file(const std::filesystem::path& folder,
                                                            const std::string& blob);

// True when the trapezoid cannot stand for the range: a value outside 0..1,
// not ascending, t1 or t2 other than the bounds, or a feather other than 0.
bool check_luminance_falloff(const std::array<float, 2>& range, float feather, const std::array<float, 4>& trapezoid);
bool color_samples_out_of_range(std::span<const std::array<float, 3>> samples);
bool validate_range_geometry(const editing::ZevirRangeGeometry& geometry);
// One coverage value per canvas pixel, at u = x / W, v = y / H.
std::vector<float> rasterize_range_geometry(std::uint32_t width, std::uint32_t height,
                                            const editing::ZevirRangeGeometry& geometry);

// A range layer's stored spatial mask on the canvas: checked, proved against
// its blob, decoded, warped by its transform and the geometry, resized and
// shaped (against the guide for a semantic mask when the guide has the
// canvas size).
std::expected<std::vector<float>, std::string> load_range_spatial_mask(
    const std::filesystem::path& masks_folder, const std::string& source_identity, const editing::ZevirMaskRef& mask,
    const RapidMaskOverlayGeometry& geometry, std::uint32_t canvas_width, std::uint32_t canvas_height,
    const RgbaImage* guide, const CancelToken* token);

}  // namespace ambrisa::render

#pragma once
// The source of a render decoded into linear RGBA floats: which file is read
// (the original, an alternate copy or the smart preview), raster files through
// libvips with their embedded colour profile, RAW files through libs/raw.
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "ambrisa/editing/enums.hpp"
#include "ambrisa/render/cancel_token.hpp"
#include "ambrisa/render/images.hpp"
#include "ambrisa/render/rapid_error.hpp"
#include "ambrisa/render/render_service.hpp"

namespace ambrisa::render {

struct RenderSource {
  std::filesystem::path path;
  std::string source_blob;
  std::optional<std::filesystem::path> proxy_path;
  std::optional<std::string> proxy_blob;
  std::optional<std::filesystem::path> alternate_path;
  std::optional<std::string> alternate_blob;
  editing::PixelStage input_stage = editing::PixelStage::display_rgb;
};

// The four fields of a camera profile the source decode hands to the RAW
// development; the digest identifies the profile in the caches.
struct SourceCameraProfile {
  std::optional<std::array<std::array<float, 4>, 3>> four_channel_matrix;
  float strength = 1;
  std::array<std::uint8_t, 32> digest{};
};

struct ChosenSourceFile {
  std::filesystem::path path;
  bool smart_preview = false;  // read as the smart preview (display-referred)
};

enum class RasterLayout : std::uint8_t { Grey8, GreyAlpha8, Rgb8, Rgba8, Grey16, GreyAlpha16, Rgb16, Rgba16, Rgb32f, Rgba32f };

struct DecodedRaster {
  std::uint32_t width = 0, height = 0;
  RasterLayout layout = RasterLayout::Rgb8;
  std::vector<std::byte> samples;  // native layout, rows from the top
  std::optional<std::vector<std::byte>> icc_profile;
};

inline constexpr std::size_t max_embedded_icc_bytes = 16u << 20;
inline constexpr std::size_t raster_decode_limit_bytes = 512u << 20;

// True when AMBRISA_PREVIEW_TRACE_TIMINGS exists (any value, the empty one too).
bool preview_trace_enabled();
// Milliseconds with three decimals, as every trace line writes them.
std::string trace_milliseconds(std::chrono::steady_clock::duration elapsed);
// One stage line on standard error while the trace is on.
void preview_trace(const std::string& line);

std::expected<ChosenSourceFile, RapidError> choose_source_file(const RenderSource& source,
                                                               ZevirPreviewQuality quality);

// Decodes a raster file into its native layout with its embedded profile
// (TIFF files fall back to tag 34675 when the codec reports none).
std::expected<DecodedRaster, RapidError> decode_raster_source(const std::filesystem::path& path);

// Expands to RGBA floats and, when `normalize`, converts to linear sRGB
// through the profile, or through the sRGB curve when there is none.
std::expected<RgbaImage, RapidError> finish_raster_source(const DecodedRaster& raster,
                                                          const std::optional<std::vector<std::byte>>& profile,
                                                          bool normalize, const CancelToken* cancel);

// The 8-bit layouts straight to linear RGBA floats through a 256-entry sRGB
// decoding table; nullopt for other layouts.
std::optional<RgbaImage> linearize_rgba8_fused(const DecodedRaster& raster);

std::expected<RgbaImage, RapidError> decode_render_source(const RenderSource& source, const ChosenSourceFile& chosen,
                                                          const SourceCameraProfile* camera_profile,
                                                          const CancelToken* cancel);

}  // namespace ambrisa::render

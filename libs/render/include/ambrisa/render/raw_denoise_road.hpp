#pragma once
// RAW denoise through a connected model session: the sensor data packed into
// the model's planes, the model's answer brought back to the frame and size
// of the conventional render, matched to its levels, protected, blended by
// strength and white balanced.
#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <vector>

#include "ambrisa/editing/document.hpp"
#include "ambrisa/render/cancel_token.hpp"
#include "ambrisa/render/images.hpp"
#include "ambrisa/render/rapid_error.hpp"
#include "ambrisa/render/raw_source.hpp"
#include "ambrisa/render/render_service.hpp"
#include "ambrisa/render/restoration_models.hpp"
#include "ambrisa/render/source_steps.hpp"

namespace ambrisa::render {

struct ImageSize {
  std::uint32_t width = 0, height = 0;
  bool operator==(const ImageSize&) const = default;
};

// Planes handed to the model, one after the other, each width x height.
struct ModelPlanes {
  std::uint32_t width = 0, height = 0;
  std::vector<float> planes;
};

// The longer side the model input may have at a quality (0: no limit).
std::uint32_t raw_denoise_side_limit(ZevirPreviewQuality quality);

// Four planes brought to a new size: output column j takes source column
// min(floor(j * w / w'), w - 1), rows alike.
std::array<std::vector<float>, 4> resample_planes_nearest(const std::array<std::vector<float>, 4>& planes,
                                                          ImageSize size, ImageSize target);

// The Bayer variant's input: each sensor sample into its plane at half
// resolution, scaled between its plane's black and white level and clamped
// to 0..1, then bounded to the quality's limit.
std::expected<ModelPlanes, RapidError> pack_bayer_planes(const RawMosaic& mosaic, ZevirPreviewQuality quality,
                                                         const CancelToken* cancel);

// The linear variant's input: linear BT.709 RGBA bounded to the quality's
// limit, then three BT.2020 planes (red, green, blue; negatives set to 0).
std::expected<ModelPlanes, RapidError> linear_rgb_to_model_planes(const std::vector<float>& rgba, std::uint32_t width,
                                                                  std::uint32_t height, ZevirPreviewQuality quality);

// The size the denoised image is brought to: the document's size at Full;
// otherwise the document's size scaled so that its longer side is at most the
// cut's longer side (never enlarged). A zero anywhere gives the cut's size.
ImageSize fit_source_size(ImageSize document, ImageSize cut, ZevirPreviewQuality quality);

std::expected<std::vector<float>, RapidError> resize_denoise_baseline(const std::vector<float>& rgba, ImageSize size,
                                                                      ImageSize target);

// Scales the denoised red, green and blue so that their means over the
// opaque pixels (sampled to about a million) equal the baseline's, by a
// factor clamped to 0.25..4.
std::expected<void, RapidError> match_denoise_levels(const std::vector<float>& baseline, std::vector<float>& denoised);

std::expected<void, RapidError> apply_retained_white_balance(std::vector<float>& rgba,
                                                             const std::optional<std::array<float, 4>>& balance);

// The model's request: the profile fitted to the variant (Bayer: a 2 x 2
// Bayer pattern with four noise channels; linear: the profile's own non-Bayer
// layout, else four-colour, with three channels), refused when the fitted
// profile is not valid.
std::expected<editing::ZevirRawDenoiseProfile, RapidError> build_raw_denoise_request(
    const editing::ZevirRawDenoiseProfile& profile, RawDenoiseInputKind kind);

// Everything the denoise road needs of the renderer, given as values and
// callbacks so the road runs with any source and any session.
struct RawDenoiseRoad {
  const editing::ZevirEditDocument* document = nullptr;
  editing::ZevirRawDenoiseProfile profile;
  ZevirPreviewQuality quality = ZevirPreviewQuality::Interactive;
  RawDenoiseSession* session = nullptr;
  // The mosaic decoded for denoising; null when it was not decoded. A decode
  // failure other than cancellation sends the road to the linear variant.
  const std::expected<RawMosaic, RapidError>* mosaic = nullptr;
  // The source decoded conventionally (the linear variant's input).
  std::function<std::expected<RgbaImage, RapidError>()> decode_conventional;
  // The source rendered conventionally at a size, before white balance (the
  // Bayer variant's baseline; the retained white balance comes last).
  std::function<std::expected<RgbaImage, RapidError>(ImageSize)> decode_baseline_at_size;
  // The linear variant's conventional image brought to a size; when unset
  // the road resizes it itself.
  std::function<std::expected<RgbaImage, RapidError>(const RgbaImage&, ImageSize)> resize_baseline;
  // The camera profile in force, applied to the linear variant's input.
  std::optional<CameraProfileColor> camera_profile;
  float temperature_kelvin = 5600;
  // The restoration-protection mask for an image of the target size.
  std::function<std::expected<std::optional<std::vector<float>>, RapidError>(const RgbaImage&)> protection;
  const CancelToken* cancel = nullptr;
};

struct RawDenoiseResult {
  RgbaImage image;
  // The camera profile was applied on the way (linear variant).
  bool camera_profile_applied = false;
};

std::expected<RawDenoiseResult, RapidError> run_raw_denoise(const RawDenoiseRoad& road);

}  // namespace ambrisa::render

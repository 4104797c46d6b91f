#pragma once
// The model-backed steps of the source stage: RAW denoise and AI
// super-resolution. The renderer is given the model sessions it may use;
// without one, an edit that needs the model is refused in words the user can
// act on ("... model is not installed or connected") instead of being
// rendered without the step.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ambrisa/editing/document.hpp"
#include "ambrisa/render/cancel_token.hpp"
#include "ambrisa/render/images.hpp"
#include "ambrisa/render/rapid_error.hpp"
#include "ambrisa/render/render_service.hpp"

namespace ambrisa::render {

// What a RAW denoise model is handed: planar input (four Bayer planes, or
// three linear BT.2020 planes), their size, and the denoise profile.
enum class RawDenoiseInputKind { BayerPlanes, LinearPlanes };
struct RawDenoiseInput {
  RawDenoiseInputKind kind = RawDenoiseInputKind::BayerPlanes;
  std::uint32_t width = 0, height = 0;
  std::vector<float> planes;  // plane after plane, each width x height
  editing::ZevirRawDenoiseProfile profile;
};
// Interleaved RGB at the model's output size; `bt2020` when the values are
// in BT.2020 primaries.
struct RawDenoiseOutput {
  std::uint32_t width = 0, height = 0;
  std::vector<float> rgb;
  bool bt2020 = false;
};

class RawDenoiseSession {
 public:
  virtual ~RawDenoiseSession() = default;
  virtual std::expected<RawDenoiseOutput, std::string> infer(const RawDenoiseInput& input,
                                                             const CancelToken* cancel) = 0;
};

class SuperResolutionSession {
 public:
  virtual ~SuperResolutionSession() = default;
  // True when the model takes display-referred (sRGB-encoded, 0..1) input
  // and returns the same; false for linear RGBA.
  virtual bool takes_display_referred() const = 0;
  // The image enlarged `factor` (2 or 4) times on each side.
  virtual std::expected<RgbaImage, std::string> upscale(const RgbaImage& image, std::uint32_t factor,
                                                        const CancelToken* cancel) = 0;
};

// The sessions a renderer holds; none by default.
struct RestorationModels {
  std::shared_ptr<RawDenoiseSession> raw_denoise;
  std::shared_ptr<SuperResolutionSession> super_resolution;
};

inline constexpr std::string_view raw_denoise_model_missing = "RAW denoise model is not installed or connected";
inline constexpr std::string_view super_resolution_model_missing =
    "AI super-resolution model is not installed or connected";

// The profile of the last RawDenoise operation when its strength is above 0
// (a strength of 0 behaves as if the operation were absent).
std::optional<editing::ZevirRawDenoiseProfile> active_raw_denoise(const editing::ZevirEditDocument& document);

// The RAW denoise checks that come before any decode: a session must be
// connected and the source must be a RAW mosaic.
std::expected<void, RapidError> check_raw_denoise(const editing::ZevirEditDocument& document,
                                                  const RestorationModels& models);

// every pixel := image * f + other * (1 - f) on all four channels, with
// f = (1 - clamp(mask, 0, 1)) * amount (mask 0 when absent). Lengths must
// match and be whole pixels, the amount finite in 0..1 and the mask one value
// per pixel, else InvalidMask. The token is read every 32,768 pixels.
std::expected<void, RapidError> masked_blend(std::vector<float>& image, const std::vector<float>& other,
                                             const std::vector<float>* mask, float amount, const CancelToken* cancel);

// A mask brought to another size by bilinear sampling at pixel centres,
// clamped to its edges, values clamped to 0..1. A mask whose length is not
// its width x height, or a zero size, is InvalidMask.
std::expected<std::optional<std::vector<float>>, RapidError> resample_mask_bilinear(
    const std::vector<float>* mask, std::uint32_t width, std::uint32_t height, std::uint32_t target_width,
    std::uint32_t target_height, const CancelToken* cancel);

// Super-resolution from the last Detail operation when its superResolution
// is above 0: factor 4 above 50, else 2. Outside Full quality the input is
// first bounded to 2048 on its longer side; Full refuses 25 MP and more.
// Without model strength the result is the conventional resize; with it the
// model's result is blended over the conventional resize by the strength and
// the protection mask (1 keeps the conventional pixels).
struct SuperResolutionInputs {
  const editing::ZevirEditDocument* document = nullptr;
  ZevirPreviewQuality quality = ZevirPreviewQuality::Interactive;
  SuperResolutionSession* session = nullptr;
  const std::vector<float>* protection = nullptr;  // at the input size, after bounding
  const CancelToken* cancel = nullptr;
};
// The factor and the size the image is bounded to before enlarging, or
// nothing when the document asks for no super-resolution.
struct SuperResolutionPlan {
  std::uint32_t factor = 0;
  std::uint32_t input_width = 0, input_height = 0;
  float strength = 0;
};
std::expected<std::optional<SuperResolutionPlan>, RapidError> plan_super_resolution(
    const editing::ZevirEditDocument& document, std::uint32_t width, std::uint32_t height,
    ZevirPreviewQuality quality, bool session_present);
std::expected<RgbaImage, RapidError> apply_super_resolution(RgbaImage image, const SuperResolutionInputs& inputs);

}  // namespace ambrisa::render

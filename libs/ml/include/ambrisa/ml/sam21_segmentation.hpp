#pragma once

// Object masks from a prompt with SAM 2.1 tiny: an image encoder and a prompt
// decoder, two ONNX graphs of the segmentation pack. A prompt is one point,
// several labelled points or a box, in coordinates normalised to the picture.
// Every call encodes the whole picture (scaled so its longer side is 1024,
// at the top left of a 1024 x 1024 tensor with ImageNet normalisation), then
// decodes the prompt and keeps the candidate with the best predicted IoU. The
// result is a mask of the picture's own size: binary (0 or 255) or soft
// (0..65535, bilinear over the decoder's logits), with the chosen score.
//
// Blocking; one inference at a time per engine (the encoder input and the
// masks are built outside the engine's lock). Both sessions run on the CPU.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ambrisa/ml/decoded_image.hpp"
#include "ambrisa/ml/error.hpp"
#include "ambrisa/ml/face_lock.hpp"
#include "ambrisa/ml/session.hpp"

namespace ambrisa::ml {

// x = column / width, y = row / height, each within 0..1.
struct SamPoint {
  float x = 0;
  float y = 0;
};

// The top-left corner and the size, normalised like points.
struct SamBox {
  float x = 0;
  float y = 0;
  float width = 0;
  float height = 0;
};

// SAM's point labels: 1 foreground, 0 background, -1 padding, 2 and 3 a box's
// top-left and bottom-right corners.
inline constexpr float kSamForeground = 1.0F;
inline constexpr float kSamPadding = -1.0F;
inline constexpr float kSamBoxTopLeft = 2.0F;
inline constexpr float kSamBoxBottomRight = 3.0F;

// The decoder's chosen mask before it is brought to the picture's size.
struct SamCandidate {
  std::vector<float> logits;  // mask rows x mask_width, positive inside
  std::uint32_t valid_width = 1;   // mask columns and rows that cover the picture
  std::uint32_t valid_height = 1;
  std::uint32_t mask_width = 0;    // the row stride of `logits`
  std::uint32_t image_width = 0;
  std::uint32_t image_height = 0;
  float scale = 0;  // 1024 / max(width, height)
  float score = 0;  // the decoder's predicted IoU
};

struct SamMask {
  std::vector<std::uint8_t> pixels;  // width x height, row by row, 0 or 255
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  float score = 0;
};

struct SamSoftMask {
  std::vector<std::uint16_t> pixels;  // width x height, row by row
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  float score = 0;
};

// models/mask-object-sam21-tiny/encoder.onnx and decoder.onnx under the runtime root.
struct SamModelPaths {
  std::filesystem::path runtime_library;  // the CPU build of ONNX Runtime
  std::filesystem::path encoder;
  std::filesystem::path decoder;
};
SamModelPaths sam_model_paths(const std::filesystem::path& runtime_root);

struct SamSessions {
  OnnxSession encoder;
  OnnxSession decoder;
};

// Builds the encoder, then the decoder (4 / 1 threads, CPU), then checks the
// encoder's outputs "image_embed", "high_res_feats_0", "high_res_feats_1" and
// the decoder's "masks", "iou_predictions" ("SAM encoder output {} is
// missing", "SAM decoder output {} is missing").
std::expected<SamSessions, MlError> create_sam_sessions(const SamModelPaths& paths);

// A copy of the declared input named `required`, or "SAM graph is missing
// required input; expected one of {required}".
std::expected<std::string, MlError> resolve_sam_input(std::span<const std::string> inputs, std::string_view required);

class SamEngine {
 public:
  // Both files must be regular files ("SAM encoder is unavailable: {path}",
  // then the decoder's); then ONNX Runtime is resolved and the sessions built.
  static std::expected<std::shared_ptr<SamEngine>, MlError> open(const SamModelPaths& paths);

  // Validates the prompt, encodes the picture, decodes the prompt and chooses
  // the candidate. `purpose` ("point", "points" or "box") names the prompt in
  // "SAM {} prompt is invalid".
  std::expected<SamCandidate, MlError> run_prompt(const RgbImage& image, std::span<const SamPoint> points,
                                                  std::span<const float> labels, std::string_view purpose);

  // Drops the sessions; the next call builds them again.
  void release_sessions();
  bool has_sessions();

 private:
  explicit SamEngine(SamModelPaths paths) : paths_(std::move(paths)) {}

  SamModelPaths paths_;
  PoisonableMutex mutex_;
  std::optional<SamSessions> sessions_;
};

// The pieces of a run, in order, for callers and tests.

// The encoder's [1, 3, 1024, 1024] input: the picture resized (triangle
// filter) to round(side x scale), each side clamped to 1..1024, at the top
// left, the rest 0.
struct SamEncoderInput {
  std::vector<float> tensor;
  std::uint32_t resized_width = 0;
  std::uint32_t resized_height = 0;
  float scale = 0;
};
SamEncoderInput sam_encoder_input(const RgbImage& image);

// "SAM {purpose} prompt is invalid" unless there are as many labels as points
// (at least one), the picture is not empty, every coordinate is finite within
// 0..1 (minus zero included) and every label finite within -1..3.
std::expected<void, MlError> check_sam_prompt(std::uint32_t width, std::uint32_t height,
                                              std::span<const SamPoint> points, std::span<const float> labels,
                                              std::string_view purpose);

// The decoder's "point_coords" values: each point as (x * width * scale,
// y * height * scale), pixels of the resized picture in the 1024 frame.
std::vector<float> sam_point_coordinates(std::span<const SamPoint> points, std::uint32_t width, std::uint32_t height,
                                         float scale);

// The candidate with the greatest IoU prediction (IEEE total order, the last
// of equals) among the first min(masks, predictions), its plane copied out
// and checked to be finite.
std::expected<SamCandidate, MlError> choose_sam_candidate(const Tensor& masks, const Tensor& iou_predictions,
                                                          const SamEncoderInput& input, std::uint32_t width,
                                                          std::uint32_t height);

// The candidate at the picture's size: 255 where the nearest logit is above 0.
SamMask sam_binary_mask_from_candidate(const SamCandidate& candidate);
// round(clamp(0.5 + 0.25 x logit, 0, 1) x 65535), the logit bilinear at pixel centres.
SamSoftMask sam_soft_mask_from_candidate(const SamCandidate& candidate);

// The prompt operations.
std::expected<SamMask, MlError> sam_binary_mask(SamEngine& engine, const RgbImage& image,
                                                std::span<const SamPoint> points, std::span<const float> labels,
                                                std::string_view purpose);
std::expected<SamMask, MlError> sam_point_binary_mask(SamEngine& engine, const RgbImage& image, SamPoint point);
std::expected<SamMask, MlError> sam_points_binary_mask(SamEngine& engine, const RgbImage& image,
                                                       std::span<const SamPoint> points, std::span<const float> labels);
std::expected<SamMask, MlError> sam_box_binary_mask(SamEngine& engine, const RgbImage& image, SamBox box);
std::expected<SamSoftMask, MlError> sam_point_soft_mask(SamEngine& engine, const RgbImage& image, SamPoint point);
std::expected<SamSoftMask, MlError> sam_points_soft_mask(SamEngine& engine, const RgbImage& image,
                                                         std::span<const SamPoint> points,
                                                         std::span<const float> labels);
std::expected<SamSoftMask, MlError> sam_box_soft_mask(SamEngine& engine, const RgbImage& image, SamBox box);

}  // namespace ambrisa::ml

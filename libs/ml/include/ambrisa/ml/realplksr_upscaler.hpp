#pragma once

// Enlarging a picture two or four times with the RealPLKSR models (one ONNX
// graph per factor): the picture is cut into overlapping square tiles (512
// input pixels with a step of 480 for x2, 256 with a step of 224 for x4),
// each tile enlarged by its model to 1024 x 1024, and the enlarged tiles
// averaged where they overlap. Blocking; one call at a time per engine.

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "ambrisa/ml/decoded_image.hpp"
#include "ambrisa/ml/error.hpp"
#include "ambrisa/ml/execution_provider.hpp"
#include "ambrisa/ml/face_lock.hpp"
#include "ambrisa/ml/session.hpp"

namespace ambrisa::ml {

// Interleaved R, G, B per pixel, row by row.
struct FloatRgbImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<float> rgb;
};

// 8-bit values divided by 255.
FloatRgbImage float_rgb(const RgbImage& image);

// models/upscale-realplksr/model_x2.onnx and model_x4.onnx under the runtime root.
struct RealPlksrModelPaths {
  std::filesystem::path x2_model;
  std::filesystem::path x4_model;
};
RealPlksrModelPaths realplksr_model_paths(const std::filesystem::path& runtime_root);

using UpscaleCancel = std::shared_ptr<const std::atomic<bool>>;

class RealPlksrEngine {
 public:
  // Both models must exist ("RealPLKSR x2 is unavailable: {path}"); both
  // sessions open under AMBRISA_ONNX_EXECUTION_PROVIDER. The ONNX Runtime
  // library must have been resolved first.
  static std::expected<std::shared_ptr<RealPlksrEngine>, MlError> load(const RealPlksrModelPaths& paths);

  // factor x the picture in each direction, values within 0..1.
  std::expected<FloatRgbImage, MlError> upscale(const FloatRgbImage& image, std::uint8_t factor,
                                                const UpscaleCancel& cancel);

  // Drops the sessions; the next call opens them again.
  void release_sessions();

 private:
  struct Sessions {
    OnnxSession x2;
    OnnxSession x4;
  };
  explicit RealPlksrEngine(RealPlksrModelPaths paths) : paths_(std::move(paths)) {}
  std::expected<Sessions, MlError> create_sessions() const;

  RealPlksrModelPaths paths_;
  PoisonableMutex mutex_;
  std::optional<Sessions> sessions_;
};

}  // namespace ambrisa::ml

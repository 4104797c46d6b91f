#pragma once

// Portrait mattes with the MODNet photographic model: the picture scaled so
// that its shorter side is the input size (both sides multiples of 32), fed
// as planar RGB in -1..1, and the model's matte clamped to 0..1 and resized
// back to the picture's size. No threshold, blur or feathering.
#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "ambrisa/ml/decoded_image.hpp"
#include "ambrisa/ml/error.hpp"
#include "ambrisa/ml/face_lock.hpp"
#include "ambrisa/ml/execution_provider.hpp"
#include "ambrisa/ml/session.hpp"

namespace ambrisa::ml {

struct PortraitMatte {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<float> alpha;  // width x height, row by row, each in 0..1
};

// The model input's width and height for a picture of width x height and an
// input size (the shorter side fed to the model).
std::pair<std::uint32_t, std::uint32_t> portrait_matting_input_size(std::uint32_t width, std::uint32_t height,
                                                                    std::uint32_t input_size);

// The picture resized to width x height (triangle filter), as planar red,
// green and blue, each value (v / 255 - 0.5) * 2.
std::vector<float> portrait_matting_input(const RgbImage& image, std::uint32_t width, std::uint32_t height);

// Clamps the model's w x h matte to 0..1 and resizes it to width x height.
std::expected<PortraitMatte, MlError> finish_portrait_matte(std::span<const float> values, std::uint64_t w,
                                                            std::uint64_t h, std::uint32_t width,
                                                            std::uint32_t height);

// Set by another request to cancel one.
using CancelFlag = std::shared_ptr<const std::atomic<bool>>;

class PortraitMattingModel {
 public:
  // "portrait matting model is unavailable: {path}" unless the model is a
  // regular file, before ONNX Runtime is touched; then the runtime library is
  // resolved and the session opened now (under the preference, with its CPU
  // fallback).
  static std::expected<std::shared_ptr<PortraitMattingModel>, MlError> load(
      const std::filesystem::path& runtime_library, const std::filesystem::path& model_path,
      ExecutionProviderPreference preference);

  // Blocking; calls on one model run their inference one at a time.
  std::expected<PortraitMatte, MlError> estimate(const RgbImage& image, std::uint32_t input_size,
                                                 const CancelFlag& cancel);

 private:
  PortraitMattingModel(std::filesystem::path model_path, ExecutionProviderPreference preference)
      : model_path_(std::move(model_path)), preference_(preference) {}

  std::filesystem::path model_path_;
  ExecutionProviderPreference preference_;
  PoisonableMutex mutex_;  // serialises the inference; poisoned by a holder that left abnormally
  std::optional<OnnxSession> session_;
};

}  // namespace ambrisa::ml

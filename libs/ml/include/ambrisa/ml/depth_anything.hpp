#pragma once

// Relative depth maps with Depth Anything V2 Small: the picture scaled so its
// longer side is 518 (both sides multiples of 14), normalised with the
// ImageNet means and deviations, the model's output stretched between its
// 1st and 99th percentile, enlarged bilinearly to the picture's size and
// refined where a depth edge follows a brightness edge of the picture.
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
#include "ambrisa/ml/session.hpp"

namespace ambrisa::ml {

struct DepthMap {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<float> values;  // width x height, row by row, each in 0..1
};

// The model input's width and height for a picture of width x height.
std::pair<std::uint32_t, std::uint32_t> depth_input_size(std::uint32_t width, std::uint32_t height);

// The picture resized to width x height (Lanczos3) as planar red, green and
// blue, each value (v / 255 - mean) / std.
std::vector<float> depth_input(const RgbImage& image, std::uint32_t width, std::uint32_t height);

// The values stretched between the 1st and 99th percentile of the finite ones
// and clamped to 0..1; non-finite values become 0.
std::expected<std::vector<float>, MlError> normalize_depth_percentiles(std::span<const float> values);

// The w x h map at the source's size, refined by the source's colours.
std::expected<DepthMap, MlError> upsample_depth_guided(std::span<const float> values, std::uint64_t w, std::uint64_t h,
                                                       const RgbImage& source);

class DepthAnythingModel {
 public:
  // The session, on the provider AMBRISA_ONNX_EXECUTION_PROVIDER asks for.
  static std::expected<std::shared_ptr<DepthAnythingModel>, MlError> load(const std::filesystem::path& model_path);

  // Blocking; calls on one model run one at a time.
  std::expected<DepthMap, MlError> estimate(const RgbImage& image);

 private:
  explicit DepthAnythingModel(std::filesystem::path model_path) : model_path_(std::move(model_path)) {}

  std::filesystem::path model_path_;
  PoisonableMutex mutex_;  // serialises the inference; poisoned by a holder that left abnormally
  std::optional<OnnxSession> session_;
};

}  // namespace ambrisa::ml

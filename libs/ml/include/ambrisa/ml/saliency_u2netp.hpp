#pragma once

// Subject saliency with U2NetP: a soft subject mask of a picture's own size
// (8-bit grey, bright where the salient subject is), from the model's
// 320 x 320 map stretched to 0..255. No threshold or blur is applied here.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ambrisa/ml/decoded_image.hpp"
#include "ambrisa/ml/error.hpp"
#include "ambrisa/ml/execution_provider.hpp"
#include "ambrisa/ml/face_lock.hpp"
#include "ambrisa/ml/session.hpp"

namespace ambrisa::ml {

inline constexpr std::uint32_t kU2netpSide = 320;

// A single-channel 8-bit picture, rows top to bottom.
struct GreyImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels;
};

// Blanks kept, ASCII lower case, absent means auto; "gpu" is directml;
// anything else fails with "AMBRISA_ONNX_EXECUTION_PROVIDER must be auto,
// cpu, or directml".
std::expected<ExecutionProviderPreference, MlError> parse_saliency_preference(std::optional<std::string_view> raw);

// The input tensor: the picture stretched to 320 x 320 with Lanczos3 (kept
// as it is at that size), planar RGB with the ImageNet means and deviations.
std::vector<float> u2netp_input(const RgbImage& image);

// The 320 x 320 output stretched to 0..255 (rounded, halves away from zero)
// and resized to width x height with Lanczos3; "U2NetP saliency output has
// no usable contrast" when its range is not above 0.000001.
std::expected<GreyImage, MlError> finish_u2netp_mask(const std::vector<float>& output, std::uint32_t width,
                                                     std::uint32_t height);

class U2netpSaliencyModel {
 public:
  // The model file must exist; the runtime is resolved from
  // `onnx_runtime_path`; the file's SHA-256 keys cached masks.
  static std::expected<std::shared_ptr<U2netpSaliencyModel>, MlError> load(const std::filesystem::path& onnx_runtime_path,
                                                                            const std::filesystem::path& model_path);

  const std::string& model_sha256() const { return model_sha256_; }
  bool on_directml() const;

  // Blocking; calls are serialised on the model's lock. Pictures above
  // 64,000,000 pixels (or empty) fail with "U2NetP source dimensions exceed
  // the saliency-mask budget".
  std::expected<GreyImage, MlError> generate_subject_saliency_mask(const RgbImage& image);

 private:
  U2netpSaliencyModel() = default;

  std::filesystem::path model_path_;
  std::string model_sha256_;
  std::string input_name_;
  std::string output_name_;
  ExecutionProviderPreference preference_ = ExecutionProviderPreference::Auto;
  mutable PoisonableMutex mutex_;
  std::optional<OnnxSession> session_;
  bool on_directml_ = false;
};

}  // namespace ambrisa::ml

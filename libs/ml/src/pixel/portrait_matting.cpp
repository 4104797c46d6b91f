/*
 * Estimates a portrait's alpha matte with an ONNX session. The picture is resized so that its
 * shorter side is near the requested size and both sides are multiples of 32, then its samples are
 * spread over -1..1 in planes. The single-channel output is clamped and resized back to the
 * picture's own size. Sizing, preparing and finishing are free functions without shared state,
 * while the model object guards its session with a mutex and reopens it when absent. Cancellation
 * is read before the work and after inference, not during it.
 */
#include "ambrisa/ml/portrait_matting.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <system_error>

#include "../face/triangle_resize.hpp"
#include "ambrisa/ml/model_sessions.hpp"
#include "ambrisa/ml/onnx_runtime.hpp"

namespace ambrisa::ml {
namespace {

MlError failure(std::string text) { return MlError::message(std::move(text)); }

bool cancelled(const CancelFlag& cancel) { return cancel && cancel->load(); }

std::uint32_t model_side(std::uint32_t side, float scale) {
  const float scaled = std::round(static_cast<float>(side) * scale);  // halves away from zero
  // Values outside the range are settled before the cast, because converting a float that does not
  // fit the integer type is undefined behaviour.
  std::uint64_t m = scaled <= 0 ? 0
                    : scaled >= 4'294'967'295.0F ? 4'294'967'295ULL
                                                 : static_cast<std::uint64_t>(scaled);
  m = std::max<std::uint64_t>(m, 32);
  m = (m + 16) & ~std::uint64_t{31};  // the nearest multiple of 32, halves upward
  m = std::max<std::uint64_t>(m, 32);
  // The cap is itself a multiple of 32, 4294967264, so capping cannot undo the rounding.
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(m, std::numeric_limits<std::uint32_t>::max() & ~31U));
}

std::string shape_text(const std::vector<std::int64_t>& shape) {
  std::string text = "[";
  for (std::size_t i = 0; i < shape.size(); ++i) text += (i ? ", " : "") + std::to_string(shape[i]);
  return text + "]";
}

}  // namespace

// The shorter side sets the scale, and must not be zero because it is the divisor. For 1920 by
// 1080 at 512 the scale is about 0.474, so the height becomes 512 and the width 910, snapped to
// 896. Snapping each side on its own may change the aspect ratio slightly.
std::pair<std::uint32_t, std::uint32_t> portrait_matting_input_size(std::uint32_t width, std::uint32_t height,
                                                                    std::uint32_t input_size) {
  const float scale = static_cast<float>(input_size) / static_cast<float>(std::min(width, height));
  return {model_side(width, scale), model_side(height, scale)};
}

std::vector<float> portrait_matting_input(const RgbImage& original, std::uint32_t width, std::uint32_t height) {
  const RgbImage image = face::resize_triangle(original, width, height);
  const std::size_t plane = static_cast<std::size_t>(image.width) * image.height;
  std::vector<float> values(plane * 3);
  for (std::size_t i = 0; i < plane; ++i) {
    for (unsigned c = 0; c < 3; ++c) {
      // Sample 0 becomes -1 and 255 becomes 1.
      values[c * plane + i] = (static_cast<float>(image.pixels[i * 3 + c]) / 255.0F - 0.5F) * 2.0F;
    }
  }
  return values;
}

// values must hold w * h floats, which estimate checks before calling. One non-finite value
// rejects the whole matte, since the resize would spread it to neighbouring pixels.
std::expected<PortraitMatte, MlError> finish_portrait_matte(std::span<const float> values, std::uint64_t w,
                                                            std::uint64_t h, std::uint32_t width,
                                                            std::uint32_t height) {
  // Both sides are tested here because the resize takes 32-bit sizes and the casts below would
  // silently drop the high bits.
  if (w > std::numeric_limits<std::uint32_t>::max()) return std::unexpected(failure("portrait matte width is unsupported"));
  if (h > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(failure("portrait matte height is unsupported"));
  }
  std::vector<float> clamped(values.begin(), values.end());
  for (float& v : clamped) {
    if (!std::isfinite(v)) return std::unexpected(failure("portrait matte dimensions or alpha values are invalid"));
    // Clamping before the resize keeps values outside 0..1 from being blended into their
    // neighbours.
    v = std::clamp(v, 0.0F, 1.0F);
  }
  std::vector<float> alpha = face::resize_triangle_plane(clamped, static_cast<std::uint32_t>(w),
                                                         static_cast<std::uint32_t>(h), width, height);
  for (float& v : alpha) v = std::clamp(v, 0.0F, 1.0F);  // the filter's rounding stays inside 0..1
  return PortraitMatte{width, height, std::move(alpha)};
}

std::expected<std::shared_ptr<PortraitMattingModel>, MlError> PortraitMattingModel::load(
    const std::filesystem::path& runtime_library, const std::filesystem::path& model_path,
    ExecutionProviderPreference preference) {
  std::error_code error;
  if (!std::filesystem::is_regular_file(model_path, error)) {
    return std::unexpected(failure("portrait matting model is unavailable: " + model_path.string()));
  }
  if (auto resolved = resolve_onnx_execution_provider(runtime_library); !resolved) {
    return std::unexpected(resolved.error());
  }
  // The session is opened before the object is built, so a failure leaves no half-made model
  // behind.
  auto session = open_model_session(SessionModel::PortraitMatting, model_path, preference);
  if (!session) return std::unexpected(session.error());
  std::shared_ptr<PortraitMattingModel> model(new PortraitMattingModel(model_path, preference));
  model->session_.emplace(std::move(*session));
  return model;
}

std::expected<PortraitMatte, MlError> PortraitMattingModel::estimate(const RgbImage& image, std::uint32_t input_size,
                                                                     const CancelFlag& cancel) {
  if (cancelled(cancel)) return std::unexpected(failure("portrait matting cancelled"));
  if (image.width == 0 || image.height == 0) return std::unexpected(failure("portrait matting input is empty"));
  if (input_size < 32 || input_size > 1536 || input_size % 32 != 0) {
    return std::unexpected(failure("portrait matting input scale is outside the supported range"));
  }
  const auto [w, h] = portrait_matting_input_size(image.width, image.height, input_size);
  // The resize and conversion run outside the lock, so concurrent calls queue only for the
  // session.
  const std::vector<float> input = portrait_matting_input(image, w, h);
  const TensorInput tensor = TensorInput::floats("input", {1, 3, h, w}, input);

  auto lock = mutex_.lock();
  if (!lock) return std::unexpected(failure("portrait matting session lock is poisoned"));
  // The same path and preference are used as at load, so a reopened session follows the original
  // choice.
  if (!session_) {
    auto session = open_model_session(SessionModel::PortraitMatting, model_path_, preference_);
    if (!session) return std::unexpected(session.error());
    session_.emplace(std::move(*session));
  }
  const std::string output_name = "output";
  RunTexts texts{"failed to create matting tensor: {}", "portrait matting inference failed: {}",
                 "portrait matting returned no output", "invalid portrait matte output: {}"};
  auto outputs = session_->run(std::span<const TensorInput>(&tensor, 1), std::span<const std::string>(&output_name, 1),
                               texts);
  if (!outputs) return std::unexpected(outputs.error());
  // A cancel raised while the model was running takes effect here and discards the finished
  // output.
  if (cancelled(cancel)) return std::unexpected(failure("portrait matting cancelled"));
  const Tensor& out = outputs->front();
  const std::vector<float>* values = out.floats();
  if (!values) return std::unexpected(failure("invalid portrait matte output: the output is not 32-bit floats"));
  if (out.shape.size() != 4 || out.shape[0] != 1 || out.shape[1] != 1) {
    return std::unexpected(failure("portrait matte output shape is invalid: " + shape_text(out.shape)));
  }
  const std::int64_t oh = out.shape[2];
  const std::int64_t ow = out.shape[3];
  // The signs are tested before the conversion to unsigned, where -1 would turn into a huge size.
  if (oh < 0) return std::unexpected(failure("invalid portrait matte output height"));
  if (ow < 0) return std::unexpected(failure("invalid portrait matte output width"));
  const auto uh = static_cast<std::uint64_t>(oh);
  const auto uw = static_cast<std::uint64_t>(ow);
  // The zero tests must come first because uw is the divisor, and the division keeps uh * uw from
  // wrapping before it is compared with the number of values.
  if (uh == 0 || uw == 0 || uh > std::numeric_limits<std::uint64_t>::max() / uw || values->size() != uh * uw) {
    return std::unexpected(failure("portrait matte output dimensions are invalid"));
  }
  return finish_portrait_matte(*values, uw, uh, image.width, image.height);
}

}  // namespace ambrisa::ml

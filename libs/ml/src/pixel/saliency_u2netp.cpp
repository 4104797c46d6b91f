/*
 * Produces an 8-bit grey saliency mask, the size of the source image, by running a U2NetP ONNX
 * model on the CPU or through DirectML. load checks the model file, resolves the runtime, reads
 * the provider preference and opens a session. generate_subject_saliency_mask stretches the image
 * to the model's square, runs the session under the mutex, normalises the result and stretches it
 * back. With the Auto preference, a DirectML failure at load or during a run moves the model to
 * the CPU.
 */
#include "ambrisa/ml/saliency_u2netp.hpp"

#include <algorithm>
#include <cmath>
#include <iostream>

#include "../face/triangle_resize.hpp"
#include "../pixel/imagenet_planes.hpp"
#include "ambrisa/ml/onnx_runtime.hpp"
#include "ambrisa/platform/sha256.hpp"

namespace ambrisa::ml {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kPlane = std::size_t{kU2netpSide} * kU2netpSide;

MlError failure(std::string text) { return MlError::message(std::move(text)); }

std::expected<OnnxSession, MlError> create_u2netp_session(const fs::path& model_path, bool use_directml) {
  return create_onnx_session(model_path, SessionSettings{2, 1, use_directml},
                             SessionTexts{"failed to create U2NetP session: {}", "failed to configure U2NetP session: {}",
                                          "failed to configure U2NetP session: {}", "U2NetP DirectML provider: {}",
                                          "failed to load U2NetP model: {}"});
}

std::string shape_text(const std::vector<std::int64_t>& shape) {
  std::string text = "[";
  // {1, 3, 8} becomes "[1, 3, 8]", and a shape without dimensions "[]".
  for (std::size_t i = 0; i < shape.size(); ++i) text += (i ? ", " : "") + std::to_string(shape[i]);
  return text + "]";
}

// Runs one inference and returns exactly kPlane finite values, or an error. finish_u2netp_mask
// relies on both: the count fills its square mask, and a NaN would upset its search for the lowest
// and highest value.
std::expected<std::vector<float>, MlError> run_u2netp(const OnnxSession& session, const std::string& input_name,
                                                      const std::string& output_name, const std::vector<float>& input) {
  const TensorInput tensor = TensorInput::floats(input_name, {1, 3, kU2netpSide, kU2netpSide}, input);
  auto outputs = session.run(std::span(&tensor, 1), std::span(&output_name, 1),
                             RunTexts{"failed to create U2NetP tensor: {}", "U2NetP inference failed: {}",
                                      "U2NetP returned no saliency output", "invalid U2NetP output: {}"});
  if (!outputs) return std::unexpected(outputs.error());
  Tensor& out = outputs->front();
  const std::vector<float>* values = out.floats();
  if (!values) return std::unexpected(failure("invalid U2NetP output: the output is not 32-bit floats"));
  const bool shaped = out.shape == std::vector<std::int64_t>{1, 1, kU2netpSide, kU2netpSide} && values->size() == kPlane;
  if (!shaped || !std::all_of(values->begin(), values->end(), [](float v) { return std::isfinite(v); })) {
    return std::unexpected(failure("U2NetP output shape or values are invalid: " + shape_text(out.shape)));
  }
  return std::move(*std::get_if<std::vector<float>>(&out.values));
}

// A grey plane through the colour resampler: the three channels carry the same values.
GreyImage resize_grey(const GreyImage& grey, std::uint32_t width, std::uint32_t height) {
  if (grey.width == width && grey.height == height) return grey;
  RgbImage rgb{grey.width, grey.height, {}};
  rgb.pixels.reserve(grey.pixels.size() * 3);
  for (const std::uint8_t v : grey.pixels) rgb.pixels.insert(rgb.pixels.end(), {v, v, v});
  const RgbImage sized = face::resize_lanczos3(rgb, width, height);
  GreyImage out{width, height, std::vector<std::uint8_t>(static_cast<std::size_t>(width) * height)};
  for (std::size_t i = 0; i < out.pixels.size(); ++i) out.pixels[i] = sized.pixels[i * 3];
  return out;
}

}  // namespace

// Unset means Auto, but a value that is set must match in full after lowercasing: "GPU" gives
// DirectMl, while a space-padded "cpu " is an error.
std::expected<ExecutionProviderPreference, MlError> parse_saliency_preference(std::optional<std::string_view> raw) {
  if (!raw) return ExecutionProviderPreference::Auto;
  std::string value(*raw);
  // tolower needs an unsigned char value; passing a negative char would be undefined behaviour.
  std::transform(value.begin(), value.end(), value.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (value == "auto") return ExecutionProviderPreference::Auto;
  if (value == "cpu") return ExecutionProviderPreference::Cpu;
  if (value == "directml" || value == "gpu") return ExecutionProviderPreference::DirectMl;
  return std::unexpected(failure("AMBRISA_ONNX_EXECUTION_PROVIDER must be auto, cpu, or directml"));
}

// The aspect ratio is not kept: both sides are stretched to kU2netpSide, and finish_u2netp_mask
// reverses this by resizing the mask to the source size.
std::vector<float> u2netp_input(const RgbImage& image) {
  if (image.width == kU2netpSide && image.height == kU2netpSide) return imagenet_planes(image);
  return imagenet_planes(face::resize_lanczos3(image, kU2netpSide, kU2netpSide));
}

// Maps the lowest value to 0 and the highest to 255, so the mask is relative to this one image and
// not an absolute score. With low -1 and high 3, an output of 1 gives 0.5 * 255 = 127.5, rounded
// to 128.
std::expected<GreyImage, MlError> finish_u2netp_mask(const std::vector<float>& output, std::uint32_t width,
                                                     std::uint32_t height) {
  const auto [low, high] = std::minmax_element(output.begin(), output.end());
  // For empty output both iterators equal end and must not be dereferenced; the range of 0 then
  // fails the contrast test.
  const float range = output.empty() ? 0.0F : *high - *low;
  // A nearly flat output is refused, because dividing by so small a range would blow noise up to
  // full contrast.
  if (!std::isfinite(range) || !(range > 0.000001F)) {
    return std::unexpected(failure("U2NetP saliency output has no usable contrast"));
  }
  GreyImage mask{kU2netpSide, kU2netpSide, std::vector<std::uint8_t>(output.size())};
  for (std::size_t i = 0; i < output.size(); ++i) {
    const float v = std::round((output[i] - *low) / range * 255.0F);
    mask.pixels[i] = static_cast<std::uint8_t>(std::clamp(v, 0.0F, 255.0F));
  }
  return resize_grey(mask, width, height);
}

std::expected<std::shared_ptr<U2netpSaliencyModel>, MlError> U2netpSaliencyModel::load(const fs::path& onnx_runtime_path,
                                                                                        const fs::path& model_path) {
  std::error_code ec;
  if (!fs::is_regular_file(model_path, ec)) {
    return std::unexpected(failure("U2NetP saliency model is unavailable: " + model_path.string()));
  }
  if (auto resolved = resolve_onnx_execution_provider(onnx_runtime_path); !resolved) {
    return std::unexpected(resolved.error());
  }
  // The hash is kept with the model; this step fails only if the file cannot be hashed.
  auto digest = platform::sha256_file(model_path);
  if (!digest) return std::unexpected(failure("cannot verify U2NetP model: " + digest.error().message()));
  auto preference = parse_saliency_preference(read_execution_provider_variable());
  if (!preference) return std::unexpected(preference.error());

  std::shared_ptr<U2netpSaliencyModel> model(new U2netpSaliencyModel());
  model->model_path_ = model_path;
  model->model_sha256_ = digest->sha256;
  model->preference_ = *preference;
  // A placeholder, since expected has no empty state; both branches below overwrite it.
  std::expected<OnnxSession, MlError> session = std::unexpected(failure(""));
  // Only Auto falls back. An explicit DirectML choice that fails to open is returned as an error.
  if (*preference == ExecutionProviderPreference::Auto) {
    session = create_u2netp_session(model_path, true);
    if (session) {
      model->on_directml_ = true;
    } else {
      std::cerr << "U2NetP DirectML session unavailable; using CPU: " << session.error().message() << '\n';
      session = create_u2netp_session(model_path, false);
    }
  } else {
    model->on_directml_ = *preference == ExecutionProviderPreference::DirectMl;
    session = create_u2netp_session(model_path, model->on_directml_);
  }
  if (!session) return std::unexpected(session.error());
  if (session->input_names().empty()) return std::unexpected(failure("U2NetP graph has no input"));
  if (session->output_names().empty()) return std::unexpected(failure("U2NetP graph has no output"));
  // The names still fit after a switch to the CPU, since that session opens the same model path.
  model->input_name_ = session->input_names().front();
  model->output_name_ = session->output_names().front();
  model->session_.emplace(std::move(*session));
  return model;
}

// A run can change the flag, so it is read under the mutex: the call may wait for an inference to
// finish, and it returns false if the lock is not obtained.
bool U2netpSaliencyModel::on_directml() const {
  auto held = mutex_.lock();
  return held && on_directml_;
}

std::expected<GreyImage, MlError> U2netpSaliencyModel::generate_subject_saliency_mask(const RgbImage& image) {
  const std::uint64_t pixels = static_cast<std::uint64_t>(image.width) * image.height;
  if (image.width == 0 || image.height == 0 || pixels > 64'000'000) {
    return std::unexpected(failure("U2NetP source dimensions exceed the saliency-mask budget"));
  }
  // Done before locking, so the resize does not hold up other callers.
  const std::vector<float> input = u2netp_input(image);

  auto held = mutex_.lock();
  if (!held) return std::unexpected(failure("U2NetP session lock is poisoned"));
  auto output = run_u2netp(*session_, input_name_, output_name_, input);
  if (!output) {
    // Invalid output counts as a failure too, so under Auto a DirectML run that yields non-finite
    // values is also retried.
    if (preference_ != ExecutionProviderPreference::Auto || !on_directml_) {
      return std::unexpected(failure("U2NetP inference failed: " + output.error().message()));
    }
    std::cerr << "U2NetP DirectML inference failed; retrying on CPU: " << output.error().message() << '\n';
    auto cpu = create_u2netp_session(model_path_, false);
    if (!cpu) return std::unexpected(cpu.error());
    // Replaced only once the CPU session exists; if opening it fails, the old session stays and
    // the next call tries DirectML again. After the swap, later calls stay on the CPU.
    session_.emplace(std::move(*cpu));
    on_directml_ = false;
    output = run_u2netp(*session_, input_name_, output_name_, input);
    if (!output) return std::unexpected(failure("U2NetP CPU inference failed after DirectML: " + output.error().message()));
  }
  return finish_u2netp_mask(*output, image.width, image.height);
}

}  // namespace ambrisa::ml

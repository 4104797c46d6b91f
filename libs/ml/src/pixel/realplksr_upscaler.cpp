/*
 * Enlarges an RGB float image two or four times by running an ONNX model over overlapping tiles
 * and averaging the results where tiles meet. load checks the two model files and opens a session
 * for each; upscale picks one by factor, holds the mutex for the whole tile loop and looks at the
 * cancel flag along the way. release_sessions drops both sessions under the same mutex, and the
 * next upscale opens them again. float_rgb turns 8-bit pixels into floats from 0 to 1 in the
 * interleaved layout that upscale reads.
 */
#include "ambrisa/ml/realplksr_upscaler.hpp"

#include <algorithm>
#include <limits>

#include "ambrisa/ml/generation_failures.hpp"
#include "ambrisa/ml/model_sessions.hpp"

namespace ambrisa::ml {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kInputBudget = 25'000'000;
// The 16 bytes are three sum floats and one count float. At x4 this allows 50,331,648 / 16 =
// 3,145,728 input pixels, so it is reached before the input budget.
constexpr std::uint64_t kOutputBudget = 50'331'648;  // 768 MiB at 16 bytes per output pixel
constexpr std::int64_t kOutputSide = 1024;

MlError failure(std::string text) { return MlError::message(std::move(text)); }
// An empty handle means the call cannot be cancelled.
bool cancelled(const UpscaleCancel& cancel) { return cancel && cancel->load(); }
MlError cancellation() { return MlError::fixed(MlErrorKind::InferenceCancelled); }

}  // namespace

FloatRgbImage float_rgb(const RgbImage& image) {
  FloatRgbImage out{image.width, image.height, std::vector<float>(image.pixels.size())};
  for (std::size_t i = 0; i < image.pixels.size(); ++i) out.rgb[i] = static_cast<float>(image.pixels[i]) / 255.0F;
  return out;
}

RealPlksrModelPaths realplksr_model_paths(const fs::path& runtime_root) {
  const fs::path folder = runtime_root / "models" / "upscale-realplksr";
  return {folder / "model_x2.onnx", folder / "model_x4.onnx"};
}

std::expected<std::shared_ptr<RealPlksrEngine>, MlError> RealPlksrEngine::load(const RealPlksrModelPaths& paths) {
  for (const auto& [label, path] : {std::pair{"RealPLKSR x2", &paths.x2_model}, std::pair{"RealPLKSR x4", &paths.x4_model}}) {
    std::error_code ec;
    // The error_code overload does not throw; a path that cannot be queried counts as missing.
    if (!fs::exists(*path, ec)) return std::unexpected(failure(std::string(label) + " is unavailable: " + path->string()));
  }
  std::shared_ptr<RealPlksrEngine> engine(new RealPlksrEngine(paths));
  auto sessions = engine->create_sessions();
  if (!sessions) return std::unexpected(sessions.error());
  // No lock is needed yet, since the engine has not been handed to a caller.
  engine->sessions_.emplace(std::move(*sessions));
  return engine;
}

// Opens both models or returns an error, so there is no half-filled pair. The provider preference
// is fetched on each call, so reopening after release_sessions asks for it afresh.
std::expected<RealPlksrEngine::Sessions, MlError> RealPlksrEngine::create_sessions() const {
  auto preference = matting_preference_from_env();
  if (!preference) return std::unexpected(preference.error());
  auto x2 = open_model_session(SessionModel::RealPlksrX2, paths_.x2_model, *preference);
  if (!x2) return std::unexpected(x2.error());
  auto x4 = open_model_session(SessionModel::RealPlksrX4, paths_.x4_model, *preference);
  if (!x4) return std::unexpected(x4.error());
  return Sessions{std::move(*x2), std::move(*x4)};
}

// Waits for a running upscale, which holds the mutex until it returns. If the lock is not
// obtained, the sessions stay.
void RealPlksrEngine::release_sessions() {
  if (auto guard = mutex_.lock()) sessions_.reset();
}

std::expected<FloatRgbImage, MlError> RealPlksrEngine::upscale(const FloatRgbImage& image, std::uint8_t factor,
                                                               const UpscaleCancel& cancel) {
  if (cancelled(cancel)) return std::unexpected(cancellation());
  if (factor != 2 && factor != 4) return std::unexpected(failure("RealPLKSR factor must be 2 or 4"));
  const std::uint64_t w = image.width;
  const std::uint64_t h = image.height;
  if (w == 0 || h == 0 || w * h > kInputBudget) {
    return std::unexpected(failure("RealPLKSR input exceeds the supported pixel budget"));
  }
  const std::uint64_t ow = w * factor;
  const std::uint64_t oh = h * factor;
  const std::uint64_t pixels = ow * oh;
  if (pixels > kOutputBudget) return std::unexpected(failure("RealPLKSR output working set exceeds 768 MiB"));
  if (image.rgb.size() != w * h * 3) return std::unexpected(failure("RealPLKSR input pixels do not match its size"));
  std::vector<float> sums(static_cast<std::size_t>(pixels * 3), 0.0F);
  std::vector<float> counts(static_cast<std::size_t>(pixels), 0.0F);

  bool poisoned = false;
  // An empty guard can mean a poisoned lock or a cancelled wait, so the poisoned flag is tested
  // first.
  const auto guard = mutex_.poll_lock([&] { return cancelled(cancel); }, poisoned);
  if (poisoned) return std::unexpected(failure("RealPLKSR session lock is poisoned"));
  if (!guard) return std::unexpected(cancellation());
  if (!sessions_) {
    auto created = create_sessions();
    if (!created) return std::unexpected(created.error());
    sessions_.emplace(std::move(*created));
  }
  const OnnxSession& session = factor == 2 ? sessions_->x2 : sessions_->x4;
  // Both tile sizes lead to the fixed output side of 1024: 512 * 2 and 256 * 4. Neighbouring tiles
  // share 32 input pixels.
  const std::uint64_t tile = factor == 2 ? 512 : 256;
  const std::uint64_t step = tile - 32;
  const std::size_t plane = static_cast<std::size_t>(tile * tile);
  const std::size_t out_plane = static_cast<std::size_t>(kOutputSide * kOutputSide);
  const std::string output_name = "output";
  const RunTexts texts{"failed to create RealPLKSR tensor: {}", "RealPLKSR inference failed: {}",
                       *realplksr_no_output().text(), "invalid RealPLKSR output: {}"};

  for (std::uint64_t y0 = 0; y0 < h; y0 += step) {
    for (std::uint64_t x0 = 0; x0 < w; x0 += step) {
      if (cancelled(cancel)) return std::unexpected(cancellation());
      std::vector<float> input(3 * plane);
      for (std::uint64_t ty = 0; ty < tile; ++ty) {
        // Past the last row or column the edge pixel is repeated, which fills the fixed tile size
        // for small images and border tiles.
        const std::uint64_t y = std::min(y0 + ty, h - 1);
        for (std::uint64_t tx = 0; tx < tile; ++tx) {
          const float* pixel = image.rgb.data() + (y * w + std::min(x0 + tx, w - 1)) * 3;
          // Interleaved RGB becomes three planes, matching the {1, 3, side, side} shape.
          for (std::size_t c = 0; c < 3; ++c) input[c * plane + ty * tile + tx] = pixel[c];
        }
      }
      const auto side = static_cast<std::int64_t>(tile);
      const TensorInput tensor = TensorInput::floats("input", {1, 3, side, side}, input);
      auto outputs = session.run(std::span<const TensorInput>(&tensor, 1),
                                 std::span<const std::string>(&output_name, 1), texts);
      if (!outputs) return std::unexpected(outputs.error());
      if (cancelled(cancel)) return std::unexpected(cancellation());
      const Tensor& out = outputs->front();
      const std::vector<float>* values = out.floats();
      if (values == nullptr) return std::unexpected(failure("invalid RealPLKSR output: the output is not 32-bit floats"));
      // The index arithmetic below relies on exactly this size.
      if (out.shape != std::vector<std::int64_t>{1, 3, kOutputSide, kOutputSide} || values->size() != 3 * out_plane) {
        return std::unexpected(failure("RealPLKSR output shape is invalid"));
      }
      // Only rows and columns that exist in the image are added back; output made from repeated
      // edge pixels is dropped. For a width of 500 at x2, the tile at x0 = 480 contributes 20
      // columns.
      const std::uint64_t rows = std::min(tile, h - y0);
      const std::uint64_t cols = std::max<std::uint64_t>(1, std::min(tile, w - x0));
      for (std::uint64_t j = 0; j < rows; ++j) {
        if (cancelled(cancel)) return std::unexpected(cancellation());
        for (std::uint64_t a = 0; a < cols; ++a) {
          for (std::uint64_t k = 0; k < factor; ++k) {
            for (std::uint64_t m = 0; m < factor; ++m) {
              const std::uint64_t x = factor * (x0 + a) + m;
              const std::uint64_t y = factor * (y0 + j) + k;
              if (x >= ow || y >= oh) continue;
              // With factor 4, j = 1, k = 2, a = 3 and m = 1, this is 6 * 1024 + 13 = 6157.
              const std::size_t at = static_cast<std::size_t>((factor * j + k) * kOutputSide + factor * a + m);
              float* sum = sums.data() + (y * ow + x) * 3;
              for (std::size_t c = 0; c < 3; ++c) sum[c] += (*values)[c * out_plane + at];
              counts[y * ow + x] += 1.0F;
            }
          }
        }
      }
    }
  }

  FloatRgbImage result{static_cast<std::uint32_t>(ow), static_cast<std::uint32_t>(oh), std::move(sums)};
  for (std::size_t p = 0; p < counts.size(); ++p) {
    for (std::size_t c = 0; c < 3; ++c) {
      float& v = result.rgb[p * 3 + c];
      // The count is 1 inside a tile, 2 in a shared strip and 4 where two strips cross. Clamping
      // follows the average, so overshoot in one tile can still be balanced by its neighbour.
      v = counts[p] > 0.0F ? std::clamp(v / counts[p], 0.0F, 1.0F) : 0.0F;
    }
  }
  if (result.rgb.size() < pixels * 3) return std::unexpected(realplksr_output_dimensions_invalid());
  return result;
}

}  // namespace ambrisa::ml

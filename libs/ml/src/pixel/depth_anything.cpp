/*
 * Estimates relative depth for an RGB image with an ONNX model and returns a map of the image's
 * own size with values from 0 to 1. estimate shrinks or enlarges the image to a size the model
 * accepts, runs the session under a lock, stretches the raw output by percentiles and passes it to
 * upsample_depth_guided. That step enlarges the map and sharpens it where depth edges coincide
 * with brightness edges. load opens the session at once; estimate opens one itself if none is
 * held.
 */
#include "ambrisa/ml/depth_anything.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "../face/triangle_resize.hpp"
#include "imagenet_planes.hpp"
#include "ambrisa/ml/execution_provider.hpp"

namespace ambrisa::ml {
namespace {

MlError failure(std::string text) { return MlError::message(std::move(text)); }


// Gives the multiple of 14 nearest to the scaled side, between 14 and 518. For 1080 at scale
// 518/1920 the scaled side is 291, and (291 + 7) / 14 * 14 is 294.
std::uint32_t depth_side(std::uint32_t side, float scale) {
  const float scaled = std::round(static_cast<float>(side) * scale);
  // The limits are tested before the cast because converting an out-of-range float to an integer
  // is undefined behaviour.
  std::uint64_t m = scaled <= 0 ? 0
                    : scaled >= 4'294'967'295.0F ? 4'294'967'295ULL
                                                 : static_cast<std::uint64_t>(scaled);
  // Both bounds are multiples of 14 (518 is 37 * 14), so the rounding that follows cannot leave
  // the range.
  m = std::clamp<std::uint64_t>(m, 14, 518);
  m = (m + 7) / 14 * 14;
  return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(m, 14, 518));
}

std::string shape_text(const std::vector<std::int64_t>& shape) {
  std::string text = "[";
  for (std::size_t i = 0; i < shape.size(); ++i) text += (i ? ", " : "") + std::to_string(shape[i]);
  return text + "]";
}

// The weights sum to 1, so 8-bit channels give a brightness from 0 to 1, the scale that the edge
// thresholds in upsample_depth_guided assume.
float luma(const RgbImage& image, std::uint32_t x, std::uint32_t y) {
  return (0.2126F * image.at(x, y, 0) + 0.7152F * image.at(x, y, 1) + 0.0722F * image.at(x, y, 2)) / 255.0F;
}

// Smoothstep: 0, 0.5 and 1 map to themselves and the slope is zero at both ends. It expects t in 0
// to 1, so callers clamp first.
float smooth(float t) { return t * t * (3.0F - 2.0F * t); }

// One bilinear source position: the two neighbours and the fraction between them.
struct Span {
  std::uint32_t first, second;
  float fraction;
};

// Maps pixel centres, not corners. With 2 source and 4 output pixels, output 1 lands at 1.5 * 2 /
// 4 - 0.5 = 0.25, between sources 0 and 1. Output 3 lands at 1.25 and is clamped to 1, where both
// neighbours are the same pixel. source_size must be at least 1, or source_size - 1 wraps.
Span span_of(std::uint32_t out, std::uint32_t source_size, std::uint32_t out_size) {
  const float s = std::clamp((static_cast<float>(out) + 0.5F) * static_cast<float>(source_size) /
                                     static_cast<float>(out_size) -
                                 0.5F,
                             0.0F, static_cast<float>(source_size - 1));
  const auto first = static_cast<std::uint32_t>(std::floor(s));
  return Span{first, std::min(first + 1, source_size - 1), s - static_cast<float>(first)};
}

std::expected<OnnxSession, MlError> create_depth_session(const std::filesystem::path& model_path) {
  auto preference = matting_preference_from_env();  // the same rule: blanks kept, exact names
  if (!preference) return std::unexpected(preference.error());
  const SessionTexts texts{"failed to create depth session: {}", "failed to configure depth session: {}",
                           "failed to configure depth session: {}", "Depth Anything DirectML provider: {}",
                           "failed to load depth model: {}"};
  auto session = open_with_provider_choice(*preference, "Depth Anything DirectML unavailable, using CPU: {}",
                                           [&](bool directml) {
                                             return create_onnx_session(model_path, {4, 1, directml}, texts);
                                           });
  if (!session) return std::unexpected(session.error());
  // Checking the names at load time makes a wrong model file fail here, with a clear text, and not
  // at the first inference.
  const GraphNameCheck checks[] = {
      {GraphSide::Input, "pixel_values", "Depth Anything graph is missing pixel_values input"},
      {GraphSide::Output, "predicted_depth", "Depth Anything graph is missing predicted_depth output"},
  };
  if (auto named = check_graph_names(*session, checks); !named) return std::unexpected(named.error());
  return session;
}

}  // namespace

// Brings the longer side to 518 and the other in proportion. Each side is then rounded on its own,
// so the aspect ratio can shift a little: 1920 x 1080 becomes 518 x 294, not 518 x 291. At least
// one side must be nonzero.
std::pair<std::uint32_t, std::uint32_t> depth_input_size(std::uint32_t width, std::uint32_t height) {
  const float scale = 518.0F / static_cast<float>(std::max(width, height));
  return {depth_side(width, scale), depth_side(height, scale)};
}

std::vector<float> depth_input(const RgbImage& original, std::uint32_t width, std::uint32_t height) {
  return imagenet_planes(face::resize_lanczos3(original, width, height));
}

// Stretches the values so that about the 1st percentile becomes 0 and the 99th becomes 1, which
// keeps a few extreme values from squeezing the rest together. Non-finite values take no part in
// the percentiles and come out as 0.
std::expected<std::vector<float>, MlError> normalize_depth_percentiles(std::span<const float> values) {
  std::vector<float> finite;
  finite.reserve(values.size());
  for (float v : values) {
    if (std::isfinite(v)) finite.push_back(v);
  }
  if (finite.empty()) return std::unexpected(failure("Depth Anything output contains no finite values"));
  // -0 before +0, as a total order does.
  std::sort(finite.begin(), finite.end(), [](float a, float b) {
    return a < b || (a == b && std::signbit(a) && !std::signbit(b));
  });
  const std::size_t n = finite.size();
  // Indexes into the sorted values, rounded down: with 1001 values they are 10 and 990, with 50
  // values 0 and 48.
  const float lo = finite[(n - 1) / 100];
  const float hi = finite[(n - 1) * 99 / 100];
  constexpr float kEpsilon = 1.1920929e-7F;
  // Keeps the divisor above zero for a flat map. At lo = 8, adding kEpsilon is lost to float
  // rounding and the inner difference is 0, so the outer max is needed too. Every value of a flat
  // map then becomes 0.
  const float range = std::max(std::max(hi, lo + kEpsilon) - lo, kEpsilon);
  std::vector<float> out(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    out[i] = std::isfinite(values[i]) ? std::clamp((values[i] - lo) / range, 0.0F, 1.0F) : 0.0F;
  }
  return out;
}

// Starts from a plain resize and changes a pixel only where its four surrounding depth samples
// show an edge that the image's brightness shows as well. Takes row-major values already
// normalised to 0 to 1.
std::expected<DepthMap, MlError> upsample_depth_guided(std::span<const float> values, std::uint64_t w, std::uint64_t h,
                                                       const RgbImage& source) {
  // Limiting both sides to 32 bits first means that w * h below cannot overflow 64 bits.
  if (w > std::numeric_limits<std::uint32_t>::max()) return std::unexpected(failure("depth output width is unsupported"));
  if (h > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(failure("depth output height is unsupported"));
  }
  const bool valid = source.width != 0 && source.height != 0 && values.size() == w * h &&
                     std::all_of(values.begin(), values.end(),
                                 [](float v) { return std::isfinite(v) && v >= 0.0F && v <= 1.0F; });
  if (!valid) return std::unexpected(failure("normalized depth dimensions or values are invalid"));
  const auto mw = static_cast<std::uint32_t>(w);
  const auto mh = static_cast<std::uint32_t>(h);
  const std::uint32_t W0 = source.width;
  const std::uint32_t H0 = source.height;
  std::vector<float> base = face::resize_triangle_plane(values, mw, mh, W0, H0);
  if (mw < 2) return DepthMap{W0, H0, std::move(base)};
  // The image reduced to the depth grid, so that each depth sample has a matching colour to
  // compare with full-size pixels.
  const RgbImage guide = face::resize_triangle(source, mw, mh);
  // A copy, so each `continue` below leaves the plain resized value in place.
  std::vector<float> out = base;
  for (std::uint32_t y = 0; y < H0; ++y) {
    const Span sy = span_of(y, mh, H0);
    for (std::uint32_t x = 0; x < W0; ++x) {
      const Span sx = span_of(x, mw, W0);
      if (sx.first == sx.second && sy.first == sy.second) continue;
      // Corner order is top left, top right, bottom left, bottom right. `weight` follows the same
      // order, and its entries sum to 1 apart from rounding.
      const std::uint32_t cx[4] = {sx.first, sx.second, sx.first, sx.second};
      const std::uint32_t cy[4] = {sy.first, sy.first, sy.second, sy.second};
      const float weight[4] = {(1 - sx.fraction) * (1 - sy.fraction), sx.fraction * (1 - sy.fraction),
                               (1 - sx.fraction) * sy.fraction, sx.fraction * sy.fraction};
      float d[4], l[4];
      for (int k = 0; k < 4; ++k) {
        d[k] = values[static_cast<std::size_t>(cy[k]) * mw + cx[k]];
        l[k] = luma(guide, cx[k], cy[k]);
      }
      const float depth_range = *std::max_element(d, d + 4) - *std::min_element(d, d + 4);
      const float luma_range = *std::max_element(l, l + 4) - *std::min_element(l, l + 4);
      // Both a depth step and a brightness step are required; otherwise texture on a flat surface
      // or a depth step without visible contrast would alter the map.
      if (depth_range <= 0.12F || luma_range <= 0.10F) continue;
      const float md = (d[0] + d[1] + d[2] + d[3]) / 4;
      const float ml = (l[0] + l[1] + l[2] + l[3]) / 4;
      float cross = 0, ll = 0, dd = 0;
      for (int k = 0; k < 4; ++k) {
        cross += (l[k] - ml) * (d[k] - md);
        ll += (l[k] - ml) * (l[k] - ml);
        dd += (d[k] - md) * (d[k] - md);
      }
      // Correlation of brightness and depth over the four corners. The absolute value lets a
      // nearer object be either brighter or darker than what lies behind it, and the floor avoids
      // a division by zero.
      const float corr = std::fabs(cross) / std::max(std::sqrt(ll * dd), 0.000001F);
      if (corr <= 0.7F) continue;
      // Fades the correction in from each threshold so that no seams appear. It reaches full
      // strength at a correlation of 0.95, a brightness range of 0.25 and a depth range of 0.30.
      const float strength = smooth(std::clamp((corr - 0.7F) * 4, 0.0F, 1.0F)) *
                             smooth(std::clamp((luma_range - 0.10F) / 0.15F, 0.0F, 1.0F)) *
                             smooth(std::clamp((depth_range - 0.12F) / 0.18F, 0.0F, 1.0F));
      float total = 0, acc = 0;
      for (int k = 0; k < 4; ++k) {
        if (weight[k] <= 0) continue;
        float diff = 0;
        for (unsigned c = 0; c < 3; ++c) {
          const float delta =
              (static_cast<float>(source.at(x, y, c)) - static_cast<float>(guide.at(cx[k], cy[k], c))) / 255.0F;
          diff += delta * delta;
        }
        diff /= 3;
        // Corners whose colour differs from this pixel lose influence, which pulls the depth to
        // the pixel's own side of the edge. A difference of 0.1 in each channel gives diff = 0.01
        // and divides the weight by 2.28.
        const float w2 = weight[k] / (1 + 128 * diff);
        total += w2;
        acc += w2 * d[k];
      }
      if (total <= 0) continue;
      const std::size_t at = static_cast<std::size_t>(y) * W0 + x;
      const float guided = std::clamp(acc / total, 0.0F, 1.0F);
      out[at] = base[at] + strength * (guided - base[at]);
    }
  }
  return DepthMap{W0, H0, std::move(out)};
}

std::expected<std::shared_ptr<DepthAnythingModel>, MlError> DepthAnythingModel::load(
    const std::filesystem::path& model_path) {
  std::error_code error;
  if (!std::filesystem::is_regular_file(model_path, error)) {
    return std::unexpected(failure("Depth Anything model is unavailable: " + model_path.string()));
  }
  auto session = create_depth_session(model_path);
  if (!session) return std::unexpected(session.error());
  // Opening the session now means that a bad model or provider fails in load, before any image is
  // processed.
  std::shared_ptr<DepthAnythingModel> model(new DepthAnythingModel(model_path));
  model->session_.emplace(std::move(*session));
  return model;
}

std::expected<DepthMap, MlError> DepthAnythingModel::estimate(const RgbImage& image) {
  if (image.width == 0 || image.height == 0) return std::unexpected(failure("Depth Anything input is empty"));
  const auto [w, h] = depth_input_size(image.width, image.height);
  const std::vector<float> input = depth_input(image, w, h);
  const TensorInput tensor = TensorInput::floats("pixel_values", {1, 3, h, w}, input);

  // Held until the function returns, so opening the session and running it cannot overlap between
  // threads. The image is prepared beforehand, outside the lock.
  auto lock = mutex_.lock();
  if (!lock) return std::unexpected(failure("Depth Anything session lock is poisoned"));
  // If opening fails, session_ stays empty and the next call tries again.
  if (!session_) {
    auto session = create_depth_session(model_path_);
    if (!session) return std::unexpected(session.error());
    session_.emplace(std::move(*session));
  }
  const std::string output_name = "predicted_depth";
  const RunTexts texts{"failed to create depth tensor: {}", "Depth Anything inference failed: {}",
                       "Depth Anything returned no predicted_depth output", "invalid depth output: {}"};
  auto outputs = session_->run(std::span<const TensorInput>(&tensor, 1),
                               std::span<const std::string>(&output_name, 1), texts);
  if (!outputs) return std::unexpected(outputs.error());
  const Tensor& out = outputs->front();
  const std::vector<float>* values = out.floats();
  if (!values) return std::unexpected(failure("invalid depth output: the output is not 32-bit floats"));
  if (out.shape.size() != 3 || out.shape[0] != 1) {
    return std::unexpected(failure("Depth Anything output shape is invalid: " + shape_text(out.shape)));
  }
  // Negative sizes are refused before the casts below, which would turn them into huge unsigned
  // numbers.
  if (out.shape[1] < 0) return std::unexpected(failure("invalid depth output height"));
  if (out.shape[2] < 0) return std::unexpected(failure("invalid depth output width"));
  const auto oh = static_cast<std::uint64_t>(out.shape[1]);
  const auto ow = static_cast<std::uint64_t>(out.shape[2]);
  // Dividing first detects an overflowing product before oh * ow is computed, and the zero test
  // ahead of it protects the division.
  if (oh == 0 || ow == 0 || oh > std::numeric_limits<std::uint64_t>::max() / ow || values->size() != oh * ow) {
    return std::unexpected(failure("Depth Anything output dimensions are invalid"));
  }
  auto normalised = normalize_depth_percentiles(*values);
  if (!normalised) return std::unexpected(normalised.error());
  // The tensor shape is height then width, while this call takes width first.
  return upsample_depth_guided(*normalised, ow, oh, image);
}

}  // namespace ambrisa::ml

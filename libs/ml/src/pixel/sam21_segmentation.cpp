/*
 * Turns a point, several points or a box on an image into an object mask with the SAM 2.1 encoder
 * and decoder. The mask functions pass labelled points, in fractions of the image, to
 * SamEngine::run_prompt, which checks them, fits the image into a 1024 square, runs both graphs
 * and returns the best-scoring candidate as raw logits. That candidate is then sampled back to the
 * image size, as a 0 or 255 mask or as a 16-bit soft mask. One mutex guards the session pair;
 * release_sessions may drop it, and the next run_prompt opens it again from the stored paths.
 */
#include "ambrisa/ml/sam21_segmentation.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <system_error>

#include "../face/triangle_resize.hpp"
#include "ambrisa/ml/execution_provider.hpp"
#include "ambrisa/ml/model_sessions.hpp"
#include "ambrisa/ml/onnx_runtime.hpp"
#include "imagenet_planes.hpp"

namespace ambrisa::ml {
namespace {

namespace fs = std::filesystem;

constexpr std::int64_t kSide = 1024;
constexpr std::int64_t kMaskInputSide = 256;

MlError failure(std::string text) { return MlError::message(std::move(text)); }

bool is_regular(const fs::path& path) {
  std::error_code error;
  return fs::is_regular_file(path, error);
}

// IEEE 754 totalOrder as an unsigned key: negative values reversed below the
// positive ones, a NaN with the sign bit clear above every number.
std::uint32_t total_order_key(float value) {
  // -1.0 maps to 0x407FFFFF, -0.0 to 0x7FFFFFFF, +0.0 to 0x80000000 and 1.0 to 0xBF800000, so
  // plain integer comparison puts them in order.
  const auto bits = std::bit_cast<std::uint32_t>(value);
  return (bits & 0x8000'0000U) != 0 ? ~bits : bits | 0x8000'0000U;
}

std::uint32_t clamp_round(float value, std::uint32_t low, std::uint32_t high) {
  const float rounded = std::round(value);  // halves away from zero
  // The negated test also sends NaN to low. With both bounds handled first, the cast at the end
  // sees only values that fit.
  if (!(rounded >= static_cast<float>(low))) return low;
  if (rounded >= static_cast<float>(high)) return high;
  return static_cast<std::uint32_t>(rounded);
}

// The prompt of one point: the point itself, then SAM's padding point.
struct PointPrompt {
  std::array<SamPoint, 2> points;
  std::array<float, 2> labels{kSamForeground, kSamPadding};
};
PointPrompt point_prompt(SamPoint point) { return {{point, SamPoint{0, 0}}}; }

// A box reaches the decoder as two corner points; the labels must keep the order of the corners,
// top left first.
struct BoxPrompt {
  std::array<SamPoint, 2> points;
  std::array<float, 2> labels{kSamBoxTopLeft, kSamBoxBottomRight};
};
std::expected<BoxPrompt, MlError> box_prompt(SamBox box) {
  const bool finite =
      std::isfinite(box.x) && std::isfinite(box.y) && std::isfinite(box.width) && std::isfinite(box.height);
  // The box is given in fractions of the image. {0.25, 0.25, 0.5, 0.5} passes and becomes the
  // corners (0.25, 0.25) and (0.75, 0.75); a box that ends past 1 is refused, not cut.
  if (!finite || box.x < 0 || box.y < 0 || !(box.width > 0) || !(box.height > 0) || box.x + box.width > 1 ||
      box.y + box.height > 1) {
    return std::unexpected(failure("SAM box prompt is invalid"));
  }
  return BoxPrompt{{SamPoint{box.x, box.y}, SamPoint{box.x + box.width, box.y + box.height}}};
}

std::expected<SamSoftMask, MlError> soft_mask(SamEngine& engine, const RgbImage& image,
                                              std::span<const SamPoint> points, std::span<const float> labels,
                                              std::string_view purpose) {
  auto candidate = engine.run_prompt(image, points, labels, purpose);
  if (!candidate) return std::unexpected(candidate.error());
  // run_prompt has released the mutex by now, so sampling to the image size does not block other
  // prompts.
  return sam_soft_mask_from_candidate(*candidate);
}

// The three encoder outputs as the decoder's inputs, in the decoder's names.
constexpr std::array<const char*, 3> kEncoderOutputs = {"image_embed", "high_res_feats_0", "high_res_feats_1"};

}  // namespace

SamModelPaths sam_model_paths(const fs::path& runtime_root) {
  const fs::path folder = runtime_root / "models" / "mask-object-sam21-tiny";
  return {cpu_runtime_library(runtime_root), folder / "encoder.onnx", folder / "decoder.onnx"};
}

// Names in both graphs are checked against their recipes before the pair is returned, so a model
// that does not match is refused before a prompt is fed to it.
std::expected<SamSessions, MlError> create_sam_sessions(const SamModelPaths& paths) {
  auto encoder = create_model_session(SessionModel::SamEncoder, paths.encoder, false);
  if (!encoder) return std::unexpected(encoder.error());
  auto decoder = create_model_session(SessionModel::SamDecoder, paths.decoder, false);
  if (!decoder) return std::unexpected(decoder.error());
  if (auto checked = check_graph_names(*encoder, session_recipe(SessionModel::SamEncoder).name_checks); !checked) {
    return std::unexpected(checked.error());
  }
  if (auto checked = check_graph_names(*decoder, session_recipe(SessionModel::SamDecoder).name_checks); !checked) {
    return std::unexpected(checked.error());
  }
  return SamSessions{std::move(*encoder), std::move(*decoder)};
}

std::expected<std::string, MlError> resolve_sam_input(std::span<const std::string> inputs, std::string_view required) {
  const auto found = std::find(inputs.begin(), inputs.end(), required);
  if (found == inputs.end()) {
    return std::unexpected(failure("SAM graph is missing required input; expected one of " + std::string(required)));
  }
  return *found;
}

// The runtime is resolved before a session is opened, and the sessions are opened before the
// engine is built, so a failed open leaves no engine behind.
std::expected<std::shared_ptr<SamEngine>, MlError> SamEngine::open(const SamModelPaths& paths) {
  if (!is_regular(paths.encoder)) return std::unexpected(failure("SAM encoder is unavailable: " + paths.encoder.string()));
  if (!is_regular(paths.decoder)) return std::unexpected(failure("SAM decoder is unavailable: " + paths.decoder.string()));
  if (auto loaded = resolve_onnx_execution_provider(paths.runtime_library); !loaded) {
    return std::unexpected(loaded.error());
  }
  auto sessions = create_sam_sessions(paths);
  if (!sessions) return std::unexpected(sessions.error());
  std::shared_ptr<SamEngine> engine(new SamEngine(paths));
  engine->sessions_.emplace(std::move(*sessions));
  return engine;
}

// Blocks while a prompt is running, since run_prompt holds the mutex through both graphs. The
// engine stays usable, but the next prompt pays for reopening the sessions.
void SamEngine::release_sessions() {
  if (auto guard = mutex_.lock()) sessions_.reset();
}

// False can also mean that the lock was not obtained.
bool SamEngine::has_sessions() {
  auto guard = mutex_.lock();
  return guard && sessions_.has_value();
}

// Scales the longer side to 1024, up or down, and keeps the aspect ratio: 2048 x 1024 gets scale
// 0.5 and becomes 1024 x 512. The image must not be 0 x 0, or the scale divides by zero;
// run_prompt calls check_sam_prompt first, which refuses such sizes.
SamEncoderInput sam_encoder_input(const RgbImage& image) {
  SamEncoderInput input;
  input.scale = 1024.0F / static_cast<float>(std::max(image.width, image.height));
  input.resized_width = clamp_round(static_cast<float>(image.width) * input.scale, 1, 1024);
  // The lower bound matters for thin images: 4000 x 1 has scale 0.256, and its height would
  // otherwise round to 0.
  input.resized_height = clamp_round(static_cast<float>(image.height) * input.scale, 1, 1024);
  const RgbImage resized = face::resize_triangle(image, input.resized_width, input.resized_height);
  const std::vector<float> planes = imagenet_planes(resized);
  const std::size_t plane = static_cast<std::size_t>(input.resized_width) * input.resized_height;
  // Filling with zeros first leaves the area to the right of and below the image as padding. These
  // zeros go straight into the tensor and do not pass through imagenet_planes.
  input.tensor.assign(static_cast<std::size_t>(3 * kSide * kSide), 0.0F);
  for (std::size_t c = 0; c < 3; ++c) {
    for (std::uint32_t row = 0; row < input.resized_height; ++row) {
      const float* from = planes.data() + c * plane + static_cast<std::size_t>(row) * input.resized_width;
      // Source rows are packed at resized_width while destination rows are 1024 apart, so each row
      // is copied on its own.
      float* to = input.tensor.data() + (c * kSide + row) * kSide;
      std::copy(from, from + input.resized_width, to);
    }
  }
  return input;
}

// Each point must lie within 0 to 1, both ends included, and have one label. run_prompt calls this
// before resizing or inference, so a bad prompt costs little.
std::expected<void, MlError> check_sam_prompt(std::uint32_t width, std::uint32_t height,
                                              std::span<const SamPoint> points, std::span<const float> labels,
                                              std::string_view purpose) {
  const auto unit = [](float v) { return std::isfinite(v) && !(v < 0.0F) && v <= 1.0F; };
  bool valid = !points.empty() && points.size() == labels.size() && width > 0 && height > 0;
  for (const SamPoint& p : points) valid = valid && unit(p.x) && unit(p.y);
  for (const float label : labels) valid = valid && std::isfinite(label) && label >= -1.0F && label <= 3.0F;
  if (!valid) return std::unexpected(failure("SAM " + std::string(purpose) + " prompt is invalid"));
  return {};
}

std::vector<float> sam_point_coordinates(std::span<const SamPoint> points, std::uint32_t width, std::uint32_t height,
                                         float scale) {
  std::vector<float> coordinates;
  coordinates.reserve(points.size() * 2);
  for (const SamPoint& p : points) {
    coordinates.push_back(p.x * static_cast<float>(width) * scale);
    coordinates.push_back(p.y * static_cast<float>(height) * scale);
  }
  return coordinates;
}

// Picks one mask from the decoder output and copies it out, so the result does not depend on the
// tensors afterwards. The dimensions come from the model, so they are tested for zero and sign
// before the casts to unsigned.
std::expected<SamCandidate, MlError> choose_sam_candidate(const Tensor& masks, const Tensor& iou_predictions,
                                                          const SamEncoderInput& input, std::uint32_t width,
                                                          std::uint32_t height) {
  const std::vector<float>* mask_values = masks.floats();
  if (mask_values == nullptr) return std::unexpected(failure("invalid SAM mask output: the output is not 32-bit float"));
  const std::vector<float>* scores = iou_predictions.floats();
  if (scores == nullptr) {
    return std::unexpected(failure("invalid SAM quality output: the output is not 32-bit float"));
  }
  const auto& shape = masks.shape;
  if (shape.size() != 4 || shape[1] == 0 || shape[2] == 0 || shape[3] == 0 || scores->empty()) {
    return std::unexpected(failure("SAM decoder output shape is invalid"));
  }
  if (shape[1] < 0) return std::unexpected(failure("SAM candidate count is invalid"));
  if (shape[2] < 0) return std::unexpected(failure("SAM mask height is invalid"));
  if (shape[3] < 0) return std::unexpected(failure("SAM mask width is invalid"));
  // Only masks that have a score take part; surplus masks or scores are ignored.
  const auto count = std::min<std::uint64_t>(static_cast<std::uint64_t>(shape[1]), scores->size());
  if (count == 0) return std::unexpected(failure("SAM decoder returned no candidate mask"));
  std::uint64_t chosen = 0;
  for (std::uint64_t k = 1; k < count; ++k) {
    // On equal scores the later candidate wins: 0.8, 0.9, 0.9 picks index 2. A NaN with the sign
    // bit clear wins over every number and is then refused by the finite check below.
    if (total_order_key((*scores)[k]) >= total_order_key((*scores)[chosen])) chosen = k;
  }
  const auto mask_height = static_cast<std::uint64_t>(shape[2]);
  const auto mask_width = static_cast<std::uint64_t>(shape[3]);
  std::uint64_t area = 0, offset = 0, end = 0;
  // Masks lie one after another: with 256 x 256 cells and chosen = 2, the slice runs from 131072
  // to 196608. Overflow is ruled out first, because a wrapped end could pass the comparison with
  // the real size.
  if (__builtin_mul_overflow(mask_height, mask_width, &area) || area > SIZE_MAX) {
    return std::unexpected(failure("SAM mask area overflows"));
  }
  if (__builtin_mul_overflow(chosen, area, &offset)) return std::unexpected(failure("SAM candidate offset overflows"));
  if (__builtin_add_overflow(offset, area, &end)) return std::unexpected(failure("SAM candidate end overflows"));
  if (mask_values->size() < end) return std::unexpected(failure("SAM candidate data is incomplete"));
  if (mask_width > UINT32_MAX || mask_height > UINT32_MAX) return std::unexpected(failure("SAM mask area overflows"));

  SamCandidate candidate;
  candidate.logits.assign(mask_values->begin() + static_cast<std::ptrdiff_t>(offset),
                          mask_values->begin() + static_cast<std::ptrdiff_t>(end));
  candidate.score = (*scores)[chosen];
  // Only the chosen mask is scanned, so non-finite values in the other candidates do no harm.
  if (!std::isfinite(candidate.score) ||
      !std::all_of(candidate.logits.begin(), candidate.logits.end(), [](float v) { return std::isfinite(v); })) {
    return std::unexpected(failure("SAM candidate contains non-finite values"));
  }
  const auto mw = static_cast<std::uint32_t>(mask_width);
  const auto mh = static_cast<std::uint32_t>(mask_height);
  // The valid size is the part of the mask that covers the image and not the padding. A resized
  // height of 512 gives 512 * 256 / 1024 = 128 valid rows out of 256. The minimum of 1 keeps valid
  // - 1 in the samplers from wrapping.
  candidate.valid_width = clamp_round(static_cast<float>(input.resized_width) * static_cast<float>(mw) / 1024.0F, 1, mw);
  candidate.valid_height =
      clamp_round(static_cast<float>(input.resized_height) * static_cast<float>(mh) / 1024.0F, 1, mh);
  candidate.mask_width = mw;
  candidate.image_width = width;
  candidate.image_height = height;
  candidate.scale = input.scale;
  return candidate;
}

// The encoder runs on every call and its result is not kept, so several prompts on the same image
// repeat that work. The lock is taken after the image has been prepared and covers both graphs.
std::expected<SamCandidate, MlError> SamEngine::run_prompt(const RgbImage& image, std::span<const SamPoint> points,
                                                           std::span<const float> labels, std::string_view purpose) {
  if (auto checked = check_sam_prompt(image.width, image.height, points, labels, purpose); !checked) {
    return std::unexpected(checked.error());
  }
  const SamEncoderInput input = sam_encoder_input(image);
  const std::vector<float> coordinates = sam_point_coordinates(points, image.width, image.height, input.scale);
  // No earlier mask is supplied: the zero plane satisfies the input's shape, and has_mask_input =
  // 0 tells the decoder to disregard it.
  const std::vector<float> mask_input(static_cast<std::size_t>(kMaskInputSide * kMaskInputSide), 0.0F);
  const std::array<float, 1> has_mask_input{0.0F};
  const auto n = static_cast<std::int64_t>(points.size());

  auto guard = mutex_.lock();
  if (!guard) return std::unexpected(failure("SAM session lock is poisoned"));
  // The pair is empty after release_sessions. The reference taken below is valid only while the
  // guard is held.
  if (!sessions_) {
    auto created = create_sam_sessions(paths_);
    if (!created) return std::unexpected(created.error());
    sessions_.emplace(std::move(*created));
  }
  const SamSessions& sessions = *sessions_;

  auto image_name = resolve_sam_input(sessions.encoder.input_names(), "image");
  if (!image_name) return std::unexpected(image_name.error());
  const TensorInput image_tensor = TensorInput::floats(*image_name, {1, 3, kSide, kSide}, input.tensor);
  const std::vector<std::string> encoder_outputs(kEncoderOutputs.begin(), kEncoderOutputs.end());
  RunTexts encoder_texts{"failed to create SAM encoder tensor: {}", "SAM encoder inference failed: {}",
                         "SAM encoder returned no {}", "invalid SAM encoder output: {}"};
  auto encoded = sessions.encoder.run(std::span<const TensorInput>(&image_tensor, 1), encoder_outputs, encoder_texts);
  if (!encoded) return std::unexpected(encoded.error());
  // All three outputs are tested here because floats() is dereferenced without a test when the
  // decoder inputs are built.
  for (std::size_t i = 0; i < kEncoderOutputs.size(); ++i) {
    if ((*encoded)[i].floats() == nullptr) {
      return std::unexpected(
          failure(std::string("invalid SAM encoder output ") + kEncoderOutputs[i] + ": the output is not 32-bit float"));
    }
  }

  auto embed_name = resolve_sam_input(sessions.decoder.input_names(), "image_embed");
  if (!embed_name) return std::unexpected(embed_name.error());
  std::vector<TensorInput> decoder_inputs;
  for (std::size_t i = 0; i < kEncoderOutputs.size(); ++i) {
    const Tensor& out = (*encoded)[i];
    decoder_inputs.push_back(TensorInput::floats(i == 0 ? *embed_name : kEncoderOutputs[i], out.shape, *out.floats()));
  }
  decoder_inputs.push_back(TensorInput::floats("point_coords", {1, n, 2}, coordinates));
  decoder_inputs.push_back(TensorInput::floats("point_labels", {1, n}, labels));
  decoder_inputs.push_back(TensorInput::floats("mask_input", {1, 1, kMaskInputSide, kMaskInputSide}, mask_input));
  decoder_inputs.push_back(TensorInput::floats("has_mask_input", {1}, has_mask_input));
  // Asked before the run, so a missing output gets its own message and no decoder time is spent.
  if (!sessions.decoder.has_output("masks")) return std::unexpected(failure("SAM decoder returned no masks"));
  if (!sessions.decoder.has_output("iou_predictions")) {
    return std::unexpected(failure("SAM decoder returned no quality scores"));
  }
  // choose_sam_candidate receives the results by position, so masks must come first.
  const std::vector<std::string> decoder_outputs = {"masks", "iou_predictions"};
  RunTexts decoder_texts{"failed to create SAM point tensor: {}", "SAM decoder inference failed: {}",
                         "SAM decoder returned no {}", "invalid SAM mask output: {}"};
  auto decoded = sessions.decoder.run(decoder_inputs, decoder_outputs, decoder_texts);
  if (!decoded) return std::unexpected(decoded.error());
  auto candidate = choose_sam_candidate((*decoded)[0], (*decoded)[1], input, image.width, image.height);
  guard.reset();  // the decoder's outputs are read
  return candidate;
}

// Takes the nearest lower cell for each pixel without blending. A logit above 0 gives 255; exactly
// 0 counts as background.
SamMask sam_binary_mask_from_candidate(const SamCandidate& candidate) {
  SamMask mask{std::vector<std::uint8_t>(static_cast<std::size_t>(candidate.image_width) * candidate.image_height),
               candidate.image_width, candidate.image_height, candidate.score};
  const auto cell = [&](std::uint32_t index, std::uint32_t valid) {
    // Goes from image pixel to 1024 square to a mask 256 cells across: column 1000 at scale 0.5
    // gives 1000 * 0.5 * 0.25 = 125. The limit of valid - 1 keeps the far edge from reaching into
    // the padding.
    const float position = static_cast<float>(index) * candidate.scale * 256.0F * (1.0F / 1024.0F);
    return std::min(static_cast<std::uint32_t>(std::floor(position)), valid - 1);
  };
  std::vector<std::uint32_t> columns(candidate.image_width);
  for (std::uint32_t i = 0; i < candidate.image_width; ++i) columns[i] = cell(i, candidate.valid_width);
  for (std::uint32_t t = 0; t < candidate.image_height; ++t) {
    const float* row = candidate.logits.data() + static_cast<std::size_t>(cell(t, candidate.valid_height)) *
                                                     candidate.mask_width;
    std::uint8_t* out = mask.pixels.data() + static_cast<std::size_t>(t) * candidate.image_width;
    for (std::uint32_t i = 0; i < candidate.image_width; ++i) out[i] = row[columns[i]] > 0.0F ? 255 : 0;
  }
  return mask;
}

// Blends neighbouring cells where the binary version takes a single one, so the two outlines can
// differ slightly for the same candidate.
SamSoftMask sam_soft_mask_from_candidate(const SamCandidate& candidate) {
  SamSoftMask mask{std::vector<std::uint16_t>(static_cast<std::size_t>(candidate.image_width) * candidate.image_height),
                   candidate.image_width, candidate.image_height, candidate.score};
  struct Tap {
    std::uint32_t low, high;
    float fraction;
  };
  const auto tap = [&](std::uint32_t index, std::uint32_t valid) {
    const float top = static_cast<float>(valid - 1);
    // The half offsets line up pixel centres with cell centres. Index 1000 at scale 0.5 gives
    // 1000.5 * 0.125 - 0.5 = 124.5625: cells 124 and 125, with weight 0.5625 on the second.
    // Clamping repeats the border cell beyond the outermost centres.
    const float v = std::clamp((static_cast<float>(index) + 0.5F) * candidate.scale * 0.25F - 0.5F, 0.0F, top);
    const auto low = static_cast<std::uint32_t>(std::floor(v));
    return Tap{low, std::min(low + 1, valid - 1), v - static_cast<float>(low)};
  };
  std::vector<Tap> columns(candidate.image_width);
  for (std::uint32_t i = 0; i < candidate.image_width; ++i) columns[i] = tap(i, candidate.valid_width);
  const auto at = [&](std::uint32_t r, std::uint32_t c) {
    return candidate.logits[static_cast<std::size_t>(r) * candidate.mask_width + c];
  };
  for (std::uint32_t t = 0; t < candidate.image_height; ++t) {
    const Tap y = tap(t, candidate.valid_height);
    std::uint16_t* out = mask.pixels.data() + static_cast<std::size_t>(t) * candidate.image_width;
    for (std::uint32_t i = 0; i < candidate.image_width; ++i) {
      const Tap& x = columns[i];
      // Blends along x in both rows first, then between the rows along y.
      const float logit = ((1 - x.fraction) * at(y.low, x.low) + x.fraction * at(y.low, x.high)) * (1 - y.fraction) +
                          ((1 - x.fraction) * at(y.high, x.low) + x.fraction * at(y.high, x.high)) * y.fraction;
      // A straight ramp, not a sigmoid: logits of -2 and below give 0, a logit of 0 gives 32768,
      // and 2 and above give 65535. The middle of the ramp is the threshold of the binary mask.
      const float value = std::round(std::clamp(0.5F + 0.25F * logit, 0.0F, 1.0F) * 65535.0F);
      out[i] = static_cast<std::uint16_t>(std::clamp(value, 0.0F, 65535.0F));
    }
  }
  return mask;
}

// purpose serves only to name the kind of prompt in the error from check_sam_prompt.
std::expected<SamMask, MlError> sam_binary_mask(SamEngine& engine, const RgbImage& image,
                                                std::span<const SamPoint> points, std::span<const float> labels,
                                                std::string_view purpose) {
  auto candidate = engine.run_prompt(image, points, labels, purpose);
  if (!candidate) return std::unexpected(candidate.error());
  return sam_binary_mask_from_candidate(*candidate);
}

std::expected<SamMask, MlError> sam_point_binary_mask(SamEngine& engine, const RgbImage& image, SamPoint point) {
  const PointPrompt prompt = point_prompt(point);
  return sam_binary_mask(engine, image, prompt.points, prompt.labels, "point");
}

// Points and labels go through as given; unlike the single-point call, no padding point is added.
std::expected<SamMask, MlError> sam_points_binary_mask(SamEngine& engine, const RgbImage& image,
                                                       std::span<const SamPoint> points, std::span<const float> labels) {
  return sam_binary_mask(engine, image, points, labels, "points");
}

// A bad box fails here, before the engine is used.
std::expected<SamMask, MlError> sam_box_binary_mask(SamEngine& engine, const RgbImage& image, SamBox box) {
  auto prompt = box_prompt(box);
  if (!prompt) return std::unexpected(prompt.error());
  return sam_binary_mask(engine, image, prompt->points, prompt->labels, "box");
}

// Builds the same prompt as sam_point_binary_mask, so the two differ only in how the chosen
// candidate is sampled.
std::expected<SamSoftMask, MlError> sam_point_soft_mask(SamEngine& engine, const RgbImage& image, SamPoint point) {
  const PointPrompt prompt = point_prompt(point);
  return soft_mask(engine, image, prompt.points, prompt.labels, "point");
}

std::expected<SamSoftMask, MlError> sam_points_soft_mask(SamEngine& engine, const RgbImage& image,
                                                         std::span<const SamPoint> points,
                                                         std::span<const float> labels) {
  return soft_mask(engine, image, points, labels, "points");
}

// Shares box_prompt with the binary version, so both accept and refuse the same boxes.
std::expected<SamSoftMask, MlError> sam_box_soft_mask(SamEngine& engine, const RgbImage& image, SamBox box) {
  auto prompt = box_prompt(box);
  if (!prompt) return std::unexpected(prompt.error());
  return soft_mask(engine, image, prompt->points, prompt->labels, "box");
}

}  // namespace ambrisa::ml

/*
 * Finds faces in a picture with a YuNet model, in one pass or two. A pass checks its arguments,
 * makes sure the runtime is loaded, builds the tensor, and then under the detector's lock creates
 * the session if needed, runs it, decodes the outputs and suppresses overlapping faces. The
 * two-pass form repeats this on a resized copy when the picture is large and merges both results.
 * The last function wraps that form, with fixed thresholds, as a callable.
 */
#include <optional>
#include <utility>

#include "ambrisa/ml/face_error.hpp"
#include "ambrisa/ml/face_lock.hpp"
#include "ambrisa/ml/model_sessions.hpp"
#include "ambrisa/ml/session.hpp"
#include "ambrisa/ml/yunet.hpp"
#include "face_sessions.hpp"
#include "triangle_resize.hpp"

namespace ambrisa::ml {

struct YuNetDetector::Slot {
  PoisonableMutex lock;
  std::optional<OnnxSession> session;
};

YuNetDetector::YuNetDetector(std::filesystem::path runtime_library, std::filesystem::path model_path)
    : runtime_library_(std::move(runtime_library)), model_path_(std::move(model_path)), slot_(std::make_unique<Slot>()) {}

// Defaulted here because the slot can only be destroyed where Slot is a complete type.
YuNetDetector::~YuNetDetector() = default;

bool YuNetDetector::has_session() const {
  auto held = slot_->lock.lock();
  // Also false when the lock is poisoned, so false does not prove that the slot is empty. The call
  // waits while a detection is running.
  return held && slot_->session.has_value();
}

MlError yunet_lock_poisoned_error() { return face_provider_failure("YuNet session lock is poisoned"); }

namespace {

// The twelve output names, stride by stride: cls, obj, bbox, kps.
std::vector<std::string> yunet_output_list() {
  std::vector<std::string> names;
  for (const std::uint32_t s : kYuNetStrides) {
    // The loop keeps the temporary array alive until it ends, so moving the strings out of it is
    // valid.
    for (auto& name : yunet_output_names(s)) names.push_back(std::move(name));
  }
  return names;
}

}  // namespace

std::expected<std::vector<FaceDetection>, MlError> detect_faces_yunet(YuNetDetector& detector, const RgbImage& image,
                                                                      float score_threshold, float overlap_threshold) {
  if (!yunet_arguments_valid(image.width, image.height, score_threshold, overlap_threshold)) {
    return std::unexpected(face_identity_input("invalid YuNet input or thresholds"));
  }
  if (auto loaded = face::ensure_runtime(detector.runtime_library()); !loaded) return std::unexpected(loaded.error());
  // Built before the lock is taken, so concurrent callers only wait for each other during the run
  // and the decoding.
  const YuNetInput input = yunet_input_tensor(image);
  // Height comes before width in the shape, matching the row-by-row layout of the planes.
  const TensorInput tensor = TensorInput::floats(
      std::string(kYuNetInputName), {1, 3, input.padded_height, input.padded_width}, input.values);

  // Held from the session check to the end of the decoding.
  auto held = detector.slot_->lock.lock();
  if (!held) return std::unexpected(yunet_lock_poisoned_error());
  auto& slot = *detector.slot_;
  if (!slot.session) {
    auto created = create_yunet_session(detector.model_path());
    // A failed creation leaves the slot empty, and the next call tries again.
    if (!created) return std::unexpected(created.error());
    slot.session.emplace(std::move(*created));
  }
  const std::vector<std::string> names = yunet_output_list();
  auto outputs = slot.session->run(std::span(&tensor, 1), names,
                                   RunTexts{"failed to create YuNet tensor: {}", "YuNet inference failed: {}",
                                            "YuNet output {} is missing", "failed to extract YuNet output: {}"});
  if (!outputs) return std::unexpected(outputs.error());
  // All outputs are tested before the spans are made, because the lambda below dereferences
  // floats() without a check.
  for (const Tensor& out : *outputs) {
    if (out.floats() == nullptr) {
      return std::unexpected(
          face_provider_failure("failed to extract YuNet output " + out.name + ": the output is not a float tensor"));
    }
  }
  std::array<YuNetStrideOutputs, 3> strides;
  for (std::size_t level = 0; level < strides.size(); ++level) {
    // Four outputs per stride, so the boxes (k = 2) of level 2 are number 10. The spans only view
    // the tensors, so outputs must stay alive until decoding is done.
    const auto at = [&](std::size_t k) -> std::span<const float> { return *(*outputs)[level * 4 + k].floats(); };
    strides[level] = {at(0), at(1), at(2), at(3)};
  }
  // Takes the real picture size; the decoder works out the padded size again by itself.
  auto candidates = decode_yunet_outputs(strides, score_threshold, image.width, image.height);
  if (!candidates) return std::unexpected(face_provider_failure(candidates.error()));
  return suppress_face_detections(std::move(*candidates), overlap_threshold, kYuNetMaxDetections);
}

std::expected<std::vector<FaceDetection>, MlError> detect_faces_yunet_two_pass(YuNetDetector& detector,
                                                                               const RgbImage& image,
                                                                               float score_threshold,
                                                                               float overlap_threshold) {
  // This pass also rejects pictures with a zero side, before the size computation below divides by
  // the longer one. Each pass takes the lock for itself, so another caller's run may come in
  // between.
  auto first = detect_faces_yunet(detector, image, score_threshold, overlap_threshold);
  if (!first) return first;
  // Pictures whose longer side does not exceed the limit are done after one pass.
  if (std::max(image.width, image.height) <= kYuNetLargeSide) return first;
  const YuNetSize size = yunet_second_pass_size(image.width, image.height);
  const RgbImage copy = face::resize_triangle(image, size.width, size.height);
  // The copy's fractions are the picture's own: no conversion.
  auto second = detect_faces_yunet(detector, copy, score_threshold, overlap_threshold);
  // An error in the second pass fails the whole call, and the faces already found are dropped.
  if (!second) return second;
  return merge_yunet_passes(std::move(*first), std::move(*second), overlap_threshold);
}

KeypointFaceDetector yunet_keypoint_detector(std::shared_ptr<YuNetDetector> detector) {
  // The callable owns a share of the detector, which keeps the detector and its loaded session
  // alive for as long as the callable exists.
  return [detector = std::move(detector)](const RgbImage& image) {
    return detect_faces_yunet_two_pass(*detector, image, kYuNetTaskScoreThreshold, kYuNetTaskOverlapThreshold);
  };
}

}  // namespace ambrisa::ml

/*
 * Checks the detector's model file before handing out a detector, and runs detection on one
 * picture from argument checks to the final face list. Detection loads the runtime, builds the
 * tensor and passes a callback to the session, which decodes and suppresses the raw outputs.
 * Failures come back as errors from whichever step hit them.
 */
#include "ambrisa/ml/scrfd.hpp"
#include "face/face_sessions.hpp"

namespace ambrisa::ml {

std::expected<std::vector<FaceDetection>, MlError> detect_scrfd_faces(ScrfdDetector& detector,
                                                                        const RgbImage& image, float score_threshold,
                                                                        float nms_threshold) {
  // Comes before any other work, so bad arguments cost no runtime load and no zero size reaches
  // the scaling.
  if (!scrfd_arguments_valid(image.width, image.height, score_threshold, nms_threshold)) {
    return std::unexpected(face_identity_input("invalid SCRFD input or thresholds"));
  }
  if (auto loaded = face::ensure_runtime(detector.runtime_library_path()); !loaded) {
    return std::unexpected(loaded.error());
  }
  auto tensor = scrfd_input_tensor(image);
  return face::run_scrfd_session(
      *detector.slot_, detector.model_path(), std::move(tensor),
      [&](const face::ScrfdRun& run) -> std::expected<std::vector<FaceDetection>, MlError> {
        std::array<ScrfdStrideOutputs, 3> outputs;
        for (std::size_t level = 0; level < 3; ++level) {
          // Levels must follow the order of kScrfdStrides, because decoding pairs them by index.
          outputs[level] = {run.scores[level], run.boxes[level], run.keypoints[level]};
        }
        // Takes the size of the source picture, not of the resized one, since decoding derives the
        // scale from it.
        auto candidates = decode_scrfd_outputs(outputs, score_threshold, image.width, image.height);
        if (!candidates) return std::unexpected(face_provider_failure(candidates.error()));
        return select_scrfd_detections(std::move(*candidates), nms_threshold);
      });
}

std::expected<std::shared_ptr<ScrfdDetector>, MlError> verify_scrfd_model(
    const std::filesystem::path& runtime_library_path, const std::filesystem::path& detector_path,
    const FaceModelPins& pins) {
  auto verified = verify_face_model_file(detector_path, pins.detector_size, pins.detector_sha256);
  if (!verified) {
    // The same checks, told in the detector's own words.
    constexpr std::string_view read_prefix = "failed to read face model: ";
    // Only a read failure keeps its detail, with the prefix swapped for the detector's. Every
    // other failure becomes the single integrity message below.
    if (verified.error().is_provider_failure_starting_with(read_prefix)) {
      return std::unexpected(
          face_provider_failure("failed to read SCRFD model: " + verified.error().text()->substr(read_prefix.size())));
    }
    return std::unexpected(face_provider_failure("SCRFD Buffalo-L model integrity check failed"));
  }
  // The runtime library is not examined here; detection loads it on use.
  return std::make_shared<ScrfdDetector>(runtime_library_path, detector_path);
}

}  // namespace ambrisa::ml

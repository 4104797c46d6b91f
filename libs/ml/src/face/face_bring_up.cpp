/*
 * Works out where the face runtime files live under a root folder, and builds a
 * FaceCurationProvider from them. The detector is verified first, then the identity manifest and
 * the identity engine, and the first failure stops the bring-up.
 */
#include "ambrisa/ml/execution_provider.hpp"
#include "ambrisa/ml/face_analysis.hpp"

namespace ambrisa::ml {
namespace {

// The error_code overload reports a missing or unreadable path as false instead of throwing.
bool regular_file(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec);
}

}  // namespace

FaceRuntimeFiles face_runtime_files(const std::filesystem::path& runtime_root) {
  FaceRuntimeFiles files;
  files.onnx_runtime_library = cpu_runtime_library(runtime_root);
  files.landmarker_library = runtime_root / "mediapipe" / kLandmarkerLibraryName;
  files.landmarker_task = runtime_root / "models" / "face_landmarker.task";
  // The weights sit beside the task file's folder; the identity model beside the detector.
  files.detector_model = files.landmarker_task.parent_path() / "face-identity" / "buffalo-l" / "det_10g.onnx";
  files.identity_model = files.detector_model.parent_path() / "w600k_r50.onnx";
  return files;
}

std::expected<std::shared_ptr<FaceCurationProvider>, MlError> bring_up_face_provider(const FaceRuntimeFiles& files,
                                                                                     const FaceModelPins& pins) {
  const bool detector_present = regular_file(files.detector_model);
  const bool identity_present = regular_file(files.identity_model);
  // Having just one of the two weights counts as a broken install and is an error.
  if (detector_present != identity_present) {
    return std::unexpected(MlError::message("InsightFace requires both SCRFD-10G and ResNet50 weights"));
  }
  // With neither weight present the call succeeds with a null provider, so callers must check the
  // pointer as well as the expected.
  if (!detector_present) return std::shared_ptr<FaceCurationProvider>{};

  auto detector = verify_scrfd_model(files.onnx_runtime_library, files.detector_model, pins);
  if (!detector) return std::unexpected(detector.error());
  const auto face_profile = face_curation_profile(pins);
  // Validating against this face profile's id ties the identity profile to the same profile that
  // open compares with the engine.
  auto validated = validate_face_identity_manifest(face_identity_profile(pins), face_profile.model_profile_id);
  if (!validated) return std::unexpected(validated.error());
  auto engine = open_buffalo_identity_runtime(files.onnx_runtime_library, files.identity_model, *validated);
  if (!engine) {
    return std::unexpected(MlError::message("ArcFace runtime verification failed: " + engine.error().message()));
  }
  return FaceCurationProvider::open(files.landmarker_library, files.landmarker_task, face_profile,
                                    std::move(*detector), std::move(*engine));
}

}  // namespace ambrisa::ml

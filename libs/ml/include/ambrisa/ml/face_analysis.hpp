#pragma once

// The face curation provider: for one asset it decodes the curation preview,
// finds the faces (SCRFD with five keypoints, or the face landmarker with
// 478-point meshes), gates each face on sharpness and pose, embeds those that
// pass and returns the face part of the curation result with its evidence.
// Every operation blocks: callers run them on their blocking pool.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ambrisa/ml/curation_signal_bundle.hpp"
#include "ambrisa/ml/face_identity.hpp"
#include "ambrisa/ml/face_landmarker_task.hpp"
#include "ambrisa/ml/scrfd.hpp"

namespace ambrisa::ml {

struct CurationAnalysisRequest {
  std::string source_blob_hash;
  std::filesystem::path preview_path;
  platform::Uuid space_id;
};

// The landmarker identity stage: embeddings, skipped faces and the measures
// behind each decision.
struct IdentityStageOutcome {
  std::vector<FaceIdentityEmbedding> embeddings;
  std::vector<std::uint16_t> skipped_face_indexes;
  std::vector<float> laplacian_variances;
  std::vector<FacePoseEvidence> poses;
};

inline constexpr float kScrfdScoreThreshold = 0.5F;
inline constexpr float kScrfdNmsThreshold = 0.4F;

class FaceCurationProvider {
 public:
  // The profile must have the face_curation capability and, when an identity
  // engine is given, be the face profile that engine accepts. Without an
  // identity engine the provider runs the landmarker alone (no embeddings).
  [[nodiscard]] static std::expected<std::shared_ptr<FaceCurationProvider>, MlError> open(
      std::filesystem::path landmarker_library_path, std::filesystem::path landmarker_task_path,
      ModelProfileDescriptor profile, std::shared_ptr<ScrfdDetector> detector,
      std::shared_ptr<FaceIdentityEngine> identity_engine);

  // "insightface-scrfd-arcface" with a detector, else "mediapipe-face-landmarker".
  [[nodiscard]] std::string name() const;
  [[nodiscard]] const std::string& profile_version() const { return profile_.profile_version; }
  [[nodiscard]] std::vector<ModelProfileDescriptor> model_profiles() const;

  [[nodiscard]] std::expected<CurationSignalBundle, MlError> analyze(const CurationAnalysisRequest& request);

  // The meshes of the faces in any picture file (for face masks); none when
  // the landmarker reports no landmark list.
  [[nodiscard]] std::expected<std::optional<std::vector<FaceLandmarks>>, MlError> detect_face_landmarks_in_file(
      const std::filesystem::path& path);

  // Closes the landmarker and the identity session; the next use opens them again.
  void release();

  FaceCurationProvider(std::filesystem::path landmarker_library_path, std::filesystem::path landmarker_task_path,
                       ModelProfileDescriptor profile, std::optional<ModelProfileDescriptor> identity_profile,
                       std::shared_ptr<FaceIdentityEngine> identity_engine, std::shared_ptr<ScrfdDetector> detector);

 private:
  std::expected<CurationSignalBundle, MlError> analyze_with_scrfd(std::shared_ptr<const RgbImage> image,
                                                                    const CurationAnalysisRequest& request);
  std::expected<CurationSignalBundle, MlError> analyze_with_landmarker(std::shared_ptr<const RgbImage> image,
                                                                         const CurationAnalysisRequest& request);

  std::filesystem::path landmarker_library_path_;
  std::filesystem::path landmarker_task_path_;
  ModelProfileDescriptor profile_;
  std::string library_sha256_;
  std::string task_sha256_;
  std::optional<ModelProfileDescriptor> identity_profile_;
  std::shared_ptr<FaceIdentityEngine> identity_engine_;
  std::shared_ptr<MediaPipeFaceSlot> landmarker_slot_;
  LandmarkerOptions landmarker_options_;
  std::shared_ptr<ScrfdDetector> detector_;
};

// This platform's name of the face landmarker library under <runtime root>/mediapipe.
inline constexpr std::string_view kLandmarkerLibraryName = "libmediapipe.so";

// The files the face provider is brought up from, under a runtime root.
struct FaceRuntimeFiles {
  std::filesystem::path onnx_runtime_library;
  std::filesystem::path landmarker_library;
  std::filesystem::path landmarker_task;
  std::filesystem::path detector_model;
  std::filesystem::path identity_model;
};

[[nodiscard]] FaceRuntimeFiles face_runtime_files(const std::filesystem::path& runtime_root);

// The face branch of the local analysis bring-up: with both face weights
// present, the detector is verified, the identity profile validated and its
// model verified, and the provider opened; with neither, nothing (nullptr).
// Exactly one of the two is an error.
[[nodiscard]] std::expected<std::shared_ptr<FaceCurationProvider>, MlError> bring_up_face_provider(
    const FaceRuntimeFiles& files, const FaceModelPins& pins = buffalo_model_pins());

// The landmarker identity stage over the faces of one result.
[[nodiscard]] std::expected<IdentityStageOutcome, MlError> run_identity_stage(
    FaceIdentityEngine& engine, const MediaPipeFaceResult& result, const RgbImage& image,
    const std::string& source_blob_hash, const platform::Uuid& space_id);

// The InsightFace task: SCRFD detection, every face embedded from its keypoints.
[[nodiscard]] std::expected<CurationSignalBundle, MlError> run_insightface_task(
    ScrfdDetector& detector, const RgbImage& image, FaceIdentityEngine& engine,
    const ModelProfileDescriptor& face_profile, const ModelProfileDescriptor& identity_profile,
    const std::string& source_blob_hash, const platform::Uuid& space_id);

}  // namespace ambrisa::ml

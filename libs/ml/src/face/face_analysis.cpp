/*
 * Finds the faces in one curation preview and, where an identity engine is present, turns them
 * into identity embeddings with a JSON record of the evidence. analyze decodes the preview, then
 * hands it either to the SCRFD path, which embeds from five detector points, or to the landmarker
 * path, which feeds its meshes through run_identity_stage. Both paths return a
 * CurationSignalBundle whose face part is marked incomplete, with comparisonRequired set in the
 * evidence. The landmarker session sits in a shared slot behind a lock; it is loaded on first use
 * by detect_face_landmarks_in_file and dropped by release.
 */
#include "ambrisa/ml/face_analysis.hpp"

#include <limits>

#include "ambrisa/ml/face_evidence.hpp"

namespace ambrisa::ml {
namespace {

// Face indexes and counts are stored as 16-bit values, so run_insightface_task refuses longer
// detection lists before narrowing. With 65535 faces the last index is 65534 and the count still
// fits.
constexpr std::size_t kFaceLimit = std::numeric_limits<std::uint16_t>::max();

// A missing key and a value that isn't a string both give "unknown", so building evidence doesn't
// fail on an incomplete manifest.
nlohmann::json manifest_provider(const ModelProfileDescriptor& profile) {
  const auto it = profile.manifest.find("provider");
  if (it != profile.manifest.end() && it->is_string()) return *it;
  return "unknown";
}

// Rewraps a geometry error as an identity input error, so that run_identity_stage can return one
// error type.
MlError sharpness_error(const InvalidFaceGeometry& e) { return face_identity_input(e.message()); }

nlohmann::json landmarker_identity_evidence(const IdentityStageOutcome& outcome,
                                            const ModelProfileDescriptor& identity_profile) {
  // The status depends on the embeddings alone: three faces with two skipped give "ready" and a
  // count of 1. The numeric limits below are literals, separate from the constant
  // run_identity_stage compares against, so changing one does not change the other.
  return nlohmann::json{
      {"status", outcome.embeddings.empty() ? "all_faces_deferred_for_blur" : "ready"},
      {"provider", manifest_provider(identity_profile)},
      {"profileId", identity_profile.model_profile_id.to_string()},
      {"dimensions", kIdentityDimensions},
      {"count", outcome.embeddings.size()},
      {"skippedFaceIndexes", face_indexes_to_json(outcome.skipped_face_indexes)},
      {"laplacianVariances", float_list_to_json(outcome.laplacian_variances)},
      {"minimumLaplacianVariance", 40},
      {"admission", face_admissions_to_json(outcome.poses)},
      {"maximumRollDegrees", 35},
      {"maximumYawAsymmetry", 0.45},
      {"maximumLowPresenceFraction", 0.15},
      {"decodePasses", 1},
      {"sharedRgbConsumers", nlohmann::json::array({"mediapipe-face", "sface"})},
  };
}

std::optional<FeatureOutput<std::vector<FaceIdentityEmbedding>>> identity_part(
    const ModelProfileDescriptor& identity_profile, std::vector<FaceIdentityEmbedding> embeddings) {
  // An empty list becomes an absent part instead of an empty one. A reader who needs the reason
  // finds it under "identity" in the face evidence.
  if (embeddings.empty()) return std::nullopt;
  return FeatureOutput<std::vector<FaceIdentityEmbedding>>{identity_profile, std::move(embeddings),
                                                           nlohmann::json{{"status", "ready"}}};
}

}  // namespace

const char* evidence_status_text(EvidenceStatus status) {
  switch (status) {
    case EvidenceStatus::not_evaluated: return "not_evaluated";
    case EvidenceStatus::incomplete: return "incomplete";
    case EvidenceStatus::comparable: return "comparable";
  }
  // Reached just when the value matches no enumerator, for instance after a cast from an integer.
  // Leaving out a default case lets compilers warn when a new enumerator is not handled.
  return "not_evaluated";
}

// The landmarker slot starts without a session, so constructing a provider does not load the
// MediaPipe library.
FaceCurationProvider::FaceCurationProvider(std::filesystem::path landmarker_library_path,
                                           std::filesystem::path landmarker_task_path, ModelProfileDescriptor profile,
                                           std::optional<ModelProfileDescriptor> identity_profile,
                                           std::shared_ptr<FaceIdentityEngine> identity_engine,
                                           std::shared_ptr<ScrfdDetector> detector)
    : landmarker_library_path_(std::move(landmarker_library_path)),
      landmarker_task_path_(std::move(landmarker_task_path)),
      profile_(std::move(profile)),
      identity_profile_(std::move(identity_profile)),
      identity_engine_(std::move(identity_engine)),
      landmarker_slot_(std::make_shared<MediaPipeFaceSlot>()),
      detector_(std::move(detector)) {}

std::expected<std::shared_ptr<FaceCurationProvider>, MlError> FaceCurationProvider::open(
    std::filesystem::path landmarker_library_path, std::filesystem::path landmarker_task_path,
    ModelProfileDescriptor profile, std::shared_ptr<ScrfdDetector> detector,
    std::shared_ptr<FaceIdentityEngine> identity_engine) {
  // A null engine is accepted and means no identity work. An engine tied to another face profile
  // is refused, because its embeddings would be recorded against faces found under a different
  // profile.
  if (profile.capability != "face_curation" ||
      (identity_engine && identity_engine->face_profile_id() != profile.model_profile_id)) {
    return std::unexpected(face_profile_mismatch());
  }
  // The profile has to be taken from the engine before the engine is moved into the constructor
  // below. It is set exactly when there is an engine, which is why later code tests
  // identity_profile_ and then dereferences identity_engine_.
  std::optional<ModelProfileDescriptor> identity_profile;
  if (identity_engine) identity_profile = identity_engine->identity_profile();
  return std::make_shared<FaceCurationProvider>(std::move(landmarker_library_path), std::move(landmarker_task_path),
                                                std::move(profile), std::move(identity_profile),
                                                std::move(identity_engine), std::move(detector));
}

std::string FaceCurationProvider::name() const {
  return detector_ ? "insightface-scrfd-arcface" : "mediapipe-face-landmarker";
}

std::vector<ModelProfileDescriptor> FaceCurationProvider::model_profiles() const {
  // The face profile comes first and the identity profile, if there is one, second.
  std::vector<ModelProfileDescriptor> out{profile_};
  if (identity_profile_) out.push_back(*identity_profile_);
  return out;
}

std::expected<CurationSignalBundle, MlError> FaceCurationProvider::analyze(const CurationAnalysisRequest& request) {
  auto decoded = decode_image_file(request.preview_path);
  if (!decoded) return std::unexpected(face_provider_failure("cannot decode the curation preview: " + decoded.error()));
  // Detection, sharpness and embedding all read these same decoded pixels, so the file is decoded
  // once per analysis and the normalised coordinates refer to one image.
  auto image = std::make_shared<const RgbImage>(std::move(*decoded));
  // SCRFD needs the identity profile as well as the detector, since run_insightface_task embeds
  // each detection. Without either one the landmarker path runs, and it can work without identity.
  if (detector_ && identity_profile_) return analyze_with_scrfd(image, request);
  return analyze_with_landmarker(image, request);
}

std::expected<CurationSignalBundle, MlError> FaceCurationProvider::analyze_with_scrfd(
    std::shared_ptr<const RgbImage> image, const CurationAnalysisRequest& request) {
  return run_insightface_task(*detector_, *image, *identity_engine_, profile_, *identity_profile_,
                              request.source_blob_hash, request.space_id);
}

std::expected<CurationSignalBundle, MlError> FaceCurationProvider::analyze_with_landmarker(
    std::shared_ptr<const RgbImage> image, const CurationAnalysisRequest& request) {
  // The slot is passed along with the paths, so this task and detect_face_landmarks_in_file work
  // on the same slot.
  auto result = run_mediapipe_face_task(
      {landmarker_library_path_, landmarker_task_path_, landmarker_slot_, image, landmarker_options_, {}});
  if (!result) return std::unexpected(result.error());

  auto blinks = nlohmann::json::array();
  for (const auto& b : result->eye_blinks) blinks.push_back(eye_blink_scores_to_json(b));
  nlohmann::json evidence{{"provider", name()},           {"librarySha256", library_sha256_},
                          {"modelSha256", task_sha256_},  {"faceCount", result->face_count},
                          {"faces", std::move(blinks)},   {"comparisonRequired", true}};

  std::vector<FaceIdentityEmbedding> embeddings;
  // The order of these cases matters: the profile is tested before the engine is used, and the
  // landmarks optional before it is dereferenced. Missing identity support or missing meshes is
  // recorded as evidence and the face signals are still returned.
  if (!identity_profile_) {
    evidence["identity"] = {{"status", "unavailable"}, {"reason", "optional_runtime_absent"}};
  } else if (!result->landmarks) {
    evidence["identity"] = {{"status", "unavailable"}, {"reason", "landmark_count_not_478"}};
  } else if (result->landmarks->empty() && result->detector_only_faces.empty()) {
    // Both lists must be empty here, because a face known just from the detector can still be
    // embedded from its keypoints.
    evidence["identity"] = {{"status", "no_face"}};
  } else if (result->landmarks->size() > result->faces.size()) {
    return std::unexpected(face_output_contract());
  } else {
    auto outcome = run_identity_stage(*identity_engine_, *result, *image, request.source_blob_hash, request.space_id);
    if (!outcome) return std::unexpected(outcome.error());
    evidence["identity"] = landmarker_identity_evidence(*outcome, *identity_profile_);
    embeddings = std::move(outcome->embeddings);
  }

  CurationSignalBundle out;
  // Moving the faces has to wait until run_identity_stage has read them. The count and the eye
  // score used next are separate fields, so the move leaves them intact.
  out.face_instances = std::move(result->faces);
  out.face = FeatureOutput<AssetFaceSignals>{
      profile_,
      AssetFaceSignals{result->face_count, EvidenceStatus::incomplete, result->eyes_open_score, std::nullopt},
      std::move(evidence)};
  if (identity_profile_) out.face_identity = identity_part(*identity_profile_, std::move(embeddings));
  return out;
}

std::expected<std::optional<std::vector<FaceLandmarks>>, MlError> FaceCurationProvider::detect_face_landmarks_in_file(
    const std::filesystem::path& path) {
  // Decoding comes before the lock, so a slow or failing decode doesn't keep other users of the
  // session waiting.
  auto decoded = decode_image_file(path);
  if (!decoded) return std::unexpected(face_provider_failure("cannot decode face landmark preview: " + decoded.error()));
  auto held = landmarker_slot_->lock.lock();
  if (!held) return std::unexpected(face_provider_failure("MediaPipe face session lock is poisoned"));
  // A failed load returns with the slot still empty, so the next call tries again. After release
  // the same branch loads a fresh session.
  if (!landmarker_slot_->session) {
    auto loaded = load_face_landmarker(landmarker_library_path_, landmarker_task_path_, landmarker_options_);
    if (!loaded) return std::unexpected(loaded.error());
    landmarker_slot_->session.emplace(std::move(*loaded));
  }
  auto result = detect_face_landmarks(*landmarker_slot_->session, *decoded);
  if (!result) return std::unexpected(result.error());
  // A successful result can still hold an empty optional, so callers must check for the error and
  // then for the landmarks.
  return std::move(result->landmarks);
}

// The inner block ends the landmarker lock's scope before the identity engine is asked to release,
// so the two steps don't nest. If the lock can't be taken, the landmarker session stays in place
// and the identity session is still released.
void FaceCurationProvider::release() {
  {
    auto held = landmarker_slot_->lock.lock();
    if (held) landmarker_slot_->session.reset();
  }
  if (identity_profile_ && identity_engine_) identity_engine_->release_identity_session();
}

// Runs mesh faces first, then detector-only faces. A blurred face is skipped and listed by index,
// whereas a failed measurement or embedding ends the stage and discards the results gathered so
// far.
std::expected<IdentityStageOutcome, MlError> run_identity_stage(FaceIdentityEngine& engine,
                                                                  const MediaPipeFaceResult& result,
                                                                  const RgbImage& image,
                                                                  const std::string& source_blob_hash,
                                                                  const platform::Uuid& space_id) {
  IdentityStageOutcome outcome;
  // Mixing an lvalue and a temporary in the conditional makes a copy, and the reference keeps that
  // copy alive for the whole function.
  const auto& meshes = result.landmarks ? *result.landmarks : std::vector<FaceLandmarks>{};
  std::size_t next_mesh = 0;
  for (const auto& face : result.faces) {
    // Faces with another point count do not use up a mesh. If three faces have 478, 5 and 478
    // points, the first takes mesh 0 and the third takes mesh 1; advancing on each face would pair
    // the third wrongly.
    if (face.landmark_count != kFaceMeshPointCount) continue;
    if (next_mesh >= meshes.size()) break;
    const auto& mesh = meshes[next_mesh++];
    const auto pose = assess_face_pose(mesh);
    // The pose is stored before any gate, so skipped faces keep their evidence. Detector-only
    // faces add a variance but no pose: two mesh faces and one detector-only face give two poses
    // and three variances, so the lists can't be matched by position from the end.
    outcome.poses.push_back(pose);
    const auto variance = measure_face_sharpness(image, face);
    if (!variance) return std::unexpected(sharpness_error(variance.error()));
    outcome.laplacian_variances.push_back(*variance);
    // Either a low variance or a rejected pose is enough to skip the face, and the skip list
    // doesn't say which one it was.
    if (*variance < kMinimumLaplacianVariance || !pose.accepted) {
      outcome.skipped_face_indexes.push_back(face.face_index);
      continue;
    }
    // The instance id is the face index in decimal, which lets an embedding be traced back to its
    // face. The mesh and image are passed by address and must outlive the call.
    auto embedded = embed_face_from_mesh(engine, MeshFaceInput{std::to_string(face.face_index), source_blob_hash,
                                                               &mesh, &image, space_id, engine.face_profile_id(),
                                                               face});
    if (!embedded) return std::unexpected(embedded.error());
    outcome.embeddings.push_back(std::move(*embedded));
  }
  for (const auto& only : result.detector_only_faces) {
    // The box and index are repacked into the common face type so that the sharpness and embedding
    // functions can take them. These faces have no mesh, so no pose is assessed and sharpness is
    // the one gate.
    const FaceInstanceDetection face{only.bounds_left, only.bounds_top,  only.bounds_right,
                                     only.bounds_bottom, only.face_index, only.landmark_count};
    const auto variance = measure_face_sharpness(image, face);
    if (!variance) return std::unexpected(sharpness_error(variance.error()));
    if (*variance < kMinimumLaplacianVariance) {
      outcome.skipped_face_indexes.push_back(face.face_index);
      continue;
    }
    auto embedded = embed_face_from_points(engine, space_id, std::to_string(face.face_index), source_blob_hash, face,
                                           image, only.detection.keypoints);
    if (!embedded) return std::unexpected(embedded.error());
    outcome.embeddings.push_back(std::move(*embedded));
  }
  return outcome;
}

std::expected<CurationSignalBundle, MlError> run_insightface_task(
    ScrfdDetector& detector, const RgbImage& image, FaceIdentityEngine& engine,
    const ModelProfileDescriptor& face_profile, const ModelProfileDescriptor& identity_profile,
    const std::string& source_blob_hash, const platform::Uuid& space_id) {
  // Detections are neither gated on blur nor on pose in this path; a single failed embedding makes
  // the whole task fail.
  auto detections = detect_scrfd_faces(detector, image, kScrfdScoreThreshold, kScrfdNmsThreshold);
  if (!detections) return std::unexpected(detections.error());
  if (detections->size() > kFaceLimit) return std::unexpected(face_provider_failure("SCRFD returned too many faces"));

  CurationSignalBundle out;
  std::vector<FaceIdentityEmbedding> embeddings;
  for (std::size_t i = 0; i < detections->size(); ++i) {
    const auto& d = (*detections)[i];
    const FaceInstanceDetection face{d.bounds_left, d.bounds_top, d.bounds_right, d.bounds_bottom,
                                     static_cast<std::uint16_t>(i), 5};
    auto embedded = embed_face_from_points(engine, space_id, std::to_string(i), source_blob_hash, face, image,
                                           d.keypoints);
    if (!embedded) return std::unexpected(embedded.error());
    embeddings.push_back(std::move(*embedded));
    // The face is added after its embedding succeeds, so face_instances and embeddings have equal
    // length and position i means the same face in both.
    out.face_instances.push_back(face);
  }
  const auto count = static_cast<std::uint16_t>(out.face_instances.size());
  nlohmann::json evidence{
      {"provider", "insightface-scrfd-buffalo-l"},
      {"detectorModelSha256", buffalo_model_pins().detector_sha256},
      {"detectorInput", "640-top-left-letterbox-rgb-scrfd"},
      {"scoreThreshold", 0.5},
      {"nmsThreshold", 0.4},
      {"faceCount", count},
      {"comparisonRequired", true},
      {"identity",
       {{"status", embeddings.empty() ? "no_face" : "ready"},
        {"provider", "insightface-buffalo-l-onnx"},
        {"profileId", identity_profile.model_profile_id.to_string()},
        {"dimensions", kIdentityDimensions},
        {"count", embeddings.size()},
        {"landmarksPerFace", 5}}},
  };
  // The eye score stays empty because this path measures no blinks.
  out.face = FeatureOutput<AssetFaceSignals>{
      face_profile, AssetFaceSignals{count, EvidenceStatus::incomplete, std::nullopt, std::nullopt}, std::move(evidence)};
  out.face_identity = identity_part(identity_profile, std::move(embeddings));
  return out;
}

}  // namespace ambrisa::ml

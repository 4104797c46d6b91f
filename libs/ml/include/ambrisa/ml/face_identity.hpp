#pragma once

// Identity embeddings of single faces: the 512-value unit vector the people
// grouping compares by dot product, the model input built from an aligned
// crop, the normalisation of the model output and the record check applied
// wherever an embedding record is accepted.
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "ambrisa/ml/face_alignment.hpp"
#include "ambrisa/ml/face_error.hpp"
#include "ambrisa/ml/face_profiles.hpp"
#include "ambrisa/platform/uuid.hpp"

namespace ambrisa::ml {

inline constexpr std::size_t kIdentityDimensions = 512;
inline constexpr std::size_t kIdentityInputValues = std::size_t{3} * kAlignedFaceSide * kAlignedFaceSide;

struct FaceIdentityEmbedding {
  // Within one asset's analysis, the face index in decimal.
  std::string face_instance_id;
  std::string source_blob_hash;
  std::string aligned_input_sha256;
  std::vector<float> embedding;
  platform::Uuid space_id;
  platform::Uuid identity_profile_id;
};

// Input layouts: 0 = R, G, B planes of raw bytes (128-value model); 2 = B, G, R
// planes scaled to [-1, 1]; any other = R, G, B planes scaled to [-1, 1].
inline constexpr std::uint8_t kBuffaloInputLayout = 3;

// The [1, 3, 112, 112] planar input of one crop for a layout.
[[nodiscard]] std::vector<float> identity_input_tensor(const AlignedFaceCrop& crop, std::uint8_t layout);

// Divides the model output by its norm; a 128-value output (layout 0) is
// padded with 384 zeros.
[[nodiscard]] std::expected<std::vector<float>, MlError> normalize_identity_output(
    std::span<const float> output, std::uint8_t layout);

// Checks a record against the identity profile it must belong to: profile,
// 512 finite values, a 64-digit hexadecimal crop digest and unit norm within
// 1e-5 (computed in double precision).
[[nodiscard]] std::expected<void, MlError> check_identity_record(const FaceIdentityEmbedding& record,
                                                                          const platform::Uuid& identity_profile_id);

// One loaded identity model: its profile, files, tensor names and input
// layout, and a session created on first use behind a lock, so one engine
// embeds one face at a time.
class FaceIdentityEngine {
 public:
  FaceIdentityEngine(ValidatedFaceIdentityProfile profile, std::filesystem::path runtime_library_path,
                     std::filesystem::path model_path, std::string input_name, std::string output_name,
                     std::uint8_t input_layout);
  ~FaceIdentityEngine();
  FaceIdentityEngine(const FaceIdentityEngine&) = delete;
  FaceIdentityEngine& operator=(const FaceIdentityEngine&) = delete;

  [[nodiscard]] const ModelProfileDescriptor& identity_profile() const { return profile_.profile; }
  [[nodiscard]] const platform::Uuid& identity_profile_id() const { return profile_.profile.model_profile_id; }
  // The face-detection profile whose faces this engine accepts.
  [[nodiscard]] const platform::Uuid& face_profile_id() const { return profile_.face_profile_id; }
  [[nodiscard]] const std::filesystem::path& runtime_library_path() const { return runtime_library_path_; }
  [[nodiscard]] const std::filesystem::path& model_path() const { return model_path_; }
  [[nodiscard]] const std::string& input_name() const { return input_name_; }
  [[nodiscard]] const std::string& output_name() const { return output_name_; }
  [[nodiscard]] std::uint8_t input_layout() const { return input_layout_; }

  // Closes the session; the next embedding creates a new one.
  void release_identity_session();

  struct Slot;
  [[nodiscard]] Slot& slot() { return *slot_; }

 private:
  ValidatedFaceIdentityProfile profile_;
  std::filesystem::path runtime_library_path_;
  std::filesystem::path model_path_;
  std::string input_name_;
  std::string output_name_;
  std::uint8_t input_layout_;
  std::unique_ptr<Slot> slot_;
};

// The Buffalo-L engine: the profile must name the Buffalo-L provider and pin
// the model's size and digest, which the model file must match.
[[nodiscard]] std::expected<std::shared_ptr<FaceIdentityEngine>, MlError> open_buffalo_identity_runtime(
    const std::filesystem::path& runtime_library_path, const std::filesystem::path& model_path,
    const ValidatedFaceIdentityProfile& profile);

// Embeds a keypoint-detector face from its five keypoints (slot order).
[[nodiscard]] std::expected<FaceIdentityEmbedding, MlError> embed_face_from_points(
    FaceIdentityEngine& engine, const platform::Uuid& space_id, const std::string& face_instance_id,
    const std::string& source_blob_hash, const FaceInstanceDetection& face, const RgbImage& image,
    const std::array<float, 10>& keypoints);

struct MeshFaceInput {
  std::string face_instance_id;
  std::string source_blob_hash;
  const FaceLandmarks* mesh = nullptr;
  const RgbImage* image = nullptr;
  platform::Uuid space_id;
  platform::Uuid face_profile_id;
  FaceInstanceDetection face;
};

// Embeds a landmarker face from its 478-point mesh.
[[nodiscard]] std::expected<FaceIdentityEmbedding, MlError> embed_face_from_mesh(FaceIdentityEngine& engine,
                                                                                   const MeshFaceInput& input);

// The record check against the engine's identity profile.
[[nodiscard]] std::expected<void, MlError> validate_identity_record(const FaceIdentityEmbedding& record,
                                                                     const FaceIdentityEngine& engine);

}  // namespace ambrisa::ml

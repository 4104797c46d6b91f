/*
 * Produces identity embeddings from a face given as five keypoints or as a full mesh. Each entry
 * point checks its input, makes sure the runtime is loaded and aligns a crop; both then share
 * embed_crop, which runs the model and checks the finished record. The engine they use comes from
 * open_buffalo_identity_runtime, which checks the manifest and the model file before constructing
 * it.
 */
#include <algorithm>
#include <cctype>
#include <cmath>

#include "ambrisa/ml/face_identity.hpp"
#include "face_sessions.hpp"

namespace ambrisa::ml {
namespace {

// An empty string also counts as blank, since all_of is true for an empty range. Taking unsigned
// char matters because isspace is undefined for negative values.
bool blank(const std::string& s) {
  return std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isspace(c) != 0; });
}

// Both ends are allowed: 0 and 1 pass, while 1.01 and NaN fail.
bool unit_fraction(float v) { return std::isfinite(v) && v >= 0.0F && v <= 1.0F; }

MlError face_box_error() {
  return face_identity_input(InvalidFaceGeometry{}.message());
}

// Digest, tensor, model run, normalisation and the record check.
std::expected<FaceIdentityEmbedding, MlError> embed_crop(FaceIdentityEngine& engine, const AlignedFaceCrop& crop,
                                                           const std::string& face_instance_id,
                                                           const std::string& source_blob_hash,
                                                           const platform::Uuid& space_id) {
  FaceIdentityEmbedding record;
  // The digest covers the crop itself, not the tensor, so it doesn't depend on the engine's input
  // layout.
  record.aligned_input_sha256 = aligned_crop_sha256(crop);
  // The layout used to build the tensor must also be the one used to normalise the output, as it
  // decides both the pixel scaling and the expected output length.
  auto output = face::run_identity_session(engine, identity_input_tensor(crop, engine.input_layout()));
  if (!output) return std::unexpected(output.error());
  auto normalised = normalize_identity_output(*output, engine.input_layout());
  if (!normalised) return std::unexpected(normalised.error());
  record.face_instance_id = face_instance_id;
  record.source_blob_hash = source_blob_hash;
  record.embedding = std::move(*normalised);
  record.space_id = space_id;
  record.identity_profile_id = engine.identity_profile_id();
  // This has to come last, because it reads the profile id, embedding and digest set above.
  if (auto checked = validate_identity_record(record, engine); !checked) return std::unexpected(checked.error());
  return record;
}

}  // namespace

std::expected<std::shared_ptr<FaceIdentityEngine>, MlError> open_buffalo_identity_runtime(
    const std::filesystem::path& runtime_library_path, const std::filesystem::path& model_path,
    const ValidatedFaceIdentityProfile& profile) {
  const auto& m = profile.profile.manifest;
  const auto provider = m.find("provider");
  // The tests run left to right, so the iterator is known to be valid and to hold a string before
  // it is compared.
  if (provider == m.end() || !provider->is_string() || *provider != "insightface-buffalo-l-onnx") {
    return std::unexpected(face_identity_profile("Buffalo provider requires the Buffalo-L profile"));
  }
  const auto digest = m.find("modelSha256");
  if (digest == m.end() || !digest->is_string()) {
    return std::unexpected(face_identity_profile("Buffalo model SHA-256 is missing"));
  }
  const auto size = m.find("modelSizeBytes");
  // The JSON library keeps signed and unsigned integers apart, and a size built from a signed C++
  // integer is stored as signed. Both forms are accepted, but a negative one is refused before it
  // could wrap to a huge unsigned value below.
  const bool size_ok = size != m.end() && (size->is_number_unsigned() ||
                                           (size->is_number_integer() && size->get<std::int64_t>() >= 0));
  if (!size_ok) return std::unexpected(face_identity_profile("Buffalo model size is missing"));
  // The file is checked against the manifest's size and digest before an engine is created for it.
  auto verified = verify_face_model_file(model_path, size->get<std::uint64_t>(), digest->get<std::string>());
  if (!verified) return std::unexpected(verified.error());
  return std::make_shared<FaceIdentityEngine>(profile, runtime_library_path, model_path, "input.1", "683",
                                              kBuffaloInputLayout);
}

std::expected<FaceIdentityEmbedding, MlError> embed_face_from_points(
    FaceIdentityEngine& engine, const platform::Uuid& space_id, const std::string& face_instance_id,
    const std::string& source_blob_hash, const FaceInstanceDetection& face, const RgbImage& image,
    const std::array<float, 10>& keypoints) {
  if (!validate_face_box(face)) return std::unexpected(face_box_error());
  // The ten values are five points as fractions of the image, so pixel coordinates such as 320 are
  // rejected.
  if (blank(face_instance_id) || !std::all_of(keypoints.begin(), keypoints.end(), unit_fraction)) {
    return std::unexpected(face_identity_input("YuNet face identity input is invalid"));
  }
  // Loading the runtime comes after the cheap checks, so invalid input fails without touching the
  // library.
  if (auto loaded = face::ensure_runtime(engine.runtime_library_path()); !loaded) {
    return std::unexpected(loaded.error());
  }
  auto crop = align_face_from_keypoints(image, keypoints);
  if (!crop) return std::unexpected(face_identity_input(crop.error()));
  return embed_crop(engine, *crop, face_instance_id, source_blob_hash, space_id);
}

std::expected<FaceIdentityEmbedding, MlError> embed_face_from_mesh(FaceIdentityEngine& engine,
                                                                     const MeshFaceInput& input) {
  if (!validate_face_box(input.face)) return std::unexpected(face_box_error());
  // The caller states which face profile produced the mesh, and a mesh from another profile is
  // refused before it reaches the model.
  if (input.face_profile_id != engine.face_profile_id()) return std::unexpected(face_profile_mismatch());
  // The null test also protects the dereference of mesh in the alignment call below.
  if (input.face.landmark_count != kFaceMeshPointCount || input.mesh == nullptr) {
    return std::unexpected(face_identity_input("face instance is not a 478-landmark result"));
  }
  if (blank(input.face_instance_id)) return std::unexpected(face_identity_input("face instance id is required"));
  // The pointer is tested before the dimensions are read through it.
  if (input.image == nullptr || input.image->width == 0 || input.image->height == 0) {
    return std::unexpected(face_identity_input("face image has an empty dimension"));
  }
  if (auto loaded = face::ensure_runtime(engine.runtime_library_path()); !loaded) {
    return std::unexpected(loaded.error());
  }
  auto crop = align_face_from_mesh(*input.image, *input.mesh);
  if (!crop) return std::unexpected(face_identity_input(crop.error()));
  return embed_crop(engine, *crop, input.face_instance_id, input.source_blob_hash, input.space_id);
}

std::expected<void, MlError> validate_identity_record(const FaceIdentityEmbedding& record,
                                                        const FaceIdentityEngine& engine) {
  // The record is compared with this engine's own profile id, so a record made under another
  // identity profile fails even if its vector is valid.
  return check_identity_record(record, engine.identity_profile_id());
}

}  // namespace ambrisa::ml

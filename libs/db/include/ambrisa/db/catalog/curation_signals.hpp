#pragma once

// The statements that store an asset's curation signals: copy fingerprint,
// visual embedding, quality scores, face signals with their face instances,
// and face identity embeddings. The checks of the values and the face
// numbering belong to the caller; these functions only read and write rows on
// the connection they are given (inside the caller's transaction where it has
// one).
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ambrisa/db/connection.hpp"
#include "ambrisa/db/error.hpp"
#include "ambrisa/db/value.hpp"

namespace ambrisa::db::catalog {

// One face instance's box on the unit square and its landmark count.
struct FaceInstanceBox {
  std::uint16_t face_index = 0;
  float left = 0;
  float top = 0;
  float right = 0;
  float bottom = 0;
  std::uint16_t landmark_count = 0;
};

// The face instances stored for the asset's original under the face profile,
// by face index.
std::expected<std::vector<FaceInstanceBox>, DbError> fetch_face_instance_boxes(Connection& conn, const Uuid& asset_id,
                                                                               const Uuid& space_id,
                                                                               const Uuid& face_profile_id,
                                                                               const std::string& source_blob_hash);

std::expected<void, DbError> upsert_copy_fingerprint(Connection& conn, const Uuid& asset_id, const Uuid& space_id,
                                                     const Uuid& model_profile_id, const std::string& source_blob_hash,
                                                     std::span<const std::uint8_t> fingerprint, std::int16_t quality);

std::expected<void, DbError> upsert_visual_embedding(Connection& conn, const Uuid& asset_id, const Uuid& space_id,
                                                     const Uuid& model_profile_id, const std::string& source_blob_hash,
                                                     std::span<const float> embedding);

struct QualitySignalWrite {
  double overall_score = 0;
  double sharpness_score = 0;
  double exposure_score = 0;
  Json evidence;
};

std::expected<void, DbError> upsert_quality_signals(Connection& conn, const Uuid& asset_id, const Uuid& space_id,
                                                    const Uuid& model_profile_id, const std::string& source_blob_hash,
                                                    const QualitySignalWrite& quality);

// Whether the asset of the space still has this original.
std::expected<bool, DbError> asset_has_original(Connection& conn, const Uuid& asset_id, const Uuid& space_id,
                                                const std::string& source_blob_hash);

// Whether replacing the asset's face instances of the profile by `incoming`
// would drop or move a face that a user assigned to a person (manual or
// imported membership) or chose as a person's featured face.
std::expected<bool, DbError> face_replacement_touches_protected_face(Connection& conn, const Uuid& asset_id,
                                                                     const Uuid& space_id, const Uuid& face_profile_id,
                                                                     const std::vector<FaceInstanceBox>& incoming);

struct FaceSignalWrite {
  std::int32_t detected_face_count = 0;
  std::string evidence_status;  // "not_evaluated", "incomplete" or "comparable"
  std::optional<double> eyes_open_score;
  std::optional<double> expression_score;
  Json evidence;
};

// Replaces the asset's face signals of the profile and its face instances by
// `faces`: model memberships and instances of other face numbers go, the
// signals row is upserted, and each face is inserted or updated (a stored face
// of another space or original keeps its values).
std::expected<void, DbError> replace_face_signals(Connection& conn, const Uuid& asset_id, const Uuid& space_id,
                                                  const Uuid& face_profile_id, const std::string& source_blob_hash,
                                                  const FaceSignalWrite& signals,
                                                  const std::vector<FaceInstanceBox>& faces);

struct ModelProfileManifest {
  std::string capability;
  std::string manifest;  // JSON text
};

std::expected<std::optional<ModelProfileManifest>, DbError> fetch_model_profile_manifest(Connection& conn,
                                                                                       const Uuid& model_profile_id,
                                                                                       const Uuid& space_id);

struct FaceIdentityEmbeddingWrite {
  std::int16_t face_index = 0;
  std::string aligned_input_sha256;
  std::span<const float> embedding;
  std::string vector_payload_sha256;
  std::string origin_device_id;
};

// Inserts the identity embedding of a stored face instance of this original;
// false when the face instance does not exist or an embedding of the same
// face and identity profile is already stored (it stays).
std::expected<bool, DbError> insert_face_identity_embedding(Connection& conn, const Uuid& asset_id,
                                                            const Uuid& space_id, const Uuid& face_profile_id,
                                                            const Uuid& identity_profile_id,
                                                            const std::string& source_blob_hash,
                                                            const FaceIdentityEmbeddingWrite& row);

// Whether the stored identity embedding of the face equals `row` (original,
// aligned input, payload digest and dimensions); none when none is stored.
std::expected<std::optional<bool>, DbError> stored_face_identity_embedding_equals(
    Connection& conn, const Uuid& asset_id, const Uuid& face_profile_id, const Uuid& identity_profile_id,
    const std::string& source_blob_hash, const FaceIdentityEmbeddingWrite& row);

}  // namespace ambrisa::db::catalog

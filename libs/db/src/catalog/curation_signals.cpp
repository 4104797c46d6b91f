/*
 * Reads and writes the per-asset analysis results kept in PostgreSQL: copy fingerprints, visual
 * embeddings, quality scores, detected faces and face identity embeddings. Rows are tied to an
 * asset and a model profile and carry the hash of the source blob they were computed from, so
 * results of another original can be told apart. The functions work on the caller's Connection and
 * open no transaction, so a caller that needs several of them to succeed together must hold one.
 * Face instances have to be stored before insert_face_identity_embedding can add an embedding for
 * them, since it copies from their rows.
 */
#include "ambrisa/db/catalog/curation_signals.hpp"

#include "ambrisa/db/catalog/pet_analysis.hpp"

namespace ambrisa::db::catalog {
namespace {

// Joins the values into a PostgreSQL array literal: "3" and "5" give {3,5}, and no values give {}.
// Nothing is quoted or escaped, which suits the formatted numbers face_arrays passes but not free
// text with commas, braces or quotes.
std::string text_array(const std::vector<std::string>& values) {
  std::string out = "{";
  for (std::size_t i = 0; i < values.size(); ++i) out += (i ? "," : "") + values[i];
  return out + "}";
}

// Formats one float by building a one-element array literal and cutting off its first and last
// character, the braces. Sharing real_array_text keeps single floats in the same format as
// embeddings.
std::string float_text(float v) {
  const float one[] = {v};
  std::string t = real_array_text(one);
  return t.substr(1, t.size() - 2);
}

// The faces as the six array literals the face statements unnest: face
// numbers, the four box edges and the landmark counts.
struct FaceArrays {
  std::string indexes, lefts, tops, rights, bottoms, landmarks;
};

// Turns the list of faces into parallel columns. Position i in all six arrays belongs to the same
// face, because unnest puts the rows back together by position; each face must therefore add one
// entry to every array.
FaceArrays face_arrays(const std::vector<FaceInstanceBox>& faces) {
  std::vector<std::string> indexes, lefts, tops, rights, bottoms, landmarks;
  for (const auto& f : faces) {
    indexes.push_back(std::to_string(f.face_index));
    lefts.push_back(float_text(f.left));
    tops.push_back(float_text(f.top));
    rights.push_back(float_text(f.right));
    bottoms.push_back(float_text(f.bottom));
    landmarks.push_back(std::to_string(f.landmark_count));
  }
  return {text_array(indexes), text_array(lefts),   text_array(tops),
          text_array(rights),  text_array(bottoms), text_array(landmarks)};
}

// Reads a boolean from a single-row query and passes a failed query through unchanged, so callers
// can hand over the result of query_one directly.
std::expected<bool, DbError> flag(const std::expected<Row, DbError>& row, const char* column) {
  if (!row) return std::unexpected(row.error());
  return row->get<bool>(column);
}

}  // namespace

// Returns the faces stored for this asset, profile and exact source hash, ordered by face_index.
// An empty list is a normal result and does not tell whether no faces were found, no analysis was
// stored or the stored faces belong to another original.
std::expected<std::vector<FaceInstanceBox>, DbError> fetch_face_instance_boxes(Connection& conn, const Uuid& asset_id,
                                                                               const Uuid& space_id,
                                                                               const Uuid& face_profile_id,
                                                                               const std::string& source_blob_hash) {
  auto rows = conn.query(
      "SELECT face_index, bounds_left, bounds_top, bounds_right, bounds_bottom, landmark_count FROM asset_face_instances "
      "WHERE asset_id = $1 AND space_id = $2 AND model_profile_id = $3 AND source_blob_hash = $4 ORDER BY face_index",
      {asset_id, space_id, face_profile_id, source_blob_hash});
  if (!rows) return std::unexpected(rows.error());
  std::vector<FaceInstanceBox> stored;
  for (const auto& row : *rows) {
    RowReader r(row);
    FaceInstanceBox f;
    // PostgreSQL has no unsigned integer types, so the number is read as the signed type of the
    // column and then converted.
    f.face_index = static_cast<std::uint16_t>(r.get<std::int16_t>("face_index"));
    f.left = r.get<float>("bounds_left");
    f.top = r.get<float>("bounds_top");
    f.right = r.get<float>("bounds_right");
    f.bottom = r.get<float>("bounds_bottom");
    f.landmark_count = static_cast<std::uint16_t>(r.get<std::int32_t>("landmark_count"));
    // The reader is checked once after all columns have been read; the box is kept only if every
    // read succeeded.
    if (!r.ok()) return std::unexpected(r.error());
    stored.push_back(f);
  }
  return stored;
}

// Keeps one fingerprint per asset and model profile. Writing again replaces the hash, the
// fingerprint and the quality together, so the stored hash describes the fingerprint next to it,
// and computed_at moves to the time of the new write.
std::expected<void, DbError> upsert_copy_fingerprint(Connection& conn, const Uuid& asset_id, const Uuid& space_id,
                                                     const Uuid& model_profile_id, const std::string& source_blob_hash,
                                                     std::span<const std::uint8_t> fingerprint, std::int16_t quality) {
  auto done = conn.execute(
      "INSERT INTO asset_copy_fingerprints (asset_id, space_id, model_profile_id, source_blob_hash, fingerprint, "
      "quality) VALUES ($1, $2, $3, $4, $5, $6) ON CONFLICT (asset_id, model_profile_id) DO UPDATE SET "
      "source_blob_hash = EXCLUDED.source_blob_hash, fingerprint = EXCLUDED.fingerprint, "
      "quality = EXCLUDED.quality, computed_at = now()",
      {asset_id, space_id, model_profile_id, source_blob_hash, Bytes(fingerprint.begin(), fingerprint.end()), quality});
  if (!done) return std::unexpected(done.error());
  return {};
}

// Keeps one embedding per asset and model profile, replaced together with its source hash. The
// floats travel as an array literal, which the statement casts first to real[] and then to the
// pgvector type.
std::expected<void, DbError> upsert_visual_embedding(Connection& conn, const Uuid& asset_id, const Uuid& space_id,
                                                     const Uuid& model_profile_id, const std::string& source_blob_hash,
                                                     std::span<const float> embedding) {
  auto done = conn.execute(
      "INSERT INTO asset_visual_embeddings (asset_id, space_id, model_profile_id, source_blob_hash, embedding) "
      "VALUES ($1, $2, $3, $4, ($5::real[])::vector) ON CONFLICT (asset_id, model_profile_id) DO UPDATE SET "
      "source_blob_hash = EXCLUDED.source_blob_hash, embedding = EXCLUDED.embedding, computed_at = now()",
      {asset_id, space_id, model_profile_id, source_blob_hash, real_array_text(embedding)});
  if (!done) return std::unexpected(done.error());
  return {};
}

// Keeps one set of quality scores per asset and model profile. A new write overwrites every score
// and the evidence, so values of an earlier run are not mixed with those of a later one.
std::expected<void, DbError> upsert_quality_signals(Connection& conn, const Uuid& asset_id, const Uuid& space_id,
                                                    const Uuid& model_profile_id, const std::string& source_blob_hash,
                                                    const QualitySignalWrite& quality) {
  auto done = conn.execute(
      "INSERT INTO asset_quality_signals (asset_id, space_id, model_profile_id, source_blob_hash, overall_score, "
      "sharpness_score, exposure_score, evidence) VALUES ($1, $2, $3, $4, $5, $6, $7, $8) "
      "ON CONFLICT (asset_id, model_profile_id) DO UPDATE SET source_blob_hash = EXCLUDED.source_blob_hash, "
      "overall_score = EXCLUDED.overall_score, sharpness_score = EXCLUDED.sharpness_score, "
      "exposure_score = EXCLUDED.exposure_score, evidence = EXCLUDED.evidence, computed_at = now()",
      {asset_id, space_id, model_profile_id, source_blob_hash, quality.overall_score, quality.sharpness_score,
       quality.exposure_score, quality.evidence});
  if (!done) return std::unexpected(done.error());
  return {};
}

// Tells whether the asset still has the given blob as its original. A missing asset, an asset of
// another space and a changed original all give false without an error, so a caller can use it to
// drop results computed from an outdated original.
std::expected<bool, DbError> asset_has_original(Connection& conn, const Uuid& asset_id, const Uuid& space_id,
                                                const std::string& source_blob_hash) {
  return flag(conn.query_one("SELECT EXISTS (SELECT 1 FROM assets WHERE asset_id = $1 AND space_id = $2 AND "
                             "original_blob_hash = $3) AS ok",
                             {asset_id, space_id, source_blob_hash}),
              "ok");
}

// Tells whether storing the incoming faces would remove or alter a face that people data depends
// on. A stored face counts as protected when a 'manual' or 'import' membership points at it or
// when it is a person's featured face. It is a hit unless an incoming face has the same index, the
// same four edges and the same landmark count. With no incoming faces, any protected face is a
// hit. Nothing is written, so it has to be asked before replace_face_signals, which does not make
// this check itself.
std::expected<bool, DbError> face_replacement_touches_protected_face(Connection& conn, const Uuid& asset_id,
                                                                     const Uuid& space_id, const Uuid& face_profile_id,
                                                                     const std::vector<FaceInstanceBox>& incoming) {
  const FaceArrays a = face_arrays(incoming);
  // The edges are compared for exact equality, with no tolerance, so even a tiny shift of a
  // protected box counts as a change.
  return flag(
      conn.query_one(
          "SELECT EXISTS (SELECT 1 FROM asset_face_instances stored WHERE stored.asset_id = $1 AND stored.space_id = $2 "
          "AND stored.model_profile_id = $3 AND (EXISTS (SELECT 1 FROM person_memberships m WHERE m.asset_id = $1 "
          "AND m.space_id = $2 AND m.face_profile_id = $3 AND m.face_index = stored.face_index "
          "AND m.source IN ('manual', 'import')) OR EXISTS (SELECT 1 FROM people p WHERE p.space_id = $2 "
          "AND p.featured_asset_id = $1 AND p.featured_face_profile_id = $3 AND p.featured_face_index = "
          "stored.face_index)) AND NOT EXISTS (SELECT 1 FROM unnest($4::smallint[], $5::real[], $6::real[], "
          "$7::real[], $8::real[], $9::integer[]) incoming(face_index, l, t, r, b, landmarks) WHERE "
          "incoming.face_index = stored.face_index AND incoming.l = stored.bounds_left AND incoming.t = "
          "stored.bounds_top AND incoming.r = stored.bounds_right AND incoming.b = stored.bounds_bottom AND "
          "incoming.landmarks = stored.landmark_count)) AS hit",
          {asset_id, space_id, face_profile_id, a.indexes, a.lefts, a.tops, a.rights, a.bottoms, a.landmarks}),
      "hit");
}

// Makes the stored faces of an asset and profile match the given list and updates the summary row.
// With stored faces 0, 1 and 2 and incoming faces 0 and 1, face 2 is deleted and the other two are
// updated. The statements run one after another and a failure stops the rest, leaving the earlier
// ones in place unless the caller's transaction is rolled back.
std::expected<void, DbError> replace_face_signals(Connection& conn, const Uuid& asset_id, const Uuid& space_id,
                                                  const Uuid& face_profile_id, const std::string& source_blob_hash,
                                                  const FaceSignalWrite& signals,
                                                  const std::vector<FaceInstanceBox>& faces) {
  const FaceArrays a = face_arrays(faces);
  // The order matters: model memberships of dropped faces go first, so none is left pointing at an
  // instance already deleted. Memberships from other sources are not touched here. An empty index
  // array matches nothing, so NOT (face_index = ANY('{}')) holds for every row and an empty face
  // list clears all model memberships and instances of this asset and profile.
  const std::vector<std::pair<std::string_view, Params>> writes = {
      {"DELETE FROM person_memberships WHERE asset_id = $1 AND space_id = $2 AND face_profile_id = $3 "
       "AND source = 'model' AND NOT (face_index = ANY($4::smallint[]))",
       {asset_id, space_id, face_profile_id, a.indexes}},
      {"INSERT INTO asset_face_signals (asset_id, space_id, model_profile_id, source_blob_hash, detected_face_count, "
       "evidence_status, eyes_open_score, expression_score, evidence) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9) "
       "ON CONFLICT (asset_id, model_profile_id) DO UPDATE SET space_id = EXCLUDED.space_id, "
       "source_blob_hash = EXCLUDED.source_blob_hash, detected_face_count = EXCLUDED.detected_face_count, "
       "evidence_status = EXCLUDED.evidence_status, eyes_open_score = EXCLUDED.eyes_open_score, "
       "expression_score = EXCLUDED.expression_score, evidence = EXCLUDED.evidence, computed_at = now()",
       {asset_id, space_id, face_profile_id, source_blob_hash, signals.detected_face_count, signals.evidence_status,
        signals.eyes_open_score, signals.expression_score, signals.evidence}},
      {"DELETE FROM asset_face_instances WHERE asset_id = $1 AND space_id = $2 AND model_profile_id = $3 "
       "AND NOT (face_index = ANY($4::smallint[]))",
       {asset_id, space_id, face_profile_id, a.indexes}},
  };
  for (const auto& [sql, params] : writes) {
    if (auto done = conn.execute(sql, params); !done) return std::unexpected(done.error());
  }
  // The deletes above have already removed the old instances, and the summary row has been
  // written, so there is nothing left to insert.
  if (faces.empty()) return {};
  // A stored face of another original keeps its values.
  auto inserted = conn.execute(
      "INSERT INTO asset_face_instances (asset_id, space_id, model_profile_id, source_blob_hash, face_index, "
      "bounds_left, bounds_top, bounds_right, bounds_bottom, landmark_count) SELECT $1, $2, $3, $4, incoming.* FROM "
      "unnest($5::smallint[], $6::real[], $7::real[], $8::real[], $9::real[], $10::integer[]) incoming "
      "ON CONFLICT (asset_id, model_profile_id, face_index) DO UPDATE SET bounds_left = EXCLUDED.bounds_left, "
      "bounds_top = EXCLUDED.bounds_top, bounds_right = EXCLUDED.bounds_right, bounds_bottom = EXCLUDED.bounds_bottom, "
      "landmark_count = EXCLUDED.landmark_count WHERE asset_face_instances.space_id = EXCLUDED.space_id "
      "AND asset_face_instances.source_blob_hash = EXCLUDED.source_blob_hash",
      {asset_id, space_id, face_profile_id, source_blob_hash, a.indexes, a.lefts, a.tops, a.rights, a.bottoms,
       a.landmarks});
  if (!inserted) return std::unexpected(inserted.error());
  return {};
}

// Returns the capability and the manifest as JSON text, not parsed. An empty optional means that
// the space has no such profile, which is kept apart from a failed query or an unreadable column.
std::expected<std::optional<ModelProfileManifest>, DbError> fetch_model_profile_manifest(Connection& conn,
                                                                                       const Uuid& model_profile_id,
                                                                                       const Uuid& space_id) {
  auto profile = conn.query_optional(
      "SELECT capability, manifest FROM model_profiles WHERE model_profile_id = $1 AND space_id = $2",
      {model_profile_id, space_id});
  if (!profile) return std::unexpected(profile.error());
  if (!*profile) return std::nullopt;
  auto capability = (**profile).get<std::string>("capability");
  auto manifest = (**profile).get<Json>("manifest");
  if (!capability) return std::unexpected(capability.error());
  if (!manifest) return std::unexpected(manifest.error());
  return ModelProfileManifest{std::move(*capability), std::move(manifest->text)};
}

// Adds an embedding for a face that is already stored and returns whether a row was added. The
// INSERT selects from asset_face_instances, so it adds nothing when the face is missing or comes
// from another source hash. An existing embedding for the same face and identity profile is left
// as it is and also gives false; stored_face_identity_embedding_equals can tell these cases apart.
std::expected<bool, DbError> insert_face_identity_embedding(Connection& conn, const Uuid& asset_id,
                                                            const Uuid& space_id, const Uuid& face_profile_id,
                                                            const Uuid& identity_profile_id,
                                                            const std::string& source_blob_hash,
                                                            const FaceIdentityEmbeddingWrite& row) {
  // The seed role follows from the area of the stored box: 0.25 by 0.2 gives 0.05 and becomes
  // 'core', while 0.1 by 0.2 gives 0.02 and becomes 'support'. An area of exactly 0.04 still
  // counts as 'core'.
  auto inserted = conn.query_optional(
      "INSERT INTO face_identity_embeddings (asset_id, space_id, face_profile_id, face_index, identity_profile_id, "
      "source_blob_hash, aligned_input_sha256, embedding, vector_payload_sha256, origin_device_id, seed_role, "
      "is_visible) SELECT asset_id, space_id, model_profile_id, face_index, $5, source_blob_hash, $6, "
      "($7::real[])::vector, $8, $9, CASE WHEN (bounds_right - bounds_left) * (bounds_bottom - bounds_top) >= 0.04 "
      "THEN 'core' ELSE 'support' END, true FROM asset_face_instances WHERE asset_id = $1 AND space_id = $2 "
      "AND model_profile_id = $3 AND face_index = $4 AND source_blob_hash = $10 "
      "ON CONFLICT (asset_id, face_profile_id, face_index, identity_profile_id) DO NOTHING RETURNING true AS added",
      {asset_id, space_id, face_profile_id, row.face_index, identity_profile_id, row.aligned_input_sha256,
       real_array_text(row.embedding), row.vector_payload_sha256, row.origin_device_id, source_blob_hash});
  if (!inserted) return std::unexpected(inserted.error());
  // RETURNING yields a row only for an actual insert, so the presence of a row is the answer and
  // the value of added need not be read.
  return inserted->has_value();
}

// Compares a stored embedding with the one offered. An empty optional means no embedding is stored
// under this key, false means a different one is stored, and true means a repeated write of the
// same data.
std::expected<std::optional<bool>, DbError> stored_face_identity_embedding_equals(
    Connection& conn, const Uuid& asset_id, const Uuid& face_profile_id, const Uuid& identity_profile_id,
    const std::string& source_blob_hash, const FaceIdentityEmbeddingWrite& row) {
  // The vectors are compared by payload hash and number of dimensions, not element by element, so
  // float formatting cannot affect the result. The source hash and the aligned input hash must
  // match as well.
  auto existing = conn.query_optional(
      "SELECT (source_blob_hash = $5 AND aligned_input_sha256 = $6 AND vector_payload_sha256 = $7 "
      "AND vector_dims(embedding) = $8) AS same FROM face_identity_embeddings WHERE asset_id = $1 "
      "AND face_profile_id = $2 AND face_index = $3 AND identity_profile_id = $4",
      {asset_id, face_profile_id, row.face_index, identity_profile_id, source_blob_hash, row.aligned_input_sha256,
       row.vector_payload_sha256, static_cast<std::int32_t>(row.embedding.size())});
  if (!existing) return std::unexpected(existing.error());
  if (!*existing) return std::nullopt;
  auto same = (**existing).get<bool>("same");
  if (!same) return std::unexpected(same.error());
  return *same;
}

}  // namespace ambrisa::db::catalog

/*
 * Finds the asset behind a library file, lists the faces recorded for a given blob of an asset,
 * and suggests a person for one of those faces. The two reads use a pooled connection and compare
 * the blob hash, so results belong to the content the caller has in hand. The suggestion runs in
 * its own transaction, because its checks and its insert depend on the person's state staying the
 * same.
 */
#include "ambrisa/db/catalog/sidecar_faces.hpp"

namespace ambrisa::db::catalog {

using platform::Uuid;

std::expected<std::optional<Uuid>, DbError> find_source_asset(const Pool& pool, const Uuid& library_id,
                                                             std::string_view relative_path, const Uuid& space_id,
                                                             std::string_view blob_hash) {
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(conn.error());
  // The path alone is not enough: the asset must also be in the space and have this hash as its
  // original blob. A file whose asset has other content therefore gives an empty result, not an
  // error.
  auto rows = (*conn)->query(
      "SELECT asset.asset_id FROM asset_sources source JOIN assets asset ON asset.asset_id=source.asset_id WHERE "
      "source.library_id=$1 AND source.relative_path=$2 AND asset.space_id=$3 AND asset.original_blob_hash=$4",
      {library_id, relative_path, space_id, blob_hash});
  if (!rows) return std::unexpected(rows.error());
  if (rows->empty()) return std::optional<Uuid>{};
  auto id = (*rows)[0].get<Uuid>("asset_id");
  if (!id) return std::unexpected(id.error());
  return std::optional<Uuid>(*id);
}

std::expected<std::vector<SourceFaceInstance>, DbError> list_source_face_instances(const Pool& pool,
                                                                                  const Uuid& asset_id,
                                                                                  const Uuid& space_id,
                                                                                  std::string_view blob_hash) {
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(conn.error());
  // The cast lets face_index be read as a 32-bit integer. Sorting by profile and then index gives
  // callers a stable order.
  auto rows = (*conn)->query(
      "SELECT model_profile_id,face_index::integer AS face_index,bounds_left,bounds_top,bounds_right,bounds_bottom,"
      "landmark_count FROM asset_face_instances WHERE asset_id=$1 AND space_id=$2 AND source_blob_hash=$3 ORDER BY "
      "model_profile_id,face_index",
      {asset_id, space_id, blob_hash});
  if (!rows) return std::unexpected(rows.error());
  std::vector<SourceFaceInstance> faces;
  for (const auto& row : *rows) {
    auto profile = row.get<Uuid>("model_profile_id");
    auto index = row.get<std::int32_t>("face_index");
    auto left = row.get<float>("bounds_left");
    auto top = row.get<float>("bounds_top");
    auto right = row.get<float>("bounds_right");
    auto bottom = row.get<float>("bounds_bottom");
    auto landmarks = row.get<std::int32_t>("landmark_count");
    if (!profile) return std::unexpected(profile.error());
    if (!index) return std::unexpected(index.error());
    if (!left) return std::unexpected(left.error());
    if (!top) return std::unexpected(top.error());
    if (!right) return std::unexpected(right.error());
    if (!bottom) return std::unexpected(bottom.error());
    if (!landmarks) return std::unexpected(landmarks.error());
    faces.push_back(SourceFaceInstance{*profile, *index, *left, *top, *right, *bottom, *landmarks});
  }
  return faces;
}

// Returns true when a suggestion was added and false when the insert wrote no row, for example
// because the face already has a membership. An unknown or inactive person, an index out of range
// and an unknown face are errors.
std::expected<bool, DbError> add_imported_face_suggestion(const Pool& pool, const Uuid& person_id,
                                                          const Uuid& space_id, const Uuid& asset_id,
                                                          const Uuid& face_profile_id, std::int32_t face_index) {
  auto tx = pool.begin();
  if (!tx) return std::unexpected(tx.error());
  // FOR UPDATE locks the person row until the transaction ends, so the state checked below cannot
  // change before the membership is inserted.
  auto person = (*tx)->query_optional("SELECT state FROM people WHERE space_id = $1 AND person_id = $2 FOR UPDATE",
                                      {space_id, person_id});
  if (!person) return std::unexpected(person.error());
  if (!*person) return std::unexpected(DbError(DbErrorCode::PersonNotFound));
  auto state = (*person)->get<std::string>("state");
  if (!state) return std::unexpected(state.error());
  if (*state != "active") return std::unexpected(DbError(DbErrorCode::PersonNotActive));
  // The range must be checked before the narrowing cast: 32768 would turn into -32768 as a 16-bit
  // value.
  if (face_index < 0 || face_index > 32767) return std::unexpected(DbError(DbErrorCode::InvalidPersonCorrection));
  const auto index = static_cast<std::int16_t>(face_index);
  // The insert below does not look at asset_face_instances, so this query is what lets an unknown
  // face be reported as FaceInstanceNotFound.
  auto exists = (*tx)->query_one(
      "SELECT EXISTS (SELECT 1 FROM asset_face_instances WHERE space_id = $1 AND asset_id = $2 AND "
      "model_profile_id = $3 AND face_index = $4) AS found",
      {space_id, asset_id, face_profile_id, index});
  if (!exists) return std::unexpected(exists.error());
  auto found = exists->get<bool>("found");
  if (!found) return std::unexpected(found.error());
  if (!*found) return std::unexpected(DbError(DbErrorCode::FaceInstanceNotFound));
  // The inner SELECT does not filter on person_id, so a membership of any person blocks the
  // suggestion unless its state is 'removed'. ON CONFLICT DO NOTHING turns a clash with a unique
  // key into zero rows instead of an error.
  auto inserted = (*tx)->execute(
      "INSERT INTO person_memberships (person_id,space_id,asset_id,face_profile_id,face_index,state,source) SELECT "
      "$1,$2,$3,$4,$5,'suggested','import' WHERE NOT EXISTS (SELECT 1 FROM person_memberships WHERE space_id=$2 AND "
      "asset_id=$3 AND face_profile_id=$4 AND face_index=$5 AND state <> 'removed') ON CONFLICT DO NOTHING",
      {person_id, space_id, asset_id, face_profile_id, index});
  if (!inserted) return std::unexpected(inserted.error());
  if (auto committed = tx->commit(); !committed) return std::unexpected(committed.error());
  // The count is 1 for a new suggestion and 0 when the face was already taken; both cases commit.
  return *inserted == 1;
}

}  // namespace ambrisa::db::catalog

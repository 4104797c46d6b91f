/*
 * Reads detected faces for three views: the faces of one person, the faces of a profile that
 * belong to nobody, and the detected faces whose source file is still present. The listings share
 * one column list and one ordering, and differ in the FROM and WHERE text placed between them.
 * Each checks its limit first, then hands the finished SQL to run, which decodes row by row
 * through read_face_instance_row. Assets that are archived or in the trash are left out of all
 * three listings.
 */
#include "ambrisa/db/catalog/face_listings.hpp"

#include <string>

#include "ambrisa/db/row.hpp"

namespace ambrisa::db::catalog {
namespace {

using platform::Uuid;

// The casts match the C++ types read later, 32-bit integers and doubles. The text needs the alias
// instance from the query and ends with a space, since FROM is appended directly.
constexpr std::string_view kFaceColumns =
    "SELECT instance.asset_id, instance.model_profile_id, instance.face_index::integer AS face_index, "
    "instance.bounds_left::float8 AS bounds_left, instance.bounds_top::float8 AS bounds_top, "
    "instance.bounds_right::float8 AS bounds_right, instance.bounds_bottom::float8 AS bounds_bottom, "
    "instance.landmark_count::integer AS landmark_count ";

// Appended last to each listing, so the query must use the alias asset and keep the limit as its
// third parameter. Face index comes last in the sort, which keeps the faces of one asset together
// and in a fixed order.
constexpr std::string_view kFaceOrder =
    " ORDER BY asset.timeline_at DESC, asset.asset_id DESC, instance.face_index ASC LIMIT $3";

// One row that can't be decoded fails the whole listing; no partial list is returned.
std::expected<std::vector<FaceInstanceRow>, DbError> run(const Pool& pool, const std::string& sql,
                                                        const Params& params) {
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(conn.error());
  auto rows = (*conn)->query(sql, params);
  if (!rows) return std::unexpected(rows.error());
  std::vector<FaceInstanceRow> faces;
  faces.reserve(rows->size());
  for (const Row& row : *rows) {
    auto face = read_face_instance_row(row);
    if (!face) return std::unexpected(face.error());
    faces.push_back(*face);
  }
  return faces;
}

// Accepts 1 to 240 and returns an error outside that range instead of clamping. The result is
// widened to 64 bits for use as a query parameter.
std::expected<std::int64_t, DbError> page_limit(std::uint16_t limit) {
  if (limit < 1 || limit > 240) return std::unexpected(DbError(DbErrorCode::InvalidPersonFaceLimit));
  return static_cast<std::int64_t>(limit);
}

}  // namespace

std::expected<FaceInstanceRow, DbError> read_face_instance_row(const Row& row) {
  RowReader r(row);
  FaceInstanceRow face;
  face.asset_id = r.get<Uuid>("asset_id");
  face.face_profile_id = r.get<Uuid>("model_profile_id");
  const auto index = r.get<std::int32_t>("face_index");
  face.left = static_cast<float>(r.get<double>("bounds_left"));
  face.top = static_cast<float>(r.get<double>("bounds_top"));
  face.right = static_cast<float>(r.get<double>("bounds_right"));
  face.bottom = static_cast<float>(r.get<double>("bounds_bottom"));
  const auto landmarks = r.get<std::int32_t>("landmark_count");
  if (!r.ok()) return std::unexpected(r.error());
  // Both numbers are stored in 16 bits below, so the range is checked before the casts. Without
  // this, a face index of 65536 would turn into 0 and name a different face.
  if (index < 0 || index > 65535 || landmarks < 0 || landmarks > 65535) {
    return std::unexpected(DbError(DbErrorCode::InvalidFaceInstances));
  }
  face.face_index = static_cast<std::uint16_t>(index);
  face.landmark_count = static_cast<std::uint16_t>(landmarks);
  return face;
}

std::expected<bool, DbError> person_exists(const Pool& pool, const Uuid& space_id, const Uuid& person_id) {
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(conn.error());
  // SELECT EXISTS yields one row whether or not the person is there, so query_one fits; an unknown
  // person gives false, not an error.
  auto row = (*conn)->query_one(
      "SELECT EXISTS (SELECT 1 FROM people WHERE space_id = $1 AND person_id = $2) AS found", {space_id, person_id});
  if (!row) return std::unexpected(row.error());
  return row->get<bool>("found");
}

std::expected<std::vector<FaceInstanceRow>, DbError> list_person_faces(const Pool& pool, const Uuid& space_id,
                                                                       const Uuid& person_id, std::uint16_t limit) {
  auto effective = page_limit(limit);
  if (!effective) return std::unexpected(effective.error());
  // A face is identified by asset, profile and face index together, so the join needs all three.
  // Memberships marked removed stay in the table and are filtered out here.
  return run(pool,
             std::string(kFaceColumns) +
                 "FROM person_memberships membership JOIN asset_face_instances instance "
                 "ON instance.asset_id = membership.asset_id AND instance.model_profile_id = membership.face_profile_id "
                 "AND instance.face_index = membership.face_index JOIN assets asset ON asset.asset_id = "
                 "instance.asset_id WHERE membership.space_id = $1 AND membership.person_id = $2 "
                 "AND membership.state <> 'removed' AND asset.trashed_at IS NULL AND NOT asset.is_archived" +
                 std::string(kFaceOrder),
             {space_id, person_id, *effective});
}

std::expected<std::vector<FaceInstanceRow>, DbError> list_unassigned_faces(const Pool& pool, const Uuid& space_id,
                                                                           const Uuid& face_profile_id,
                                                                           std::uint16_t limit) {
  auto effective = page_limit(limit);
  if (!effective) return std::unexpected(effective.error());
  // A face counts as unassigned when it has no membership in this space, or only removed ones.
  // Taking a face away from a person therefore brings it back into this list.
  return run(pool,
             std::string(kFaceColumns) +
                 "FROM asset_face_instances instance JOIN assets asset ON asset.asset_id = instance.asset_id "
                 "AND asset.space_id = instance.space_id WHERE instance.space_id = $1 AND instance.model_profile_id = $2 "
                 "AND asset.trashed_at IS NULL AND NOT asset.is_archived AND NOT EXISTS (SELECT 1 FROM "
                 "person_memberships membership WHERE membership.space_id = instance.space_id AND membership.asset_id = "
                 "instance.asset_id AND membership.face_profile_id = instance.model_profile_id AND "
                 "membership.face_index = instance.face_index AND membership.state <> 'removed')" +
                 std::string(kFaceOrder),
             {space_id, face_profile_id, *effective});
}

std::expected<std::vector<FaceInstanceRow>, DbError> list_detected_faces(const Pool& pool, const Uuid& space_id,
                                                                         const Uuid& face_profile_id,
                                                                         std::int64_t limit) {
  // This listing has its own limit range and error code; 5000 is accepted here, where page_limit
  // would stop at 240.
  if (limit < 1 || limit > 5000) {
    return std::unexpected(DbError(DbErrorCode::InvalidFaceInstanceLimit));
  }
  // The hash match drops faces found in an earlier version of the original, whose bounds may not
  // fit the present picture. EXISTS is used instead of a join so that an asset stored at several
  // paths doesn't list its faces more than once.
  return run(pool,
             std::string(kFaceColumns) +
                 "FROM asset_face_instances instance JOIN library_presentation_assets asset ON asset.asset_id = "
                 "instance.asset_id AND asset.space_id = instance.space_id AND asset.original_blob_hash = "
                 "instance.source_blob_hash WHERE instance.space_id = $1 AND instance.model_profile_id = $2 AND "
                 "asset.trashed_at IS NULL AND NOT asset.is_archived AND EXISTS (SELECT 1 FROM asset_sources source "
                 "JOIN library_files file ON file.library_id = source.library_id AND file.relative_path = "
                 "source.relative_path WHERE source.asset_id = asset.asset_id AND file.state <> 'missing')" +
                 std::string(kFaceOrder),
             {space_id, face_profile_id, limit});
}

}  // namespace ambrisa::db::catalog

/*
 * Reads the people of one space from the catalog and returns them as PersonSummary values. Both
 * public functions build their SQL from the same SELECT and the same ordering and pass it to
 * run_people_query, which takes a pooled connection, runs the statement and decodes the rows one
 * by one. Decoding goes by column name, so the aliases in the SELECT and the names the decoders
 * ask for have to change together. The first failure ends the call and travels back as a DbError.
 */
#include "ambrisa/db/catalog/people_list.hpp"

#include <algorithm>

#include "ambrisa/db/row.hpp"

namespace ambrisa::db::catalog {
namespace {

using ambrisa::db::DbError;
using ambrisa::db::Row;
using ambrisa::platform::Uuid;

// Declares a variable that holds the whole expected, so later code reads the value with *name, and
// with **name where the column is itself optional. It expands to two statements, so it cannot be
// the unbraced body of an if or a loop.
#define PEOPLE_TRY(name, expr) \
  auto name = (expr);          \
  if (!name) return std::unexpected(std::move(name.error()))

// A face is all three of its columns or none of them.
std::expected<std::optional<PersonFace>, DbError> face_columns(const Row& row, const std::string& prefix) {
  PEOPLE_TRY(asset, row.get<std::optional<Uuid>>(prefix + "_asset_id"));
  PEOPLE_TRY(profile, row.get<std::optional<Uuid>>(prefix + "_face_profile_id"));
  PEOPLE_TRY(index, row.get<std::optional<std::int32_t>>(prefix + "_face_index"));
  // The three optionals are read first and judged together: three NULLs mean there is no face,
  // which is a normal result and not an error.
  if (!*asset && !*profile && !*index) return std::optional<PersonFace>{};
  // A mix of set and NULL columns fails the row. For example, an asset id without a face index
  // under the prefix "featured" gives "person featured face is incomplete".
  if (!*asset || !*profile || !*index) {
    return std::unexpected(DbError(ambrisa::db::JsonError{"person " + prefix + " face is incomplete"}));
  }
  return std::optional<PersonFace>(PersonFace{**asset, **profile, **index});
}

// A crop is present exactly when its four bounds are.
std::expected<std::optional<PersonFaceCrop>, DbError> crop_columns(const Row& row, const std::string& prefix) {
  PersonFaceCrop crop;
  // Stays true while the bounds read so far are non-NULL. The loop still reads the remaining sides
  // after a NULL, so a column that cannot be read is reported either way.
  bool complete = true;
  for (auto [side, target] : {std::pair{"left", &crop.left}, std::pair{"top", &crop.top},
                              std::pair{"right", &crop.right}, std::pair{"bottom", &crop.bottom}}) {
    PEOPLE_TRY(value, row.get<std::optional<double>>(prefix + "_bounds_" + side));
    if (!*value) complete = false;
    else *target = **value;
  }
  // Unlike an incomplete face, incomplete bounds are no error: with left, top and right set but
  // bottom NULL, the crop is dropped and the pixel sizes are not read.
  if (!complete) return std::optional<PersonFaceCrop>{};
  PEOPLE_TRY(width, row.get<std::optional<std::int64_t>>(prefix + "_pixel_width"));
  PEOPLE_TRY(height, row.get<std::optional<std::int64_t>>(prefix + "_pixel_height"));
  // The sizes come from a LEFT JOIN on asset_metadata and may be NULL; that leaves the crop
  // present without them.
  crop.pixel_width = *width;
  crop.pixel_height = *height;
  return std::optional<PersonFaceCrop>(crop);
}

std::expected<PersonSummary, DbError> decode_person_row(const Row& row) {
  PersonSummary p;
  PEOPLE_TRY(id, row.get<Uuid>("person_id"));
  PEOPLE_TRY(name, row.get<std::string>("display_name"));
  // Face and crop are decoded separately because the featured face ids are stored on the person,
  // while its bounds come from a LEFT JOIN. A featured face whose instance row is gone therefore
  // still decodes, just without a crop.
  PEOPLE_TRY(featured, face_columns(row, "featured"));
  PEOPLE_TRY(featured_crop, crop_columns(row, "featured"));
  PEOPLE_TRY(avatar, face_columns(row, "avatar"));
  PEOPLE_TRY(avatar_crop, crop_columns(row, "avatar"));
  PEOPLE_TRY(state, row.get<std::string>("state"));
  PEOPLE_TRY(merged, row.get<std::optional<Uuid>>("merged_into_person_id"));
  PEOPLE_TRY(faces, row.get<std::int64_t>("face_count"));
  PEOPLE_TRY(revision, row.get<std::int64_t>("authority_revision"));
  PEOPLE_TRY(created, row.get<ambrisa::db::Timestamp>("created_at"));
  PEOPLE_TRY(updated, row.get<ambrisa::db::Timestamp>("updated_at"));
  p.person_id = *id;
  p.display_name = std::move(*name);
  p.featured_face = *featured;
  p.featured_face_crop = *featured_crop;
  p.avatar_face = *avatar;
  p.avatar_face_crop = *avatar_crop;
  p.state = std::move(*state);
  p.merged_into_person_id = *merged;
  p.face_count = *faces;
  p.authority_revision = *revision;
  p.created_at = *created;
  p.updated_at = *updated;
  return p;
}

// The avatar is picked per person by the lateral subquery: among memberships not removed, the face
// with the largest box wins, so 0.4 by 0.5 (0.20) beats 0.3 by 0.3 (0.09), and landmark count,
// update time, asset id and face index settle ties. LIMIT 1 keeps the join from multiplying
// people. $1 is the space and $2 switches the active-state test off. Unnamed people without
// remaining memberships stay hidden whatever $2 says. The text ends inside the WHERE clause, so
// callers can append further AND conditions.
constexpr std::string_view kPeopleQuery =
    "SELECT person.person_id, person.display_name, person.featured_asset_id, person.featured_face_profile_id, "
    "person.featured_face_index::integer AS featured_face_index, person.state, person.merged_into_person_id, "
    "person.authority_revision, person.created_at, person.updated_at, (SELECT count(*) FROM person_memberships "
    "counted WHERE counted.person_id = person.person_id AND counted.space_id = person.space_id AND counted.state <> "
    "'removed') AS face_count, featured.bounds_left::float8 AS featured_bounds_left, featured.bounds_top::float8 AS "
    "featured_bounds_top, featured.bounds_right::float8 AS featured_bounds_right, featured.bounds_bottom::float8 AS "
    "featured_bounds_bottom, featured_meta.pixel_width::bigint AS featured_pixel_width, "
    "featured_meta.pixel_height::bigint AS featured_pixel_height, avatar.avatar_asset_id, "
    "avatar.avatar_face_profile_id, avatar.avatar_face_index, avatar.avatar_bounds_left, avatar.avatar_bounds_top, "
    "avatar.avatar_bounds_right, avatar.avatar_bounds_bottom, avatar.avatar_pixel_width, avatar.avatar_pixel_height "
    "FROM people person LEFT JOIN asset_face_instances featured ON featured.asset_id = person.featured_asset_id AND "
    "featured.space_id = person.space_id AND featured.model_profile_id = person.featured_face_profile_id AND "
    "featured.face_index = person.featured_face_index LEFT JOIN asset_metadata featured_meta ON "
    "featured_meta.asset_id = featured.asset_id LEFT JOIN LATERAL (SELECT member.asset_id AS avatar_asset_id, "
    "member.face_profile_id AS avatar_face_profile_id, member.face_index::integer AS avatar_face_index, "
    "instance.bounds_left::float8 AS avatar_bounds_left, instance.bounds_top::float8 AS avatar_bounds_top, "
    "instance.bounds_right::float8 AS avatar_bounds_right, instance.bounds_bottom::float8 AS avatar_bounds_bottom, "
    "meta.pixel_width::bigint AS avatar_pixel_width, meta.pixel_height::bigint AS avatar_pixel_height FROM "
    "person_memberships member JOIN asset_face_instances instance ON instance.asset_id = member.asset_id AND "
    "instance.space_id = member.space_id AND instance.model_profile_id = member.face_profile_id AND "
    "instance.face_index = member.face_index LEFT JOIN asset_metadata meta ON meta.asset_id = member.asset_id WHERE "
    "member.person_id = person.person_id AND member.space_id = person.space_id AND member.state <> 'removed' ORDER BY "
    "(instance.bounds_right - instance.bounds_left) * (instance.bounds_bottom - instance.bounds_top) DESC, "
    "instance.landmark_count DESC, member.updated_at DESC, member.asset_id DESC, member.face_index ASC LIMIT 1) avatar "
    "ON true WHERE person.space_id = $1 AND ($2 OR person.state = 'active') AND (person.display_name <> 'Unnamed "
    "person' OR EXISTS (SELECT 1 FROM person_memberships visible WHERE visible.person_id = person.person_id AND "
    "visible.space_id = person.space_id AND visible.state <> 'removed'))";

// Starts with a space because it is glued directly to the preceding condition. The person id
// orders people that share an update time, which keeps a limited result stable.
constexpr std::string_view kPeopleOrder = " ORDER BY person.updated_at DESC, person.person_id DESC";

// The params must match the placeholders of the given SQL by position; the base query uses $1 and
// $2, and an added clause continues from $3.
std::expected<std::vector<PersonSummary>, DbError> run_people_query(const Pool& pool, const std::string& sql,
                                                                   const ambrisa::db::Params& params) {
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(conn.error());
  auto rows = (*conn)->query(sql, params);
  if (!rows) return std::unexpected(rows.error());
  std::vector<PersonSummary> people;
  people.reserve(rows->size());
  for (const auto& row : *rows) {
    auto person = decode_person_row(row);
    // One row that cannot be decoded fails the whole list, so callers do not get a partial result.
    if (!person) return std::unexpected(person.error());
    people.push_back(std::move(*person));
  }
  return people;
}

}  // namespace

std::expected<std::vector<PersonSummary>, DbError> list_people(const Pool& pool, const Uuid& space_id,
                                                              bool include_inactive) {
  return run_people_query(pool, std::string(kPeopleQuery) + std::string(kPeopleOrder), {space_id, include_inactive});
}

std::expected<std::vector<PersonSummary>, DbError> search_people(const Pool& pool, const Uuid& space_id,
                                                                bool include_inactive, std::string_view query,
                                                                std::uint16_t limit) {
  // Brings the limit into 1 to 500: 0 becomes 1 and 65535 becomes 500. The wider type is what gets
  // bound to LIMIT.
  const std::int64_t clamped = std::clamp<std::int64_t>(limit, 1, 500);
  // The name filter has to sit between the base query and the ordering, since it extends the WHERE
  // clause, and LIMIT has to come last.
  return run_people_query(pool,
                          std::string(kPeopleQuery) +
                              " AND ($3 = '' OR person.display_name ILIKE '%' || $3 || '%')" +
                              std::string(kPeopleOrder) + " LIMIT $4",
                          {space_id, include_inactive, std::string(query), clamped});
}

}  // namespace ambrisa::db::catalog

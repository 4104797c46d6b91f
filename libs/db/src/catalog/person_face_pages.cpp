/*
 * Reads face instances from PostgreSQL in pages, newest asset first, and converts a position in
 * that order to cursor text and back. Paging is by keyset: the cursor holds the time, asset id and
 * face index of one row, and the query asks for the rows that sort after it. Decoding also
 * compares the space, person, filter and face profile in the cursor with those of the request, so
 * that a position from one listing is not applied to another. list_face_page picks one of three
 * queries by the kind of scope; they share their columns, order and cursor condition.
 */
#include "ambrisa/db/catalog/person_face_pages.hpp"

#include <array>

#include <nlohmann/json.hpp>

#include "ambrisa/db/row.hpp"
#include "ambrisa/json/format.hpp"
#include "ambrisa/platform/base64url.hpp"
#include "ambrisa/platform/sha256.hpp"

namespace ambrisa::db::catalog {
namespace {

using platform::Uuid;

// One error serves all the ways a cursor can be refused, so the caller is not told which check
// failed.
DbError scope_refused() { return DbError(DbErrorCode::InvalidPersonFaceCursor); }

// Opens each of the three page queries. It relies on the aliases instance and asset, which the
// FROM clauses below have to define. It ends without a space, so the text appended to it must
// begin with a space or a comma.
constexpr std::string_view kPageColumns =
    "SELECT instance.asset_id, instance.model_profile_id, instance.face_index::integer AS face_index, "
    "instance.bounds_left::float8 AS bounds_left, instance.bounds_top::float8 AS bounds_top, "
    "instance.bounds_right::float8 AS bounds_right, instance.bounds_bottom::float8 AS bounds_bottom, "
    "instance.landmark_count::integer AS landmark_count, asset.timeline_at";

// True for a face that has no membership, or only removed ones. The subquery is correlated and
// needs the outer alias instance; a membership belongs to a face only if space, asset, profile and
// face index all match.
constexpr std::string_view kNoActiveMembership =
    "NOT EXISTS (SELECT 1 FROM person_memberships active WHERE active.space_id = instance.space_id AND "
    "active.asset_id = instance.asset_id AND active.face_profile_id = instance.model_profile_id AND "
    "active.face_index = instance.face_index AND active.state <> 'removed')";

// The keyset condition on three parameter numbers.
std::string keyset(int t, int a, int f) {
  const std::string T = "$" + std::to_string(t), A = "$" + std::to_string(a), F = "$" + std::to_string(f);
  // A null time makes the condition true for all rows, which gives the first page. The operators
  // follow kPageOrder: < for the two descending keys, > for the ascending face index. After a
  // cursor at 12:00, asset B, face 2 come the faces of B from 3 up, then assets at 12:00 with ids
  // below B, then earlier times.
  return "(" + T + "::timestamptz IS NULL OR asset.timeline_at < " + T + " OR (asset.timeline_at = " + T +
         " AND (instance.asset_id < " + A + "::uuid OR (instance.asset_id = " + A + "::uuid AND instance.face_index > " +
         F + "::smallint))))";
}

// Asset id and face index break ties between equal times, so a cursor can point inside a group of
// faces that share one. A change here needs the same change in keyset(), or pages would skip or
// repeat rows. Each query appends its own parameter number for the limit.
constexpr std::string_view kPageOrder =
    " ORDER BY asset.timeline_at DESC, instance.asset_id DESC, instance.face_index ASC LIMIT ";

}  // namespace

std::string encode_person_face_cursor(const PersonFaceCursor& c) {
  // ordered_json keeps the fields in the order written here, so equal cursors give equal text. An
  // absent person is written as an explicit null, because the decoder looks the field up with at()
  // and refuses a record without it.
  nlohmann::ordered_json record{
      {"schemaVersion", 1},
      {"spaceId", c.space_id.to_string()},
      {"personId", c.person_id ? nlohmann::ordered_json(c.person_id->to_string()) : nlohmann::ordered_json(nullptr)},
      {"filter", c.filter},
      {"faceProfileId", c.face_profile_id.to_string()},
      {"assetTimelineAt",
       json::format_timestamp(std::chrono::time_point_cast<std::chrono::nanoseconds>(c.asset_timeline_at))},
      {"assetId", c.asset_id.to_string()},
      {"faceIndex", c.face_index}};
  return platform::base64url_encode(record.dump());
}

std::expected<PersonFaceCursor, DbError> decode_person_face_cursor(std::string_view text, const Uuid& space_id,
                                                                  const std::optional<Uuid>& person_id,
                                                                  std::string_view filter,
                                                                  const Uuid& face_profile_id) {
  auto bytes = platform::base64url_decode(text);
  if (!bytes) return std::unexpected(scope_refused());
  // With exceptions turned off, malformed JSON comes back as a discarded value. That is not an
  // object, so the next check refuses it together with arrays and plain numbers.
  const nlohmann::json record = nlohmann::json::parse(*bytes, nullptr, false);
  if (!record.is_object()) return std::unexpected(scope_refused());
  // at() throws for a missing field and get() for a wrong type; the handler below turns both into
  // the same refusal.
  try {
    if (record.at("schemaVersion").get<std::int64_t>() != 1) return std::unexpected(scope_refused());
    auto uuid_of = [&](const char* key) { return Uuid::parse(record.at(key).get<std::string>()); };
    auto space = uuid_of("spaceId");
    auto profile = uuid_of("faceProfileId");
    auto asset = uuid_of("assetId");
    std::optional<Uuid> person;
    if (!record.at("personId").is_null()) {
      auto parsed = uuid_of("personId");
      if (!parsed) return std::unexpected(scope_refused());
      person = *parsed;
    }
    auto at = json::parse_timestamp(record.at("assetTimelineAt").get<std::string>());
    // Read as 64 bits so that the range check sees the number before it is narrowed: 65536 cut to
    // 16 bits would become 0 and pass.
    const auto index = record.at("faceIndex").get<std::int64_t>();
    // The parse results are tested first, because the later operands dereference them and || stops
    // at the first true one. A cursor without a person matches only a request without one. 32767
    // is the largest smallint, the type keyset() casts the index to.
    if (!space || !profile || !asset || !at || *space != space_id || person != person_id ||
        record.at("filter").get<std::string>() != filter || *profile != face_profile_id || index < 0 ||
        index > 32767) {
      return std::unexpected(scope_refused());
    }
    // The time is reduced to microseconds, the resolution of a PostgreSQL timestamptz, so that it
    // can equal the stored time in the tie branch of the keyset condition.
    return PersonFaceCursor{*space, person, std::string(filter), *profile,
                            std::chrono::time_point_cast<std::chrono::microseconds>(*at), *asset,
                            static_cast<std::uint16_t>(index)};
  } catch (const nlohmann::json::exception&) {
    return std::unexpected(scope_refused());
  }
}

// For an asset list the label holds a digest of the ids in the order given, so the same ids in
// another order give another label. The label of a person scope does not contain the person id.
std::string face_page_label(const FacePageScope& scope) {
  switch (scope.kind) {
    case FacePageScope::Kind::person: return "person";
    case FacePageScope::Kind::unassigned: return "unassigned";
    case FacePageScope::Kind::assets: break;
  }
  std::string bytes;
  // The raw ids are joined without a separator, which stays unambiguous because a UUID has a fixed
  // width.
  for (const Uuid& id : scope.asset_ids) {
    const auto& raw = id.bytes();
    bytes.append(reinterpret_cast<const char*>(raw.data()), raw.size());
  }
  return std::string(scope.include_assigned ? "all" : "unassigned") + "-assets:" + platform::sha256_hex(bytes);
}

std::expected<std::vector<FacePageRow>, DbError> list_face_page(const Pool& pool, const Uuid& space_id,
                                                                const Uuid& face_profile_id,
                                                                const FacePageScope& scope,
                                                                const std::optional<PersonFaceCursor>& after,
                                                                std::int64_t row_limit) {
  // Without a cursor these three values are null, which switches the keyset condition off.
  const std::optional<Timestamp> at = after ? std::optional(after->asset_timeline_at) : std::nullopt;
  const std::optional<Uuid> asset = after ? std::optional(after->asset_id) : std::nullopt;
  const std::optional<std::int16_t> index =
      after ? std::optional(static_cast<std::int16_t>(after->face_index)) : std::nullopt;
  std::string sql;
  Params params;
  const bool assets = scope.kind == FacePageScope::Kind::assets;
  // A person scope must have person_id set, since it is dereferenced below without a test. The
  // numbers given to keyset() and the limit must match the positions in params, in this branch and
  // in the other two.
  if (scope.kind == FacePageScope::Kind::person) {
    sql = std::string(kPageColumns) +
          " FROM person_memberships membership JOIN asset_face_instances instance ON instance.asset_id = "
          "membership.asset_id AND instance.model_profile_id = membership.face_profile_id AND instance.face_index = "
          "membership.face_index JOIN assets asset ON asset.asset_id = instance.asset_id WHERE membership.space_id = $1 "
          "AND membership.person_id = $2 AND membership.face_profile_id = $3 AND membership.state <> 'removed' AND "
          "asset.trashed_at IS NULL AND asset.is_archived = false AND " +
          keyset(4, 5, 6) + std::string(kPageOrder) + "$7";
    params = {space_id, *scope.person_id, face_profile_id, at, asset, index, row_limit};
  } else if (!assets) {
    sql = std::string(kPageColumns) +
          " FROM asset_face_instances instance JOIN assets asset ON asset.asset_id = instance.asset_id AND "
          "asset.space_id = instance.space_id WHERE instance.space_id = $1 AND instance.model_profile_id = $2 AND "
          "asset.trashed_at IS NULL AND asset.is_archived = false AND " +
          std::string(kNoActiveMembership) + " AND " + keyset(3, 4, 5) + std::string(kPageOrder) + "$6";
    params = {space_id, face_profile_id, at, asset, index, row_limit};
  } else {
    std::string list = "{";
    // Builds an array literal such as {id1,id2}, which the query casts from text to uuid[]. An
    // empty list gives {}, and = ANY over an empty array is false, so the page comes back empty.
    for (std::size_t i = 0; i < scope.asset_ids.size(); ++i) list += (i ? "," : "") + scope.asset_ids[i].to_string();
    list += "}";
    // The current person is looked up in a subquery, not a join, so a face without an active
    // membership stays in the result with a null person. A true $8 lets assigned faces through; a
    // false one leaves only the unassigned.
    sql = std::string(kPageColumns) +
          ", (SELECT active.person_id FROM person_memberships active WHERE active.space_id = instance.space_id AND "
          "active.asset_id = instance.asset_id AND active.face_profile_id = instance.model_profile_id AND "
          "active.face_index = instance.face_index AND active.state <> 'removed' LIMIT 1) AS current_person_id "
          "FROM asset_face_instances instance JOIN assets asset ON asset.asset_id = instance.asset_id AND "
          "asset.space_id = instance.space_id WHERE instance.space_id = $1 AND instance.model_profile_id = $2 AND "
          "instance.asset_id = ANY($3::text::uuid[]) AND asset.trashed_at IS NULL AND asset.is_archived = false AND "
          "($8::boolean OR " +
          std::string(kNoActiveMembership) + ") AND " + keyset(4, 5, 6) + std::string(kPageOrder) + "$7";
    params = {space_id, face_profile_id, list, at, asset, index, row_limit, scope.include_assigned};
  }
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(conn.error());
  auto rows = (*conn)->query(sql, params);
  if (!rows) return std::unexpected(rows.error());
  std::vector<FacePageRow> out;
  for (const Row& row : *rows) {
    auto face = read_face_instance_row(row);
    // One unreadable row fails the whole call; a partial page is not returned.
    if (!face) return std::unexpected(face.error());
    FacePageRow page{*face, {}, std::nullopt};
    RowReader r(row);
    page.timeline_at = r.get<Timestamp>("timeline_at");
    // Only the asset-list query selects this column, so it must not be read for the other kinds.
    if (assets) page.current_person_id = r.get<std::optional<Uuid>>("current_person_id");
    if (!r.ok()) return std::unexpected(r.error());
    out.push_back(page);
  }
  return out;
}

}  // namespace ambrisa::db::catalog

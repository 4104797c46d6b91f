/*
 * Stores, lists and deletes smart albums, which are saved searches made of typed rules kept as
 * JSON, and collects the values that filters can offer. Create and update trim the title and then
 * call count_space_tags, which validates the whole definition before it asks the database about
 * tags, so nothing is written until both checks pass. Reading turns the JSON back into rules
 * through stored_predicates, which reports failures on the row reader. Statements on existing
 * albums match the space as well as the id, so an album of another space counts as absent.
 */
#include "ambrisa/db/catalog/smart_albums.hpp"

#include <algorithm>
#include <limits>
#include <set>
#include <variant>

#include "ambrisa/db/catalog/records_json.hpp"
#include "ambrisa/json/json.hpp"
#include "ambrisa/db/catalog/albums.hpp"
#include "ambrisa/db/catalog/asset_state_batches.hpp"

namespace ambrisa::db::catalog {
namespace {

namespace catalog = ambrisa::db::catalog;
namespace predicate = catalog::predicate;
using ambrisa::db::DbError;
using ambrisa::db::DbErrorCode;
using ambrisa::platform::Uuid;

// The text limits count code points, not bytes: a title of 200 two-byte letters takes 400 bytes
// and still fits.
constexpr std::size_t kMaxTitle = 200;
constexpr std::size_t kMaxPredicates = 12;
constexpr std::size_t kMaxColorLabel = 64;
constexpr std::size_t kMaxText = 200;

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), which gives one per code
// point. For U+00E9, stored as C3 A9, C3 is counted and A9 skipped. The text is assumed to be
// valid UTF-8; nothing is decoded here.
std::size_t scalar_count(std::string_view text) {
  return static_cast<std::size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0U) != 0x80U; }));
}

bool has_control(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20U || c == 0x7FU) return true;
    // Code points U+0080 to U+009F are encoded as C2 80 to C2 9F, so both bytes must be looked at.
    // U+0085 (C2 85) is a control, while the no-break space U+00A0 (C2 A0) is not.
    if (c == 0xC2U && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9FU) return true;
  }
  return false;
}

// The length is measured before trimming, so surrounding spaces count towards the limit. Text made
// only of white space is refused.
bool valid_text(const std::string& value) { return scalar_count(value) <= kMaxText && !trim_white_space(value).empty(); }

// Checks one rule according to its type. A type without a branch here, such as Tag, passes, since
// a tag can only be judged against the database, which count_space_tags does. A new rule type with
// limits of its own needs its own branch, or its values go through unchecked.
std::expected<void, DbError> check_predicate(const catalog::SmartAlbumPredicate& rule) {
  const DbError invalid(DbErrorCode::InvalidSmartAlbumPredicates);
  return std::visit(
      [&](const auto& p) -> std::expected<void, DbError> {
        using P = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<P, predicate::RatingAtLeast>) {
          if (p.value > 5) return std::unexpected(DbError(DbErrorCode::InvalidRating));
        } else if constexpr (std::is_same_v<P, predicate::PickState>) {
          if (p.value != "picked" && p.value != "rejected" && p.value != "unflagged") {
            // The refused value goes along in the error, as it does for a media kind.
            return std::unexpected(DbError(DbErrorCode::InvalidPickState, p.value));
          }
        } else if constexpr (std::is_same_v<P, predicate::ColorLabel>) {
          if (scalar_count(p.value) > kMaxColorLabel || has_control(p.value)) {
            return std::unexpected(DbError(DbErrorCode::InvalidColorLabel));
          }
        } else if constexpr (std::is_same_v<P, predicate::MediaKind>) {
          if (p.value != "image" && p.value != "video" && p.value != "raw_image" && p.value != "live_zevir") {
            return std::unexpected(DbError(DbErrorCode::InvalidMediaKind, p.value));
          }
        } else if constexpr (std::is_same_v<P, predicate::CameraMake> || std::is_same_v<P, predicate::CameraModel> ||
                             std::is_same_v<P, predicate::LensModel> || std::is_same_v<P, predicate::MetadataText>) {
          if (!valid_text(p.value)) return std::unexpected(invalid);
        } else if constexpr (std::is_same_v<P, predicate::IsoRange>) {
          // Both bounds must fit a signed 32-bit integer, so 2147483648 is refused although the
          // unsigned type can hold it.
          constexpr auto kMax = static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max());
          if (!p.minimum && !p.maximum) return std::unexpected(invalid);
          // value_or(0) lets an absent bound pass, as one open end is allowed; only a range with
          // neither bound was refused above.
          if (p.minimum.value_or(0) > kMax || p.maximum.value_or(0) > kMax) return std::unexpected(invalid);
          // Equal bounds are accepted: 400 to 400 asks for exactly that value.
          if (p.minimum && p.maximum && *p.minimum > *p.maximum) return std::unexpected(invalid);
        } else if constexpr (std::is_same_v<P, predicate::CapturedBetween>) {
          if (!p.start_at && !p.end_at) return std::unexpected(invalid);
          // The start must be strictly before the end, so unlike an ISO range, equal bounds are
          // refused.
          if (p.start_at && p.end_at && !(*p.start_at < *p.end_at)) return std::unexpected(invalid);
        }
        return {};
      },
      rule);
}

// The stored rule list of a row, read back into predicates.
std::vector<SmartAlbumPredicate> stored_predicates(ambrisa::db::RowReader& read) {
  const auto stored = read.get<ambrisa::db::Json>("predicates");
  // If this column or an earlier one failed on the reader, return before parsing; the empty list
  // only fills the place until the caller looks at ok().
  if (!read.ok()) return {};
  auto predicates = ambrisa::json::read_text<std::vector<SmartAlbumPredicate>>(stored.text);
  if (!predicates) {
    // The parse error is put on the reader, so the caller's single ok() check catches it along
    // with column errors. A caller that skips that check would take broken JSON for an album
    // without rules.
    read.fail(DbError(ambrisa::db::JsonError{predicates.error().message, 0, 0}));
    return {};
  }
  return std::move(*predicates);
}

}  // namespace

// Returns the first failure, in the order title, match mode, number of rules, sort order, then the
// rules one by one. Title and rule count must lie in 1..200 and 1..12. The title is measured as
// given, so callers trim it first: three spaces would pass here as length 3 but are empty after
// trimming.
std::expected<void, DbError> validate_smart_album_definition(const SmartAlbumDefinition& d) {
  const std::size_t title = scalar_count(d.title);
  if (title == 0 || title > kMaxTitle) return std::unexpected(DbError(DbErrorCode::InvalidSmartAlbumTitle));
  if (d.match_mode != "all" && d.match_mode != "any") return std::unexpected(DbError(DbErrorCode::InvalidSmartAlbumMatchMode));
  if (d.predicates.empty() || d.predicates.size() > kMaxPredicates) {
    return std::unexpected(DbError(DbErrorCode::InvalidSmartAlbumPredicates));
  }
  if (d.sort_order != "rating_desc" && d.sort_order != "timeline_asc" && d.sort_order != "timeline_desc") {
    return std::unexpected(DbError(DbErrorCode::InvalidSmartAlbumSort));
  }
  for (const auto& rule : d.predicates) {
    if (auto checked = check_predicate(rule); !checked) return checked;
  }
  return {};
}

// Returns the new id. The definition is taken by value so that the title can be trimmed without
// touching the caller's copy.
std::expected<Uuid, DbError> create_smart_album(const ambrisa::db::Pool& pool, const Uuid& space_id,
                                                SmartAlbumDefinition definition) {
  definition.title = trim_white_space(definition.title);
  // Must follow the trimming, because the title length is checked in here. The connection used for
  // the tag query belongs to that call, so it is not held while the next one is acquired.
  if (auto checked = count_space_tags(pool, space_id, definition); !checked) return std::unexpected(checked.error());
  const Uuid id = Uuid::random_v4();
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(conn.error());
  auto inserted = (*conn)->execute(
      "INSERT INTO smart_albums (smart_album_id, space_id, title, match_mode, predicates, sort_order) VALUES ($1, $2, "
      "$3, $4, $5::jsonb, $6)",
      {id, space_id, definition.title, definition.match_mode, ambrisa::json::write_text(definition.predicates),
       definition.sort_order});
  if (!inserted) return std::unexpected(inserted.error());
  return id;
}

// Replaces title, match mode, rules and sort order together; there is no partial update. Returns
// false when the space has no such album, but an invalid definition is an error even then, because
// it is checked first.
std::expected<bool, DbError> update_smart_album(const ambrisa::db::Pool& pool, const Uuid& space_id,
                                                const Uuid& smart_album_id, SmartAlbumDefinition definition) {
  definition.title = trim_white_space(definition.title);
  if (auto checked = count_space_tags(pool, space_id, definition); !checked) return std::unexpected(checked.error());
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(conn.error());
  auto updated = (*conn)->execute(
      "UPDATE smart_albums SET title = $3, match_mode = $4, predicates = $5::jsonb, sort_order = $6, updated_at = "
      "now() WHERE space_id = $1 AND smart_album_id = $2",
      {space_id, smart_album_id, definition.title, definition.match_mode,
       ambrisa::json::write_text(definition.predicates), definition.sort_order});
  if (!updated) return std::unexpected(updated.error());
  return *updated == 1;
}

// Returns false when the space has no such album, so deleting the same one twice gives true and
// then false.
std::expected<bool, DbError> delete_smart_album(const ambrisa::db::Pool& pool, const Uuid& space_id,
                                                const Uuid& smart_album_id) {
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(conn.error());
  auto deleted = (*conn)->execute("DELETE FROM smart_albums WHERE space_id = $1 AND smart_album_id = $2",
                                  {space_id, smart_album_id});
  if (!deleted) return std::unexpected(deleted.error());
  return *deleted == 1;
}

// Succeeds only if the definition is valid and each tag it names belongs to the space. Despite its
// name it returns no count.
std::expected<void, DbError> count_space_tags(const ambrisa::db::Pool& pool, const Uuid& space_id,
                                              const SmartAlbumDefinition& definition) {
  if (auto valid = validate_smart_album_definition(definition); !valid) return valid;
  // A set, because the SQL counts a tag row once however often its id is listed. Two rules on the
  // same tag give one id and one row; without the set, 2 would be compared with 1 and the album
  // refused.
  std::set<Uuid> tags;
  for (const auto& rule : definition.predicates) {
    if (const auto* tag = std::get_if<predicate::Tag>(&rule)) tags.insert(tag->tag_id);
  }
  // Without tag rules the definition has passed already, and no connection is taken.
  if (tags.empty()) return {};
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(conn.error());
  auto rows = (*conn)->query("SELECT count(*) AS count FROM tags WHERE space_id = $1 AND tag_id = ANY($2::uuid[])",
                             {space_id, uuid_array_literal(std::vector<Uuid>(tags.begin(), tags.end()))});
  if (!rows) return std::unexpected(rows.error());
  auto count = (*rows)[0].get<std::int64_t>("count");
  if (!count) return std::unexpected(count.error());
  // With three different tags and a count of 2, one of them does not exist or belongs to another
  // space; the error does not say which.
  if (*count != static_cast<std::int64_t>(tags.size())) return std::unexpected(DbError(DbErrorCode::SmartAlbumTagOutsideSpace));
  return {};
}

std::expected<std::vector<SmartAlbumRecord>, DbError> list_smart_albums(const ambrisa::db::Pool& pool,
                                                                      const Uuid& space_id) {
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(conn.error());
  // Sorting by lower(title) ignores case, and the id settles equal titles so that the order stays
  // the same between calls.
  auto rows = (*conn)->query(
      "SELECT smart_album_id, title, match_mode, predicates, sort_order, updated_at FROM smart_albums WHERE space_id "
      "= $1 ORDER BY lower(title), smart_album_id",
      {space_id});
  if (!rows) return std::unexpected(rows.error());
  return ambrisa::db::read_rows<SmartAlbumRecord>(
      *rows, [](const ambrisa::db::Row& row) -> std::expected<SmartAlbumRecord, DbError> {
        ambrisa::db::RowReader r(row);
        // Braced initialisers run from left to right, so the columns are read in this order and
        // stored_predicates runs after the first three. Nothing in the record may be used until
        // ok() is checked below.
        SmartAlbumRecord record{.smart_album_id = r.get<Uuid>("smart_album_id"),
                                .title = r.get<std::string>("title"),
                                .match_mode = r.get<std::string>("match_mode"),
                                .predicates = stored_predicates(r),
                                .sort_order = r.get<std::string>("sort_order"),
                                .updated_at = r.get<ambrisa::db::Timestamp>("updated_at")};
        if (!r.ok()) return std::unexpected(r.error());
        return record;
      });
}

// Gives the stored match mode, rules and sort order under the title passed in; the stored title is
// not read. The result is not validated here, but create_smart_album and update_smart_album do so
// when it is passed on to them. An unknown album is an error, not an empty result.
std::expected<SmartAlbumDefinition, DbError> stored_smart_album_definition(const ambrisa::db::Pool& pool,
                                                                          const Uuid& space_id,
                                                                          const Uuid& smart_album_id,
                                                                          std::string title) {
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(conn.error());
  auto rows = (*conn)->query(
      "SELECT match_mode, predicates, sort_order FROM smart_albums WHERE space_id = $1 AND smart_album_id = $2",
      {space_id, smart_album_id});
  if (!rows) return std::unexpected(rows.error());
  if (rows->empty()) return std::unexpected(DbError(DbErrorCode::SmartAlbumNotFound));
  const auto row = (*rows)[0];
  ambrisa::db::RowReader r(row);
  SmartAlbumDefinition definition{.title = std::move(title),
                                  .match_mode = r.get<std::string>("match_mode"),
                                  .predicates = stored_predicates(r),
                                  .sort_order = r.get<std::string>("sort_order")};
  if (!r.ok()) return std::unexpected(r.error());
  return definition;
}

std::expected<RecognizedFilterOptions, DbError> recognized_filter_options(const ambrisa::db::Pool& pool,
                                                                         const Uuid& space_id) {
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(conn.error());
  // Gathers all option kinds in one query over assets that are not trashed or archived and still
  // have a source file that is not missing. GROUP BY removes duplicates after btrim, so 'Lens A'
  // and 'Lens A ' become one option. Only mime types are lowercased: 'image/JPEG' and 'image/jpeg'
  // merge, while makes that differ in case stay separate.
  auto rows = (*conn)->query(
      "WITH visible AS ( SELECT a.media_kind::text AS media_kind, m.camera_make, m.camera_model, m.lens_make, "
      "m.lens_model, m.mime_type FROM library_presentation_assets a JOIN asset_metadata m ON m.asset_id = a.asset_id "
      "WHERE a.space_id = $1 AND a.trashed_at IS NULL AND a.is_archived = false AND EXISTS (SELECT 1 FROM "
      "asset_sources source JOIN library_files file ON file.library_id = source.library_id AND file.relative_path = "
      "source.relative_path WHERE source.asset_id = a.asset_id AND file.state <> 'missing') ), option_values AS ( "
      "SELECT 'camera_make' AS kind, btrim(camera_make) AS value FROM visible UNION ALL SELECT 'camera_model', "
      "btrim(camera_model) FROM visible UNION ALL SELECT 'lens', btrim(lens_model) FROM visible UNION ALL SELECT "
      "'format', lower(btrim(mime_type)) FROM visible UNION ALL SELECT 'media_kind', btrim(media_kind) FROM visible "
      ") SELECT kind, value FROM option_values WHERE value IS NOT NULL AND value <> '' GROUP BY kind, value ORDER BY "
      "kind, lower(value), value",
      {space_id});
  if (!rows) return std::unexpected(rows.error());
  RecognizedFilterOptions options;
  for (const auto& row : *rows) {
    auto kind = row.get<std::string>("kind");
    if (!kind) return std::unexpected(kind.error());
    auto value = row.get<std::string>("value");
    if (!value) return std::unexpected(value.error());
    // The kind names must match the literals in the SQL. A kind without an arm here gives nullptr
    // and its values are dropped silently, so a new UNION ALL branch needs an arm too. Rows arrive
    // sorted by kind and value, so each list is filled in order.
    std::vector<std::string>* target = *kind == "camera_make"    ? &options.camera_makes
                                       : *kind == "camera_model" ? &options.camera_models
                                       : *kind == "lens"         ? &options.lenses
                                       : *kind == "format"       ? &options.formats
                                       : *kind == "media_kind"   ? &options.media_kinds
                                                                 : nullptr;
    if (target) target->push_back(std::move(*value));
  }
  return options;
}

}  // namespace ambrisa::db::catalog

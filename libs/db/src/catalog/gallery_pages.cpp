#include "ambrisa/db/catalog/gallery_pages.hpp"

#include <algorithm>
#include <string_view>

#include "ambrisa/db/catalog/query_builder.hpp"
#include "ambrisa/db/catalog/records_json.hpp"
#include "ambrisa/db/catalog/smart_albums.hpp"
#include "ambrisa/db/catalog/timeline_pages.hpp"
#include "ambrisa/json/json.hpp"

namespace ambrisa::db::catalog {
namespace {

namespace catalog = ambrisa::db::catalog;
using ambrisa::db::DbError;
using ambrisa::db::DbErrorCode;
using ambrisa::platform::Uuid;
using catalog::QueryBuilder;

constexpr std::uint16_t kMaxPage = 500;
constexpr std::size_t kMaxSeedBytes = 128;

// The gallery time: the capture's local wall-clock time read as UTC when the
// current original records one, else the timeline time.
constexpr std::string_view kGalleryTime =
    "COALESCE(CASE WHEN capture.local_time IS NOT NULL THEN capture.local_time::timestamp AT TIME ZONE 'UTC' "
    "END,a.timeline_at)";

// Whether the row `row` (an asset or a page row) has its current grid thumbnail.
std::string grid_ready(std::string_view row) {
  const std::string r(row);
  return "EXISTS (SELECT 1 FROM thumbnail_artifacts grid WHERE grid.asset_id = " + r +
         ".asset_id AND grid.tier = 'grid' AND grid.source_blob_hash = " + r + ".original_blob_hash)";
}

// A failed grid thumbnail with no current one hides an asset from every view but "problems".
constexpr std::string_view kThumbnailNotBroken =
    " AND NOT (EXISTS (SELECT 1 FROM jobs broken_job WHERE broken_job.space_id = a.space_id AND broken_job.kind = "
    "'generate_thumbnail' AND broken_job.state = 'failed' AND broken_job.payload->>'assetId' = a.asset_id::text) "
    "AND NOT EXISTS (SELECT 1 FROM thumbnail_artifacts current_thumbnail WHERE current_thumbnail.asset_id = "
    "a.asset_id AND current_thumbnail.tier = 'grid' AND current_thumbnail.source_blob_hash = a.original_blob_hash))";

// "(" the rules joined by AND ("all") or OR ("any") ")".
void push_rule_group(QueryBuilder& q, std::string_view match_mode,
                     const std::vector<catalog::SmartAlbumPredicate>& rules) {
  if (rules.empty()) return;
  q.push(" AND (");
  for (std::size_t i = 0; i < rules.size(); ++i) {
    if (i > 0) q.push(match_mode == "all" ? " AND " : " OR ");
    q.push("(");
    catalog::push_asset_filters(q, rules[i]);
    q.push(")");
  }
  q.push(")");
}

struct SmartAlbumRules {
  std::string match_mode;
  std::vector<catalog::SmartAlbumPredicate> predicates;
};

// The rules of a smart album of the space; one of another space or none at
// all is refused like a definition without valid rules.
std::expected<SmartAlbumRules, DbError> load_smart_album_rules(const ambrisa::db::Pool& pool, const Uuid& space_id,
                                                               const Uuid& smart_album_id) {
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(conn.error());
  auto row = (*conn)->query_optional(
      "SELECT match_mode, predicates::text AS predicates FROM smart_albums WHERE space_id = $1 AND smart_album_id = $2",
      {space_id, smart_album_id});
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::unexpected(DbError(DbErrorCode::InvalidSmartAlbumPredicates));
  auto mode = (*row)->get<std::string>("match_mode");
  if (!mode) return std::unexpected(mode.error());
  auto text = (*row)->get<std::string>("predicates");
  if (!text) return std::unexpected(text.error());
  auto rules = ambrisa::json::read_text<std::vector<catalog::SmartAlbumPredicate>>(*text);
  if (!rules) return std::unexpected(DbError(ambrisa::db::JsonError{rules.error().message}));
  return SmartAlbumRules{std::move(*mode), std::move(*rules)};
}

// The live files an asset may show: the source row `source` with its file
// `file`, within the request's source and folder.
void push_live_source(QueryBuilder& q, std::string_view source, std::string_view file,
                      const GalleryPageRequest& request) {
  q.push(" AND ").push(file).push(".state <> 'missing'");
  if (request.source_id) q.push(" AND ").push(source).push(".library_id = ").bind(*request.source_id);
  if (request.folder_prefix) q.push(" AND ").push(file).push(".parent_path = ").bind(*request.folder_prefix);
}

// The shown source of the asset `row`: its first live file (by root, then
// path, then source id where two roots are alike) within the request's source
// and folder, with the name and the modification time the sorts use.
// "FROM ... LIMIT 1" for a LATERAL join.
void push_source_of(QueryBuilder& q, std::string_view row, const GalleryPageRequest& request) {
  q.push("SELECT library.root_path || '/' || source.relative_path AS source_path, "
         "regexp_replace(source.relative_path,'^.*[/\\\\]','') AS gallery_name, file.observed_modified_unix_nanos "
         "AS gallery_modified_at FROM asset_sources source JOIN managed_libraries library ON library.library_id = "
         "source.library_id JOIN library_files file ON file.library_id = source.library_id AND file.relative_path "
         "= source.relative_path WHERE source.asset_id = ")
      .push(row)
      .push(".asset_id");
  push_live_source(q, "source", "file", request);
  q.push(" ORDER BY library.root_path, source.relative_path, source.library_id LIMIT 1");
}

// The seed the gallery shuffles by when the request names none. Its order
// has an index (query_indexes), which the statement can use only when the
// seed is written into it rather than bound.
constexpr std::string_view kIndexedSeed = "ambrisa-gallery";

// How the base rows meet the capture evidence of the current original: joined
// where present, only assets that have a local capture time, or only those
// without one (whose gallery time is their timeline time, so the timeline's
// indexes order them). `readable` joins it like `any`, with the time read as
// the captured sort's parts read it (one row: the cursor's).
enum class Evidence { any, readable, with, without };

// The rows one statement part reads: the evidence it meets, a condition of
// its own, whether its rows are walked from the shown source's row (in the
// order of its name or of its file's modification time), and whether the id
// is read from the metadata row (whose index on a value and the id then
// serves the cursor's comparison).
struct BaseShape {
  Evidence evidence = Evidence::any;
  std::string_view condition;
  bool by_source = false;
  bool id_from_metadata = false;
};

// The evidence of the current original that records a local time. The
// planner would take the id and blob equalities as independent and expect
// almost no rows (so sort the whole set rather than walk the capture-time
// index); the blob test as a plain filter keeps its estimate near the truth.
constexpr std::string_view kEvidenceWithLocalTime =
    "asset_capture_time_evidence capture ON capture.asset_id = a.asset_id AND COALESCE(capture.source_blob_hash = "
    "a.original_blob_hash, false) AND local_capture_time_utc(capture.local_time) IS NOT NULL";

// The gallery time of a base row under each way of meeting the evidence
// (local_capture_time_utc is the cast under the name its index uses, NULL for
// a text that is no time the timestamp type holds).
std::string_view gallery_time(Evidence evidence) {
  if (evidence == Evidence::with) return "local_capture_time_utc(capture.local_time)";
  if (evidence == Evidence::without) return "a.timeline_at";
  if (evidence == Evidence::readable) return "COALESCE(local_capture_time_utc(capture.local_time), a.timeline_at)";
  return kGalleryTime;
}

// The base rows: every asset of the request's set with the columns of its
// summary and the values each sort orders by, as one SELECT. The shown source
// and the grid thumbnail are left to the page (an asset qualifies by having a
// shown source, so only its existence is tested here). With `by_source`, the
// rows are walked from their shown source's row of asset_sources (a live
// source with no earlier one, by the shown source's order), whose name index
// gives them in name order and its file's index in modification order.
// `id_bound` (a comparison and its right side, or empty) bounds the asset id
// on both sides of the metadata join, so that either index may start there.
void push_base(QueryBuilder& q, const Uuid& space_id, const Uuid& face_profile_id, const GalleryPageRequest& request,
               std::string_view view, const std::optional<SmartAlbumRules>& smart, const BaseShape& shape,
               std::string_view id_bound) {
  const std::string_view time = gallery_time(shape.evidence);
  const bool sized = request.sort.field == "size";
  // Walked by a source, by capture time or by a metadata value, the id is
  // read from the source, evidence or metadata row so that that index's
  // (value, asset id) order also serves the cursor's comparison.
  if (shape.by_source) q.push("SELECT name_source.asset_id");
  else if (shape.evidence == Evidence::with) q.push("SELECT capture.asset_id");
  else if (shape.id_from_metadata) q.push("SELECT m.asset_id");
  else q.push("SELECT a.asset_id");
  q.push(", a.original_blob_hash, a.media_kind, a.is_favorite, a.is_archived, "
         "a.trashed_at IS NOT NULL AS is_trashed, a.rating, a.pick_state, a.color_label, m.mime_type, m.pixel_width, "
         "m.pixel_height, m.duration_millis, m.orientation, m.captured_at, m.latitude, m.longitude, m.camera_make, "
         "m.camera_model, m.lens_make, m.lens_model, m.iso, m.f_number, m.focal_length_mm, a.imported_at AS "
         "gallery_created_at, ")
      .push(sized ? "b.byte_length" : "NULL::bigint")
      .push(" AS gallery_byte_length, ")
      .push(time)
      .push(" AS gallery_sort_at, ");
  if (shape.by_source) {
    q.push("regexp_replace(name_source.relative_path,'^.*[/\\\\]','') AS gallery_name_key, "
           "name_file.observed_modified_unix_nanos AS gallery_modified_key, name_library.root_path || '/' || "
           "name_source.relative_path AS source_path, regexp_replace(name_source.relative_path,'^.*[/\\\\]','') AS "
           "gallery_name, name_file.observed_modified_unix_nanos AS gallery_modified_at, ");
  } else {
    q.push("src.source_path, src.gallery_name, src.gallery_modified_at, ");
  }
  // The album position and the shuffle key are read only by their own sorts
  // (a card shows neither), so other sorts spend no lookup or hash on them.
  if (request.album_id && request.sort.field == "manual") {
    q.push("(SELECT position.position FROM album_assets position WHERE position.album_id = ")
        .bind(*request.album_id)
        .push(" AND position.asset_id = a.asset_id)");
  } else {
    q.push("NULL::bigint");
  }
  q.push(" AS gallery_position, ");
  if (request.sort.field != "random") {
    q.push("NULL::text");
  } else {
    q.push("md5(a.asset_id::text || ");
    // The default seed is a constant of this file, never the request's text.
    if (request.sort.random_seed == kIndexedSeed) {
      q.push("'").push(kIndexedSeed).push("'");
    } else {
      q.bind(request.sort.random_seed);
    }
    q.push("::text)");
  }
  q.push(" AS gallery_random FROM ");
  if (shape.by_source) {
    q.push("asset_sources name_source JOIN library_files name_file ON name_file.library_id = name_source.library_id "
           "AND name_file.relative_path = name_source.relative_path JOIN managed_libraries name_library ON "
           "name_library.library_id = name_source.library_id JOIN library_presentation_assets a ON a.asset_id = "
           "name_source.asset_id");
  } else {
    q.push("library_presentation_assets a");
  }
  q.push(" JOIN asset_metadata m ON m.asset_id = a.asset_id");
  // Every asset has its original's blob row (a non-null reference), so the
  // join drops nothing; it is read only for the sort that needs the size.
  if (sized) q.push(" JOIN blobs b ON b.blob_hash = a.original_blob_hash");
  // The shown source, read once: an asset without one is no base row.
  if (!shape.by_source) {
    q.push(" JOIN LATERAL (");
    push_source_of(q, "a", request);
    q.push(") src ON true");
  }
  if (shape.evidence == Evidence::any || shape.evidence == Evidence::readable) {
    q.push(" LEFT JOIN asset_capture_time_evidence capture ON capture.asset_id = a.asset_id AND "
           "capture.source_blob_hash = a.original_blob_hash");
  }
  if (shape.evidence == Evidence::with) q.push(" JOIN ").push(kEvidenceWithLocalTime);
  q.push(" WHERE a.space_id = ").bind(space_id);
  if (!id_bound.empty()) q.push(" AND a.asset_id ").push(id_bound).push(" AND m.asset_id ").push(id_bound);
  if (shape.by_source) {
    push_live_source(q, "name_source", "name_file", request);
    q.push(" AND NOT EXISTS (SELECT 1 FROM asset_sources source JOIN managed_libraries library ON library.library_id "
           "= source.library_id JOIN library_files file ON file.library_id = source.library_id AND "
           "file.relative_path = source.relative_path WHERE source.asset_id = a.asset_id");
    push_live_source(q, "source", "file", request);
    q.push(" AND (library.root_path, source.relative_path, source.library_id) < (name_library.root_path, "
           "name_source.relative_path, name_source.library_id))");
  }
  if (shape.evidence == Evidence::without) {
    q.push(" AND NOT EXISTS (SELECT 1 FROM asset_capture_time_evidence capture WHERE capture.asset_id = a.asset_id "
           "AND capture.source_blob_hash = a.original_blob_hash AND local_capture_time_utc(capture.local_time) IS NOT "
           "NULL)");
  }
  q.push(shape.condition);
  // Albums and tags show their archived members too; never trashed ones.
  if (request.album_id || request.tag_id) q.push(" AND a.trashed_at IS NULL");
  else q.push(" AND (").push(view).push(")");
  if (request.collection != "problems") q.push(kThumbnailNotBroken);
  if (request.library_id) {
    q.push(" AND EXISTS (SELECT 1 FROM library_asset_memberships membership WHERE membership.space_id = a.space_id "
           "AND membership.asset_id = a.asset_id AND membership.library_id = ")
        .bind(*request.library_id)
        .push(")");
  }
  if (request.excluded_source_id) {
    q.push(" AND NOT EXISTS (SELECT 1 FROM asset_sources out_source WHERE out_source.asset_id = a.asset_id AND "
           "out_source.library_id = ")
        .bind(*request.excluded_source_id)
        .push(")");
  }
  if (request.start_at) q.push(" AND ").push(time).push(" >= ").bind(*request.start_at);
  if (request.end_at) q.push(" AND ").push(time).push(" < ").bind(*request.end_at);
  if (request.album_id) {
    q.push(" AND EXISTS (SELECT 1 FROM album_assets member JOIN albums album ON album.album_id = member.album_id "
           "WHERE album.space_id = a.space_id AND member.asset_id = a.asset_id AND member.album_id = ")
        .bind(*request.album_id)
        .push(")");
  }
  if (request.tag_id) {
    q.push(" AND EXISTS (SELECT 1 FROM asset_tags member_tag JOIN tags child ON child.tag_id = member_tag.tag_id AND "
           "child.space_id = a.space_id JOIN tags parent ON parent.space_id = a.space_id AND parent.tag_id = ")
        .bind(*request.tag_id)
        .push(" WHERE member_tag.asset_id = a.asset_id AND (child.path=parent.path OR "
              "left(child.path,length(parent.path)+1)=parent.path || '/'))");
  }
  if (request.person_id) {
    q.push(" AND EXISTS (SELECT 1 FROM person_memberships person_member WHERE person_member.space_id = a.space_id AND "
           "person_member.asset_id = a.asset_id AND person_member.state <> 'removed' AND person_member.person_id = ")
        .bind(*request.person_id)
        .push(" AND person_member.face_profile_id = ")
        .bind(face_profile_id)
        .push(")");
  }
  if (smart) push_rule_group(q, smart->match_mode, smart->predicates);
  push_rule_group(q, request.match_mode, request.predicates);
}

// The sort and the view of a request, after its checks that need no catalog.
struct GalleryOrder {
  catalog::GallerySortSql order;
  std::string_view view;
};

std::expected<GalleryOrder, DbError> check_request(const GalleryPageRequest& request) {
  if (request.limit == 0 || request.limit > kMaxPage) return std::unexpected(DbError(DbErrorCode::InvalidPageSize));
  if (request.sort.random_seed.size() > kMaxSeedBytes) return std::unexpected(DbError(DbErrorCode::InvalidSmartAlbumSort));
  auto order = catalog::gallery_sort_sql(request.sort);
  if (!order) return std::unexpected(order.error());
  auto view = catalog::asset_view_predicate(request.collection);
  if (!view) return std::unexpected(view.error());
  if (request.sort.field == "manual" && !request.album_id) {
    return std::unexpected(DbError(DbErrorCode::InvalidSmartAlbumSort));
  }
  return GalleryOrder{*order, *view};
}

// One part of the page statement: the rows of one shape, with the sort value
// and missing test over the base's columns. A sort whose rows fall into parts
// that each have an index in the sort's order is read as those parts, each
// walked up to the page's size, and merged.
struct SortPart {
  BaseShape shape;
  std::string_view value;
  std::string_view missing;  // "false", "true", or a test over the row
};

std::vector<SortPart> sort_parts(const GallerySort& sort, const catalog::GallerySortSql& order) {
  // The gallery time is the local capture time where the current original
  // records one, else the timeline time: the two sets are ordered apart.
  if (sort.field == "captured") {
    return {{{Evidence::without, "", false}, order.sort_expression, "false"},
            {{Evidence::with, "", false}, order.sort_expression, "false"}};
  }
  // Known sizes in the blob size index's order, then the unknown ones.
  if (sort.field == "size") {
    return {{{Evidence::any, " AND b.byte_length IS NOT NULL", false}, "gallery_byte_length", "false"},
            {{Evidence::any, " AND b.byte_length IS NULL", false}, "0::bigint", "true"}};
  }
  // Every source row has a path and every file a modification time, so
  // neither is ever missing; the rows come in the order of the source name
  // index or of the file modification index.
  if (sort.field == "name") return {{{Evidence::any, "", true}, "COALESCE(lower(gallery_name_key),'') COLLATE \"C\"", "false"}};
  if (sort.field == "modified") return {{{Evidence::any, "", true}, "gallery_modified_key", "false"}};
  // Known durations and pixel counts in their metadata index's order, then
  // the assets without one.
  if (sort.field == "duration") {
    return {{{Evidence::any, " AND m.duration_millis IS NOT NULL", false, true}, "duration_millis", "false"},
            {{Evidence::any, " AND m.duration_millis IS NULL", false, true}, "0::bigint", "true"}};
  }
  if (sort.field == "dimensions") {
    return {{{Evidence::any, " AND m.pixel_width IS NOT NULL AND m.pixel_height IS NOT NULL", false, true},
             "pixel_width::bigint*pixel_height::bigint", "false"},
            {{Evidence::any, " AND (m.pixel_width IS NULL OR m.pixel_height IS NULL)", false, true}, "0::bigint",
             "true"}};
  }
  return {{{}, order.sort_expression, order.missing_test}};
}

Statement build_statement(const Uuid& space_id, const Uuid& face_profile_id, const GalleryPageRequest& request,
                          const GalleryOrder& checked, const std::optional<SmartAlbumRules>& smart) {
  const catalog::GallerySortSql& order = checked.order;
  const std::vector<SortPart> parts = sort_parts(request.sort, order);
  // The page size (checked to be 1 to 500) is written as a number: with a
  // bound limit the planner's generic plan guesses a tenth of the set and
  // sorts it, so every call would be planned afresh (tens of milliseconds at a
  // million assets); with the number the cached plan walks the index.
  const std::string limit = std::to_string(request.limit);
  const auto push_ranked = [&](QueryBuilder& q, const SortPart& part, std::string_view id_bound = {}) {
    q.push("(SELECT base.*, ").push(part.value).push(" AS sort_value, (").push(part.missing)
        .push(") AS sort_missing FROM (");
    push_base(q, space_id, face_profile_id, request, checked.view, smart, part.shape, id_bound);
    q.push(") base)");
  };
  // Parts whose rows all have their value are merged by the (value, asset id)
  // pair alone: ordered alike, they are read in step (a merge that stops at
  // the page's size) instead of each up to the page's size and sorted.
  const bool merge_by_pair =
      parts.size() > 1 && std::all_of(parts.begin(), parts.end(), [](const SortPart& p) { return p.missing == "false"; });
  const auto push_order = [&](QueryBuilder& q, std::string_view rows) {
    q.push(" ORDER BY ");
    if (!merge_by_pair || std::string_view(rows) == "page") q.push(rows).push(".sort_missing ASC, ");
    q.push(rows).push(".sort_value ")
        .push(order.direction)
        .push(", ").push(rows).push(".asset_id ")
        .push(order.direction);
  };
  QueryBuilder q;
  if (request.after) {
    // The cursor's row is read once, with the sort's own rule (none gives no rows).
    q.push("WITH cursor AS MATERIALIZED (SELECT sort_missing, sort_value, asset_id FROM ");
    push_ranked(q, parts.size() == 1 ? parts.front()
                                     : SortPart{{Evidence::readable, "", false}, order.sort_expression, order.missing_test});
    q.push(" ranked WHERE asset_id = ").bind(*request.after).push(")");
  }
  // The page's rows get their grid thumbnail here.
  q.push(" SELECT page.*, ")
      .push(grid_ready("page"))
      .push(" AS grid_thumbnail_ready FROM (");
  // The rows of one part after the cursor: those with a value before those
  // without one, then the (value, asset id) pair in the sort's direction. The
  // cursor's values as scalars keep the pair's comparison one an index can
  // start from; the value's own bound (implied by the pair) lets an index of
  // the value alone start there too.
  const auto push_part = [&](const SortPart& part) {
    // Rows without a value all sort by 0, as the cursor does when it has
    // none: after a cursor with a value every row comes, after one without
    // the rows past its id. Written as a bound on the id (from the lowest or
    // the highest id when every row comes), an index of the id starts there.
    const bool ascending = order.comparator == std::string_view(">");
    std::string id_bound;
    if (request.after && part.missing == "true") {
      id_bound = std::string(ascending ? ">=" : "<=") + " COALESCE((SELECT asset_id FROM cursor WHERE sort_missing), '" +
                 (ascending ? "00000000-0000-0000-0000-000000000000" : "ffffffff-ffff-ffff-ffff-ffffffffffff") +
                 "'::uuid)";
    }
    q.push(" SELECT ranked.* FROM ");
    push_ranked(q, part, id_bound);
    q.push(" ranked");
    const std::string pair = std::string(" (ranked.sort_value, ranked.asset_id) ") + std::string(order.comparator) +
                             " ((SELECT sort_value FROM cursor), (SELECT asset_id FROM cursor))";
    if (!request.after) {
    } else if (part.missing == "false") {
      q.push(" WHERE (SELECT sort_missing FROM cursor) = false AND").push(pair)
          .push(" AND ranked.sort_value ")
          .push(order.comparator)
          .push("= (SELECT sort_value FROM cursor)");
    } else if (part.missing == "true") {
      // The id bound sits in the base rows; the cursor's own row is not one of them.
      q.push(" WHERE EXISTS (SELECT 1 FROM cursor) AND ranked.asset_id IS DISTINCT FROM (SELECT asset_id FROM cursor "
             "WHERE sort_missing)");
    } else {
      q.push(", cursor WHERE (ranked.sort_missing > cursor.sort_missing OR (ranked.sort_missing = "
             "cursor.sort_missing AND (ranked.sort_value, ranked.asset_id) ")
          .push(order.comparator)
          .push(" (cursor.sort_value, cursor.asset_id)))");
    }
    push_order(q, "ranked");
    q.push(" LIMIT ").push(limit);
  };
  if (parts.size() == 1) {
    push_part(parts.front());
  } else {
    q.push(" SELECT merged.* FROM (");
    for (std::size_t i = 0; i < parts.size(); ++i) {
      q.push(i == 0 ? "(" : " UNION ALL (");
      push_part(parts[i]);
      q.push(")");
    }
    q.push(") merged");
    push_order(q, "merged");
    q.push(" LIMIT ").push(limit);
  }
  q.push(") page");
  push_order(q, "page");
  return Statement{q.sql(), q.params()};
}

}  // namespace

std::expected<Statement, DbError> gallery_page_statement(const Uuid& space_id, const Uuid& face_profile_id,
                                                        const GalleryPageRequest& request) {
  auto checked = check_request(request);
  if (!checked) return std::unexpected(checked.error());
  return build_statement(space_id, face_profile_id, request, *checked, std::nullopt);
}

std::expected<std::vector<catalog::AssetSummary>, DbError> gallery_page_query(const ambrisa::db::Pool& pool,
                                                                              const Uuid& space_id,
                                                                              const Uuid& face_profile_id,
                                                                              const GalleryPageRequest& request) {
  auto checked = check_request(request);
  if (!checked) return std::unexpected(checked.error());
  // A folder names a folder of one source: without the source nothing matches.
  if (request.folder_prefix && !request.source_id) return std::vector<catalog::AssetSummary>{};
  if (!request.predicates.empty()) {
    const SmartAlbumDefinition filter{"gallery filter", request.match_mode, request.predicates, "timeline_desc"};
    if (auto valid = count_space_tags(pool, space_id, filter); !valid) return std::unexpected(valid.error());
  } else if (request.match_mode != "all" && request.match_mode != "any") {
    return std::unexpected(DbError(DbErrorCode::InvalidSmartAlbumMatchMode));
  }
  std::optional<SmartAlbumRules> smart;
  if (request.smart_album_id) {
    auto loaded = load_smart_album_rules(pool, space_id, *request.smart_album_id);
    if (!loaded) return std::unexpected(loaded.error());
    smart = std::move(*loaded);
  }
  const Statement statement = build_statement(space_id, face_profile_id, request, *checked, smart);
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(conn.error());
  // Prepared once per connection: planning this statement costs more than
  // running it for a page. A page of the whole view (no filter whose value
  // decides how many assets pass it) runs with its generic plan from the first
  // call, which, with the page size written out, walks the indexes the custom
  // plans walk; a filtered page leaves PostgreSQL to weigh the filter's values.
  const bool whole_view = !request.library_id && !request.source_id && !request.excluded_source_id &&
                          !request.start_at && !request.end_at && !request.folder_prefix && !request.album_id &&
                          !request.tag_id && !request.smart_album_id && !request.person_id && request.predicates.empty();
  auto rows = whole_view ? (*conn)->query_prepared_generic(statement.sql, statement.params)
                         : (*conn)->query_prepared(statement.sql, statement.params);
  if (!rows) return std::unexpected(rows.error());
  return ambrisa::db::read_rows<catalog::AssetSummary>(*rows, catalog::decode_asset_row);
}

}  // namespace ambrisa::db::catalog

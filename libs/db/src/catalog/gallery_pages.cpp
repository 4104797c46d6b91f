#include "ambrisa/db/catalog/gallery_pages.hpp"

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

// The shown source of the asset `row`: its first live file (by root, then
// path) within the request's source and folder, with the name and the
// modification time the sorts use. "FROM ... LIMIT 1" for a LATERAL join.
void push_source_of(QueryBuilder& q, std::string_view row, const GalleryPageRequest& request) {
  q.push("SELECT library.root_path || '/' || source.relative_path AS source_path, "
         "regexp_replace(source.relative_path,'^.*[/\\\\]','') AS gallery_name, file.observed_modified_unix_nanos "
         "AS gallery_modified_at FROM asset_sources source JOIN managed_libraries library ON library.library_id = "
         "source.library_id JOIN library_files file ON file.library_id = source.library_id AND file.relative_path "
         "= source.relative_path WHERE source.asset_id = ")
      .push(row)
      .push(".asset_id AND file.state <> 'missing'");
  if (request.source_id) q.push(" AND source.library_id = ").bind(*request.source_id);
  if (request.folder_prefix) q.push(" AND file.parent_path = ").bind(*request.folder_prefix);
  q.push(" ORDER BY library.root_path, source.relative_path LIMIT 1");
}

// The sorts that order by a value of the shown source.
bool sorts_by_source(const GallerySort& sort) { return sort.field == "name" || sort.field == "modified"; }

// The base rows: every asset of the request's set with the columns of its
// summary and the values each sort orders by. With `narrow`, the shown source
// and the grid thumbnail are left to the page (an asset qualifies by having a
// shown source, so only its existence is tested here).
void push_base(QueryBuilder& q, const Uuid& space_id, const Uuid& face_profile_id, const GalleryPageRequest& request,
               std::string_view view, const std::optional<SmartAlbumRules>& smart, bool narrow) {
  q.push("WITH base AS (SELECT a.asset_id, a.original_blob_hash, a.media_kind, a.is_favorite, a.is_archived, "
         "a.trashed_at IS NOT NULL AS is_trashed, a.rating, a.pick_state, a.color_label, m.mime_type, m.pixel_width, "
         "m.pixel_height, m.duration_millis, m.orientation, m.captured_at, m.latitude, m.longitude, m.camera_make, "
         "m.camera_model, m.lens_make, m.lens_model, m.iso, m.f_number, m.focal_length_mm, a.imported_at AS "
         "gallery_created_at, b.byte_length AS gallery_byte_length, ")
      .push(kGalleryTime)
      .push(" AS gallery_sort_at, ");
  if (!narrow) {
    q.push("src.source_path, src.gallery_name, src.gallery_modified_at, ")
        .push(grid_ready("a"))
        .push(" AS grid_thumbnail_ready, ");
  }
  if (request.album_id) {
    q.push("(SELECT position.position FROM album_assets position WHERE position.album_id = ")
        .bind(*request.album_id)
        .push(" AND position.asset_id = a.asset_id)");
  } else {
    q.push("NULL::bigint");
  }
  q.push(" AS gallery_position, md5(a.asset_id::text || ")
      .bind(request.sort.random_seed)
      .push("::text) AS gallery_random FROM library_presentation_assets a JOIN asset_metadata m ON m.asset_id = "
            "a.asset_id JOIN blobs b ON b.blob_hash = a.original_blob_hash LEFT JOIN asset_capture_time_evidence "
            "capture ON capture.asset_id = a.asset_id AND capture.source_blob_hash = a.original_blob_hash");
  if (!narrow) {
    q.push(" JOIN LATERAL (");
    push_source_of(q, "a", request);
    q.push(") src ON true");
  }
  q.push(" WHERE a.space_id = ").bind(space_id);
  if (narrow) {
    q.push(" AND EXISTS (");
    push_source_of(q, "a", request);
    q.push(")");
  }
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
  if (request.start_at) q.push(" AND ").push(kGalleryTime).push(" >= ").bind(*request.start_at);
  if (request.end_at) q.push(" AND ").push(kGalleryTime).push(" < ").bind(*request.end_at);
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
  q.push(")");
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

Statement build_statement(const Uuid& space_id, const Uuid& face_profile_id, const GalleryPageRequest& request,
                          const GalleryOrder& checked, const std::optional<SmartAlbumRules>& smart) {
  const catalog::GallerySortSql& order = checked.order;
  // A sort whose missing test is the constant false has no missing values.
  const bool never_missing = order.missing_test == "false";
  // Unless the sort needs it, the shown source is read for the page's rows only.
  const bool narrow = !sorts_by_source(request.sort);
  QueryBuilder q;
  push_base(q, space_id, face_profile_id, request, checked.view, smart, narrow);
  // The narrow page's rows get their shown source and grid thumbnail here.
  const std::string page_start =
      narrow ? " SELECT page.*, src.source_path, src.gallery_name, src.gallery_modified_at, " + grid_ready("page") +
                   " AS grid_thumbnail_ready FROM ("
             : "";
  // Not materialized: the page and the cursor each read the set with their
  // own conditions, so an index in the sort's order serves the page and the
  // cursor is one lookup, instead of the whole set being built first.
  q.push(", ranked AS NOT MATERIALIZED (SELECT base.*, ")
      .push(order.sort_expression)
      .push(" AS sort_value, (")
      .push(order.missing_test)
      .push(") AS sort_missing FROM base)");
  if (request.after) {
    // The cursor's row is read once (none gives no rows); after it come the
    // rows with a value before those without one, then the (value, asset id)
    // pair in the sort's direction.
    q.push(", cursor AS MATERIALIZED (SELECT sort_missing, sort_value, asset_id FROM ranked WHERE asset_id = ")
        .bind(*request.after)
        .push(")");
    if (never_missing) {
      // No row is missing its value, so only the pair decides; the cursor's
      // values as scalars keep the comparison one an index can start from.
      q.push(page_start).push(" SELECT ranked.* FROM ranked WHERE (ranked.sort_value, ranked.asset_id) ")
          .push(order.comparator)
          .push(" ((SELECT sort_value FROM cursor), (SELECT asset_id FROM cursor))");
    } else {
      q.push(page_start).push(" SELECT ranked.* FROM ranked, cursor WHERE (ranked.sort_missing > cursor.sort_missing OR "
             "(ranked.sort_missing = cursor.sort_missing AND (ranked.sort_value, ranked.asset_id) ")
          .push(order.comparator)
          .push(" (cursor.sort_value, cursor.asset_id)))");
    }
  } else {
    q.push(page_start).push(" SELECT ranked.* FROM ranked");
  }
  const auto push_order = [&](std::string_view rows) {
    q.push(" ORDER BY ").push(rows).push(".sort_missing ASC, ").push(rows).push(".sort_value ")
        .push(order.direction)
        .push(", ").push(rows).push(".asset_id ")
        .push(order.direction);
  };
  push_order("ranked");
  q.push(" LIMIT ").bind(static_cast<std::int64_t>(request.limit));
  if (narrow) {
    q.push(") page JOIN LATERAL (");
    push_source_of(q, "page", request);
    q.push(") src ON true");
    push_order("page");
  }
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
  // running it for a page, and the request's shapes are few.
  auto rows = (*conn)->query_prepared(statement.sql, statement.params);
  if (!rows) return std::unexpected(rows.error());
  return ambrisa::db::read_rows<catalog::AssetSummary>(*rows, catalog::decode_asset_row);
}

}  // namespace ambrisa::db::catalog

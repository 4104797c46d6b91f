/*
 * Builds and runs the SQL that lists assets, and turns the names of sorts, gallery fields and
 * views into fixed SQL pieces. asset_page_query checks a request, then writes select list,
 * visibility test, predicates, person filter, cursor and order into one QueryBuilder, binding
 * values as it goes; list_asset_page runs the result. Rows are decoded by decode_asset_row, so the
 * select list and that decoder must change together. The select and filter fragments rely on the
 * aliases a for the asset and m for its metadata, which the surrounding statement has to define.
 */
#include "ambrisa/db/catalog/assets.hpp"

#include "ambrisa/platform/utf8.hpp"

#include <array>
#include <utility>

namespace ambrisa::db::catalog {
namespace {

// Ends before FROM, with a trailing space, so that a caller can append its own source tables. The
// column names, including the alias is_trashed, are the ones decode_asset_row looks up.
constexpr std::string_view kSummaryColumns =
    "SELECT a.asset_id, a.original_blob_hash, a.media_kind, a.is_favorite, a.is_archived, "
    "a.trashed_at IS NOT NULL AS is_trashed, a.rating, a.pick_state, a.color_label, m.mime_type, "
    "m.pixel_width, m.pixel_height, m.duration_millis, m.orientation, m.captured_at, m.latitude, "
    "m.longitude, m.camera_make, m.camera_model, m.lens_make, m.lens_model, m.iso, m.f_number, "
    "m.focal_length_mm ";

// Leaves its last parenthesis open for the predicate list; asset_page_query closes it. An asset
// counts as visible while at least one of its source files is not missing, so losing one of two
// copies does not hide it.
constexpr std::string_view kVisibleAssets =
    " AND a.trashed_at IS NULL AND a.is_archived = false AND EXISTS (SELECT 1 FROM asset_sources source "
    "JOIN library_files file ON file.library_id = source.library_id AND file.relative_path = "
    "source.relative_path WHERE source.asset_id = a.asset_id AND file.state <> 'missing') AND (";

// Bounds both the page limit and the number of ids in one detail request.
constexpr std::size_t kMaxPage = 500;

// Appends "(<first> AND <second>)" with either bound left out when absent.
template <class T, class Convert>
void push_range(QueryBuilder& builder, std::string_view lower, const std::optional<T>& minimum, std::string_view upper,
                const std::optional<T>& maximum, Convert convert) {
  // The parentheses keep the range one unit when predicates are joined with OR. An ISO range of
  // 100 to 400 becomes (m.iso >= 100 AND m.iso <= 400) with both numbers bound; with only the
  // minimum it is (m.iso >= 100).
  builder.push("(");
  if (minimum) builder.push(lower).bind(convert(*minimum));
  if (minimum && maximum) builder.push(" AND ");
  if (maximum) builder.push(upper).bind(convert(*maximum));
  builder.push(")");
}

// Only the value is trimmed and lowered here, so the column expression has to bring its own
// lower(). The camera and lens callers also coalesce null to an empty string, which means a blank
// value matches assets that have no such metadata.
void push_case_insensitive(QueryBuilder& builder, std::string_view column_expression, const std::string& value) {
  builder.push(column_expression).push(" = lower(").bind(std::string(platform::trim_unicode_whitespace(value))).push(")");
}

// Visitor with one overload for each predicate type; std::visit picks it at compile time, so a new
// alternative without an overload fails to build. An overload writes one boolean expression and no
// joiner, and must put parentheses around a top-level OR because the caller may join with AND.
struct FilterWriter {
  QueryBuilder& b;

  void operator()(const predicate::Favorite& p) const { b.push("a.is_favorite = ").bind(p.value); }
  void operator()(const predicate::RatingAtLeast& p) const {
    b.push("a.rating >= ").bind(static_cast<std::int16_t>(p.value));
  }
  void operator()(const predicate::PickState& p) const { b.push("a.pick_state = ").bind(p.value); }
  void operator()(const predicate::ColorLabel& p) const {
    b.push("a.color_label = ").bind(std::string(platform::trim_unicode_whitespace(p.value)));
  }
  void operator()(const predicate::MediaKind& p) const { b.push("a.media_kind = ").bind(p.value); }
  void operator()(const predicate::Tag& p) const {
    // Matches the tag itself and everything below it in the path tree. For root path "trips" the
    // first 6 characters of the child must be "trips/", so "trips/rome" matches and "tripsy" does
    // not. Comparing with left() instead of LIKE keeps % and _ in a tag path as plain characters.
    b.push(
        "EXISTS (SELECT 1 FROM tags root JOIN tags child ON child.space_id = root.space_id AND (child.path = "
        "root.path OR left(child.path, length(root.path) + 1) = root.path || '/') JOIN asset_tags member ON "
        "member.tag_id = child.tag_id WHERE root.space_id = a.space_id AND root.tag_id = ")
        .bind(p.tag_id)
        .push(" AND member.asset_id = a.asset_id)");
  }
  void operator()(const predicate::CameraMake& p) const {
    push_case_insensitive(b, "lower(coalesce(m.camera_make, ''))", p.value);
  }
  void operator()(const predicate::CameraModel& p) const {
    push_case_insensitive(b, "lower(coalesce(m.camera_model, ''))", p.value);
  }
  void operator()(const predicate::LensModel& p) const {
    push_case_insensitive(b, "lower(coalesce(m.lens_model, ''))", p.value);
  }
  void operator()(const predicate::IsoRange& p) const {
    push_range(b, "m.iso >= ", p.minimum, "m.iso <= ", p.maximum,
               [](std::uint32_t v) { return Param(static_cast<std::int32_t>(v)); });
  }
  void operator()(const predicate::CapturedBetween& p) const {
    // Half-open range: an asset exactly at end_at is left out, so two adjoining ranges never both
    // match it. The ISO range above includes both ends.
    push_range(b, "a.timeline_at >= ", p.start_at, "a.timeline_at < ", p.end_at, [](Timestamp t) { return Param(t); });
  }
  void operator()(const predicate::HasLocation& p) const {
    // One missing coordinate is enough to count as having no location; the two branches are exact
    // opposites.
    b.push(p.value ? "(m.latitude IS NOT NULL AND m.longitude IS NOT NULL)"
                   : "(m.latitude IS NULL OR m.longitude IS NULL)");
  }
  void operator()(const predicate::MetadataText& p) const {
    std::string text = std::string(platform::trim_unicode_whitespace(p.value));
    // The text is bound twice, once against the metadata vector and once against the tag paths.
    // Slashes in a path become spaces, so "trips/rome" can be found by either word. The final
    // three parentheses close the query function, the EXISTS and the outer group.
    b.push("(m.search_vector @@ websearch_to_tsquery('simple', ")
        .bind(text)
        .push(
            ") OR EXISTS (SELECT 1 FROM asset_tags filter_member JOIN tags filter_tag ON filter_tag.tag_id = "
            "filter_member.tag_id WHERE filter_member.asset_id = a.asset_id AND to_tsvector('simple', "
            "replace(filter_tag.path, '/', ' ')) @@ websearch_to_tsquery('simple', ")
        .bind(text)
        .push(")))");
  }
};

// The keyset condition and the order of one smart-album sort.
struct PageOrder {
  // The three parts must agree: a descending order needs "<" in the keyset and an ascending one
  // ">", over the same columns in the same sequence.
  std::string_view name;
  std::string_view keyset_head;  // before the bound space id
  std::string_view order_by;
};

// The asset id comes last in each order as a tie-breaker, which makes the order total, so assets
// with equal times are neither repeated nor skipped between pages. In rating_desc, after a cursor
// asset rated 4, the next page holds assets rated 4 with an earlier time, or the same time and a
// smaller id, and then those rated below 4. The keyset subquery stays open until asset_page_query
// adds the cursor id and the closing parenthesis.
constexpr std::array<PageOrder, 3> kPageOrders{{
    {"rating_desc", " AND (a.rating, a.timeline_at, a.asset_id) < (SELECT rating, timeline_at, asset_id FROM assets WHERE space_id = ",
     " ORDER BY a.rating DESC, a.timeline_at DESC, a.asset_id DESC"},
    {"timeline_asc", " AND (a.timeline_at, a.asset_id) > (SELECT timeline_at, asset_id FROM assets WHERE space_id = ",
     " ORDER BY a.timeline_at ASC, a.asset_id ASC"},
    {"timeline_desc", " AND (a.timeline_at, a.asset_id) < (SELECT timeline_at, asset_id FROM assets WHERE space_id = ",
     " ORDER BY a.timeline_at DESC, a.asset_id DESC"},
}};

// The pointer refers to the static table and stays valid; null means an unknown name, which
// check_page_request turns into an error.
const PageOrder* find_page_order(std::string_view sort_order) {
  for (const auto& order : kPageOrders) {
    if (order.name == sort_order) return &order;
  }
  return nullptr;
}

// The checks of a page request, in their order; none sends a statement.
std::optional<DbErrorCode> check_page_request(std::uint16_t limit, const PageOrder* order,
                                              const std::vector<SmartAlbumPredicate>& predicates) {
  // When several things are wrong the first failing check decides: a limit of 501 with an unknown
  // sort reports the page size. The null test on the order is what lets asset_page_query
  // dereference it later.
  if (limit == 0 || limit > kMaxPage) return DbErrorCode::InvalidPageSize;
  if (order == nullptr) return DbErrorCode::InvalidSmartAlbumSort;
  // An empty rule list would leave "AND ()" in the statement.
  if (predicates.empty()) return DbErrorCode::InvalidSmartAlbumPredicates;
  return std::nullopt;
}

// Failure to get a connection, to run the statement or to decode a row is passed on as the error.
std::expected<std::vector<AssetSummary>, DbError> run_summaries(const Pool& pool, const QueryBuilder& query) {
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(conn.error());
  auto rows = (*conn)->query(query.sql(), query.params());
  if (!rows) return std::unexpected(rows.error());
  return read_rows<AssetSummary>(*rows, decode_asset_row);
}

struct GalleryField {
  std::string_view field;
  std::string_view sort_expression;
  std::string_view missing_test;
};

// The sort expressions replace null by a fixed value, since a null would make a keyset comparison
// neither true nor false; missing_test tells such rows apart from real zeros or empty names. The
// "C" collation compares by byte value, independent of the database locale. The bigint casts are
// needed before multiplying: 50000 by 50000 is 2500000000, beyond a 32-bit integer.
constexpr std::array<GalleryField, 10> kGalleryFields{{
    {"name", "COALESCE(lower(gallery_name),'') COLLATE \"C\"", "gallery_name IS NULL"},
    {"size", "COALESCE(gallery_byte_length,0)", "gallery_byte_length IS NULL"},
    {"random", "gallery_random COLLATE \"C\"", "false"},
    {"rating", "rating", "false"},
    {"manual", "COALESCE(gallery_position,0)", "gallery_position IS NULL"},
    {"created", "gallery_created_at", "false"},
    {"captured", "gallery_sort_at", "false"},
    {"modified", "COALESCE(gallery_modified_at,0)", "gallery_modified_at IS NULL"},
    {"duration", "COALESCE(duration_millis,0)", "duration_millis IS NULL"},
    {"dimensions", "COALESCE(pixel_width::bigint*pixel_height::bigint,0)", "pixel_width IS NULL OR pixel_height IS NULL"},
}};

// The pieces of a known direction and field, the direction checked first.
std::optional<GallerySortSql> find_gallery_sort(const GallerySort& sort) {
  // Direction and comparator are set as a pair, so a keyset condition built from them follows the
  // sort. The caller's own strings are only compared; the result is filled from literals and the
  // table.
  GallerySortSql result;
  if (sort.direction == "desc") {
    result.direction = "DESC";
    result.comparator = "<";
  } else if (sort.direction == "asc") {
    result.direction = "ASC";
    result.comparator = ">";
  } else {
    return std::nullopt;
  }
  for (const auto& field : kGalleryFields) {
    if (field.field == sort.field) {
      result.sort_expression = field.sort_expression;
      result.missing_test = field.missing_test;
      return result;
    }
  }
  return std::nullopt;
}

constexpr std::string_view kTimelineView = "a.trashed_at IS NULL AND a.is_archived = false";

// Conditions on alias a, by view name. "problems" needs a failed grid thumbnail job and no grid
// thumbnail for the current blob, so a later success removes the asset from the view. "quality"
// judges only the newest signals for the current blob: sharpness 0.25 is enough alone, and
// sharpness 0.30 still qualifies with overall 0.35 and exposure 0.10, but not with exposure 0.20.
constexpr std::array<std::pair<std::string_view, std::string_view>, 9> kViews{{
    {"timeline", kTimelineView},
    {"favorites", "a.trashed_at IS NULL AND a.is_archived = false AND a.is_favorite = true"},
    {"rated", "a.trashed_at IS NULL AND a.is_archived = false AND a.rating > 0"},
    {"picks", "a.trashed_at IS NULL AND a.is_archived = false AND a.pick_state = 'picked'"},
    {"rejects", "a.trashed_at IS NULL AND a.is_archived = false AND a.pick_state = 'rejected'"},
    {"archive", "a.trashed_at IS NULL AND a.is_archived = true"},
    {"trash", "a.trashed_at IS NOT NULL"},
    {"problems",
     "a.trashed_at IS NULL AND a.is_archived = false AND EXISTS (SELECT 1 FROM jobs broken_job WHERE "
     "broken_job.space_id = a.space_id AND broken_job.kind = 'generate_thumbnail' AND broken_job.state = 'failed' "
     "AND broken_job.payload->>'assetId' = a.asset_id::text) AND NOT EXISTS (SELECT 1 FROM thumbnail_artifacts "
     "current_thumbnail WHERE current_thumbnail.asset_id = a.asset_id AND current_thumbnail.tier = 'grid' AND "
     "current_thumbnail.source_blob_hash=a.original_blob_hash)"},
    {"quality",
     "a.trashed_at IS NULL AND a.is_archived = false AND a.media_kind IN ('image', 'live_zevir', 'raw_image') "
     "AND EXISTS (SELECT 1 FROM asset_metadata camera WHERE camera.asset_id = a.asset_id AND "
     "(nullif(btrim(coalesce(camera.camera_make,'')),'') IS NOT NULL OR "
     "nullif(btrim(coalesce(camera.camera_model,'')),'') IS NOT NULL)) AND EXISTS (SELECT 1 FROM "
     "asset_quality_signals quality WHERE quality.asset_id = a.asset_id AND quality.space_id = a.space_id AND "
     "quality.source_blob_hash = a.original_blob_hash AND quality.model_profile_id = (SELECT "
     "latest.model_profile_id FROM asset_quality_signals latest WHERE latest.asset_id = a.asset_id AND "
     "latest.space_id = a.space_id AND latest.source_blob_hash = a.original_blob_hash ORDER BY "
     "latest.computed_at DESC, latest.model_profile_id DESC LIMIT 1) AND (quality.sharpness_score <= 0.25 OR "
     "(quality.overall_score <= 0.40 AND quality.exposure_score <= 0.18)))"},
}};

}  // namespace

std::string_view asset_summary_select() { return kSummaryColumns; }

std::expected<std::vector<AssetSummary>, DbError> run_asset_summaries(const Pool& pool, const QueryBuilder& query) {
  return run_summaries(pool, query);
}

// Adds the bare condition; the caller supplies the joiner and the surrounding parentheses.
void push_asset_filters(QueryBuilder& builder, const SmartAlbumPredicate& predicate) {
  std::visit(FilterWriter{builder}, predicate);
}

std::expected<QueryBuilder, DbError> asset_page_query(const Uuid& space_id, std::string_view match_mode,
                                                      const std::vector<SmartAlbumPredicate>& predicates,
                                                      std::string_view sort_order, std::uint16_t limit,
                                                      const std::optional<PersonFilter>& person,
                                                      const std::optional<Uuid>& cursor) {
  // The lookup may give null here; the check that follows refuses it before the order is used.
  const PageOrder* order = find_page_order(sort_order);
  if (auto refused = check_page_request(limit, order, predicates)) return std::unexpected(DbError(*refused));

  QueryBuilder query;
  query.push(kSummaryColumns)
      .push("FROM library_presentation_assets a JOIN asset_metadata m ON m.asset_id = a.asset_id WHERE a.space_id = ")
      .bind(space_id)
      .push(kVisibleAssets);
  // Any mode other than "all" joins with OR. Two predicates then read AND (first OR second), and
  // the parentheses stop the OR from reaching past the space and visibility tests.
  std::string_view joiner = match_mode == "all" ? " AND " : " OR ";
  for (std::size_t i = 0; i < predicates.size(); ++i) {
    if (i > 0) query.push(joiner);
    push_asset_filters(query, predicates[i]);
  }
  query.push(")");
  // Stands outside the predicate group, so it narrows the result even when the predicates are
  // joined with OR. A membership counts only for the given face profile and while it is not
  // removed.
  if (person) {
    query
        .push(
            " AND EXISTS (SELECT 1 FROM person_memberships membership WHERE membership.space_id = a.space_id AND "
            "membership.asset_id = a.asset_id AND membership.person_id = ")
        .bind(person->person_id)
        .push(" AND membership.face_profile_id = ")
        .bind(person->face_profile_id)
        .push(" AND membership.state <> 'removed')");
  }
  // The cursor is the id of the last asset already seen; its sort values are read again from the
  // table. If that id is not in this space, the subquery gives no row, the comparison is null and
  // the page comes back empty.
  if (cursor) {
    query.push(order->keyset_head).bind(space_id).push(" AND asset_id = ").bind(*cursor).push(")");
  }
  query.push(order->order_by).push(" LIMIT ").bind(static_cast<std::int64_t>(limit));
  return query;
}

std::expected<std::vector<AssetSummary>, DbError> list_asset_page(
    const Pool& pool, const Uuid& space_id, std::string_view match_mode,
    const std::vector<SmartAlbumPredicate>& predicates, std::string_view sort_order, std::uint16_t limit,
    const std::optional<PersonFilter>& person, const std::optional<Uuid>& cursor) {
  // The statement is built before the pool is touched, so a refused request takes no connection.
  auto query = asset_page_query(space_id, match_mode, predicates, sort_order, limit, person, cursor);
  if (!query) return std::unexpected(query.error());
  return run_summaries(pool, *query);
}

std::expected<GallerySortSql, DbError> gallery_sort_sql(const GallerySort& sort) {
  auto pieces = find_gallery_sort(sort);
  if (!pieces) return std::unexpected(DbError(DbErrorCode::InvalidSmartAlbumSort));
  return *pieces;
}

// The returned view points at a string literal and may be kept by the caller.
std::expected<std::string_view, DbError> asset_view_predicate(std::string_view view) {
  for (const auto& [name, predicate] : kViews) {
    if (name == view) return predicate;
  }
  return std::unexpected(DbError(DbErrorCode::InvalidCollection));
}

std::expected<std::vector<AssetSummary>, DbError> fetch_asset_details(const Pool& pool, const Uuid& space_id,
                                                                      const std::vector<Uuid>& asset_ids) {
  // No ids is a valid request with an empty answer, while more than 500 is refused, not cut short.
  if (asset_ids.empty()) return std::vector<AssetSummary>{};
  if (asset_ids.size() > kMaxPage) return std::unexpected(DbError(DbErrorCode::InvalidPageSize));
  // The identifiers travel as one bound uuid[] value in its array text form.
  std::string id_array = "{";
  for (std::size_t i = 0; i < asset_ids.size(); ++i) {
    if (i > 0) id_array.push_back(',');
    id_array.append(asset_ids[i].to_string());
  }
  id_array.push_back('}');
  QueryBuilder query;
  // The placeholders are numbered by hand because $2 is used twice, so the parameters come from a
  // list of their own and not from the builder. Rows follow the order of the request; an id given
  // twice yields one row at its first position, and an id unknown in this space is simply absent.
  // There is no visibility test here, so trashed and archived assets are returned too.
  query.push(kSummaryColumns)
      .push(
          "FROM assets a JOIN asset_metadata m ON m.asset_id = a.asset_id WHERE a.space_id = $1 AND a.asset_id = "
          "ANY($2::uuid[]) ORDER BY array_position($2::uuid[], a.asset_id)");
  Params params{space_id, id_array};
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(conn.error());
  auto rows = (*conn)->query(query.sql(), params);
  if (!rows) return std::unexpected(rows.error());
  return read_rows<AssetSummary>(*rows, decode_asset_row);
}

}  // namespace ambrisa::db::catalog

#include "ambrisa/db/catalog/gallery_pages.hpp"

#include "ambrisa/db/catalog/timeline_pages.hpp"

#include <limits>
#include <string_view>
#include <variant>

#include "ambrisa/db/catalog/query_builder.hpp"
#include "ambrisa/db/catalog/records_json.hpp"
#include "ambrisa/json/json.hpp"

namespace ambrisa::db::catalog {
namespace {

namespace catalog = ambrisa::db::catalog;
namespace predicate = catalog::predicate;
using ambrisa::db::DbError;
using ambrisa::db::DbErrorCode;
using ambrisa::platform::Uuid;
using catalog::QueryBuilder;

constexpr std::uint16_t kMaxPage = 500;
constexpr std::size_t kMaxPredicates = 12;

// The capture's local wall-clock time read as UTC when the original records one, else the timeline time.
constexpr std::string_view kDisplayAt = "COALESCE(evidence.local_time::timestamp AT TIME ZONE 'UTC', a.timeline_at)";

constexpr std::string_view kThumbnailNotBroken =
    " AND NOT (EXISTS (SELECT 1 FROM jobs broken_job WHERE broken_job.space_id = a.space_id AND broken_job.kind = "
    "'generate_thumbnail' AND broken_job.state = 'failed' AND broken_job.payload->>'assetId' = a.asset_id::text) "
    "AND NOT EXISTS (SELECT 1 FROM thumbnail_artifacts current_thumbnail WHERE current_thumbnail.asset_id = "
    "a.asset_id AND current_thumbnail.tier = 'grid' AND current_thumbnail.source_blob_hash = a.original_blob_hash))";

constexpr std::string_view kGridReady =
    "EXISTS (SELECT 1 FROM thumbnail_artifacts grid WHERE grid.asset_id = a.asset_id AND grid.tier = 'grid' AND "
    "grid.source_blob_hash = a.original_blob_hash)";

bool blank(std::string_view text) { return text.find_first_not_of(" \t\r\n\v\f") == std::string_view::npos; }

// A rule the shared filter builder can take: texts not blank, ISO bounds within its integer range.
bool valid_predicate(const catalog::SmartAlbumPredicate& rule) {
  return std::visit(
      [](const auto& p) {
        using P = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<P, predicate::IsoRange>) {
          constexpr auto kMax = static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max());
          return p.minimum.value_or(0) <= kMax && p.maximum.value_or(0) <= kMax;
        } else if constexpr (requires { p.value.size(); }) {
          return !blank(p.value);
        } else {
          return true;
        }
      },
      rule);
}

std::expected<void, DbError> check_rules(std::string_view match_mode,
                                         const std::vector<catalog::SmartAlbumPredicate>& rules) {
  if (match_mode != "all" && match_mode != "any") return std::unexpected(DbError(DbErrorCode::InvalidSmartAlbumMatchMode));
  if (rules.size() > kMaxPredicates) return std::unexpected(DbError(DbErrorCode::InvalidSmartAlbumPredicates));
  for (const auto& rule : rules) {
    if (!valid_predicate(rule)) return std::unexpected(DbError(DbErrorCode::InvalidSmartAlbumPredicates));
  }
  return {};
}

void push_rules(QueryBuilder& q, std::string_view match_mode, const std::vector<catalog::SmartAlbumPredicate>& rules) {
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

struct SmartAlbum {
  std::string match_mode;
  std::vector<catalog::SmartAlbumPredicate> predicates;
};

std::expected<SmartAlbum, DbError> load_smart_album(const ambrisa::db::Pool& pool, const Uuid& space_id,
                                                    const Uuid& smart_album_id) {
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(conn.error());
  auto rows = (*conn)->query(
      "SELECT match_mode, predicates::text AS predicates FROM smart_albums WHERE smart_album_id = $1 AND space_id = $2",
      {smart_album_id, space_id});
  if (!rows) return std::unexpected(rows.error());
  if (rows->empty()) return std::unexpected(DbError(DbErrorCode::SmartAlbumNotFound));
  auto mode = (*rows)[0].get<std::string>("match_mode");
  if (!mode) return std::unexpected(mode.error());
  auto text = (*rows)[0].get<std::string>("predicates");
  if (!text) return std::unexpected(text.error());
  auto rules = ambrisa::json::read_text<std::vector<catalog::SmartAlbumPredicate>>(*text);
  if (!rules) return std::unexpected(DbError(ambrisa::db::JsonError{rules.error().message}));
  return SmartAlbum{std::move(*mode), std::move(*rules)};
}

// The folder prefix without trailing separators; empty means no folder filter.
std::string folder_root(std::string_view prefix) {
  while (!prefix.empty() && (prefix.back() == '/' || prefix.back() == '\\')) prefix.remove_suffix(1);
  return std::string(prefix);
}

}  // namespace

std::expected<std::vector<catalog::AssetSummary>, DbError> gallery_page_query(const ambrisa::db::Pool& pool,
                                                                              const Uuid& space_id,
                                                                              const Uuid& face_profile_id,
                                                                              const GalleryPageRequest& request) {
  if (request.limit == 0 || request.limit > kMaxPage) return std::unexpected(DbError(DbErrorCode::InvalidPageSize));
  if (auto checked = check_rules(request.match_mode, request.predicates); !checked) {
    return std::unexpected(checked.error());
  }
  auto order = catalog::gallery_sort_sql(request.sort);
  if (!order) return std::unexpected(order.error());
  auto view = catalog::asset_view_predicate(request.collection);
  if (!view) return std::unexpected(view.error());
  std::optional<SmartAlbum> smart;
  if (request.smart_album_id) {
    auto loaded = load_smart_album(pool, space_id, *request.smart_album_id);
    if (!loaded) return std::unexpected(loaded.error());
    if (auto checked = check_rules(loaded->match_mode, loaded->predicates); !checked) {
      return std::unexpected(checked.error());
    }
    smart = std::move(*loaded);
  }

  QueryBuilder q;
  // g: every asset of the filtered set with the values each sort orders by.
  q.push("WITH g AS (SELECT a.asset_id, ")
      .push(kDisplayAt)
      .push(" AS gallery_sort_at, a.imported_at AS gallery_created_at, a.rating, m.duration_millis, m.pixel_width, "
            "m.pixel_height, md5(")
      .bind(request.sort.random_seed)
      .push(" || a.asset_id::text) AS gallery_random, first_file.name AS gallery_name, first_file.observed_byte_length "
            "AS gallery_byte_length, first_file.observed_modified_unix_nanos AS gallery_modified_at, ")
      .push(request.album_id ? "member.position" : "NULL::bigint")
      .push(" AS gallery_position FROM library_presentation_assets a JOIN asset_metadata m ON m.asset_id = a.asset_id "
            "LEFT JOIN asset_capture_time_evidence evidence ON evidence.asset_id = a.asset_id AND "
            "evidence.source_blob_hash = a.original_blob_hash AND evidence.local_time IS NOT NULL "
            "LEFT JOIN LATERAL (SELECT regexp_replace(file_source.relative_path, '^.*[/\\\\]', '') AS name, "
            "file.observed_byte_length, file.observed_modified_unix_nanos FROM asset_sources file_source JOIN "
            "library_files file ON file.library_id = file_source.library_id AND file.relative_path = "
            "file_source.relative_path WHERE file_source.asset_id = a.asset_id AND file.state <> 'missing' ORDER BY "
            "file_source.library_id, file_source.relative_path LIMIT 1) first_file ON true ");
  if (request.album_id) {
    q.push("JOIN album_assets member ON member.asset_id = a.asset_id AND member.album_id = ")
        .bind(*request.album_id)
        .push(" JOIN albums album ON album.album_id = member.album_id AND album.space_id = a.space_id ");
  }
  q.push("WHERE a.space_id = ").bind(space_id).push(" AND (").push(*view).push(") AND first_file.name IS NOT NULL");
  if (request.collection != "problems") q.push(kThumbnailNotBroken);
  push_source_scope(q, request.library_id, request.source_id, request.excluded_source_id);
  if (request.start_at) q.push(" AND ").push(kDisplayAt).push(" >= ").bind(*request.start_at);
  if (request.end_at) q.push(" AND ").push(kDisplayAt).push(" < ").bind(*request.end_at);
  if (request.folder_prefix) {
    const std::string root = folder_root(*request.folder_prefix);
    if (!root.empty()) {
      // The folder itself and everything below it.
      q.push(" AND EXISTS (SELECT 1 FROM asset_sources folder_source WHERE folder_source.asset_id = a.asset_id AND "
             "left(folder_source.relative_path, char_length(")
          .bind(root)
          .push("::text) + 1) = ")
          .bind(root + "/")
          .push(")");
    }
  }
  if (request.tag_id) {
    q.push(" AND EXISTS (SELECT 1 FROM asset_tags member_tag JOIN tags tag ON tag.tag_id = member_tag.tag_id JOIN "
           "tags root_tag ON root_tag.space_id = tag.space_id WHERE member_tag.asset_id = a.asset_id AND "
           "root_tag.space_id = a.space_id AND root_tag.tag_id = ")
        .bind(*request.tag_id)
        .push(" AND (tag.tag_id = root_tag.tag_id OR left(tag.path, char_length(root_tag.path) + 1) = root_tag.path || "
              "'/'))");
  }
  if (request.person_id) {
    q.push(" AND EXISTS (SELECT 1 FROM person_memberships person_member WHERE person_member.space_id = a.space_id AND "
           "person_member.asset_id = a.asset_id AND person_member.person_id = ")
        .bind(*request.person_id)
        .push(" AND person_member.face_profile_id = ")
        .bind(face_profile_id)
        .push(" AND person_member.state <> 'removed')");
  }
  if (smart) push_rules(q, smart->match_mode, smart->predicates);
  push_rules(q, request.match_mode, request.predicates);
  q.push("), page AS (SELECT g.asset_id, g.gallery_sort_at, (")
      .push(order->missing_test)
      .push(") AS sort_missing, ")
      .push(order->sort_expression)
      .push(" AS sort_key FROM g");
  if (request.after) {
    // After the cursor: present values before missing ones, then the sort value, then the asset id.
    q.push(", (SELECT (")
        .push(order->missing_test)
        .push(") AS cursor_missing, ")
        .push(order->sort_expression)
        .push(" AS cursor_key, asset_id AS cursor_id FROM g WHERE asset_id = ")
        .bind(*request.after)
        .push(") cursor WHERE ((")
        .push(order->missing_test)
        .push(") > cursor.cursor_missing OR ((")
        .push(order->missing_test)
        .push(") = cursor.cursor_missing AND (")
        .push(order->sort_expression)
        .push(" ")
        .push(order->comparator)
        .push(" cursor.cursor_key OR (")
        .push(order->sort_expression)
        .push(" = cursor.cursor_key AND g.asset_id ")
        .push(order->comparator)
        .push(" cursor.cursor_id))))");
  }
  q.push(" ORDER BY 3 ASC, 4 ")
      .push(order->direction)
      .push(", 1 ")
      .push(order->direction)
      .push(" LIMIT ")
      .bind(static_cast<std::int64_t>(request.limit));
  q.push(") SELECT a.asset_id, a.original_blob_hash, a.media_kind, a.is_favorite, a.is_archived, a.trashed_at IS "
         "NOT NULL AS is_trashed, a.rating, a.pick_state, a.color_label, m.mime_type, m.pixel_width, "
         "m.pixel_height, m.duration_millis, m.orientation, m.captured_at, m.latitude, m.longitude, "
         "m.camera_make, m.camera_model, m.lens_make, m.lens_model, m.iso, m.f_number, m.focal_length_mm, ")
      .push(kGridReady)
      .push(" AS grid_thumbnail_ready, page.gallery_sort_at FROM page JOIN assets a ON a.asset_id = page.asset_id JOIN "
            "asset_metadata m ON m.asset_id = page.asset_id ORDER BY page.sort_missing ASC, page.sort_key ")
      .push(order->direction)
      .push(", page.asset_id ")
      .push(order->direction);

  auto conn = pool.acquire();
  if (!conn) return std::unexpected(conn.error());
  auto rows = (*conn)->query(q.sql(), q.params());
  if (!rows) return std::unexpected(rows.error());
  return ambrisa::db::read_rows<catalog::AssetSummary>(*rows, catalog::decode_asset_row);
}

}  // namespace ambrisa::db::catalog

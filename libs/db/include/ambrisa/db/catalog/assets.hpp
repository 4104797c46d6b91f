#pragma once

// The browse side of the catalog: pages of assets that match a smart-album
// style definition, the shared filter fragments, gallery sorts, the named
// browse views and asset cards by identifier.

#include "ambrisa/db/catalog/blob_hash.hpp"
#include "ambrisa/db/catalog/query_builder.hpp"
#include "ambrisa/db/error.hpp"
#include "ambrisa/db/pool.hpp"
#include "ambrisa/db/row.hpp"
#include "ambrisa/db/value.hpp"
#include "ambrisa/platform/media_kind.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace ambrisa::db::catalog {

using platform::MediaKind;
using platform::media_kind_text;

// "image", "video", "live_zevir", "raw_image", matched exactly; any other text
// is "database returned an invalid media kind: <text>".
std::expected<MediaKind, DbError> media_kind_from_db(std::string_view text);

// One asset as the browse queries return it.
struct AssetSummary {
  Uuid asset_id;
  BlobHash original_blob_hash;
  MediaKind media_kind = MediaKind::Image;
  bool is_favorite = false;
  bool is_archived = false;
  bool is_trashed = false;
  std::int16_t rating = 0;
  std::string pick_state;
  std::string color_label;
  std::string mime_type;
  std::optional<std::int32_t> pixel_width;
  std::optional<std::int32_t> pixel_height;
  std::optional<std::int64_t> duration_millis;
  std::optional<std::int16_t> orientation;
  std::optional<Timestamp> captured_at;
  std::optional<double> latitude;
  std::optional<double> longitude;
  std::optional<std::string> camera_make;
  std::optional<std::string> camera_model;
  std::optional<std::string> lens_make;
  std::optional<std::string> lens_model;
  std::optional<std::int32_t> iso;
  std::optional<double> f_number;
  std::optional<double> focal_length_mm;
  // Filled only when the statement selects these columns.
  std::optional<std::string> source_path;
  std::optional<bool> grid_thumbnail_ready;
  std::optional<Timestamp> gallery_sort_at;
};

// "SELECT " and the 24 columns of an asset card over the asset row `a` and
// its metadata row `m`, ending in a space.
std::string_view asset_summary_select();

// Reads one row into an AssetSummary by column name. A media kind or pick
// state outside the allowed values fails with its catalog error.
std::expected<AssetSummary, DbError> decode_asset_row(const Row& row);

// The rules of a smart album or filter, one struct per kind.
namespace predicate {
struct Favorite { bool value = false; };
struct RatingAtLeast { std::uint8_t value = 0; };
struct PickState { std::string value; };
struct ColorLabel { std::string value; };
struct MediaKind { std::string value; };
struct Tag { Uuid tag_id; };
struct CameraMake { std::string value; };
struct CameraModel { std::string value; };
struct LensModel { std::string value; };
struct IsoRange { std::optional<std::uint32_t> minimum; std::optional<std::uint32_t> maximum; };
struct CapturedBetween { std::optional<Timestamp> start_at; std::optional<Timestamp> end_at; };
struct HasLocation { bool value = false; };
struct MetadataText { std::string value; };
}  // namespace predicate

using SmartAlbumPredicate =
    std::variant<predicate::Favorite, predicate::RatingAtLeast, predicate::PickState, predicate::ColorLabel,
                 predicate::MediaKind, predicate::Tag, predicate::CameraMake, predicate::CameraModel,
                 predicate::LensModel, predicate::IsoRange, predicate::CapturedBetween, predicate::HasLocation,
                 predicate::MetadataText>;

// Appends the condition of one predicate and binds its values. The statement
// must name the asset row `a` (assets or library_presentation_assets) and the
// joined asset_metadata row `m`. Callers validate the definition first (ISO
// bounds within the signed 32-bit range, trimmed texts non-empty).
void push_asset_filters(QueryBuilder& builder, const SmartAlbumPredicate& predicate);

// Narrows a page to the faces of one person under one face-detection profile.
struct PersonFilter {
  Uuid person_id;
  Uuid face_profile_id;
};

// One page of visible assets (not trashed, not archived, at least one source
// file not missing, media-group companions left out) of the space that match
// the predicates, joined with AND when match_mode is "all" and OR otherwise.
// sort_order is "timeline_desc", "timeline_asc" or "rating_desc"; the next page
// is asked for with the last returned asset as cursor. limit is 1 to 500; an
// empty predicate list is refused like an invalid definition.
std::expected<std::vector<AssetSummary>, DbError> list_asset_page(
    const Pool& pool, const Uuid& space_id, std::string_view match_mode,
    const std::vector<SmartAlbumPredicate>& predicates, std::string_view sort_order, std::uint16_t limit,
    const std::optional<PersonFilter>& person, const std::optional<Uuid>& cursor);

// The statement list_asset_page runs, after the same checks (for plans and
// for callers that wrap it).
std::expected<QueryBuilder, DbError> asset_page_query(const Uuid& space_id, std::string_view match_mode,
                                                      const std::vector<SmartAlbumPredicate>& predicates,
                                                      std::string_view sort_order, std::uint16_t limit,
                                                      const std::optional<PersonFilter>& person,
                                                      const std::optional<Uuid>& cursor);

// The gallery's sort: field (name, size, random, rating, manual, created,
// captured, modified, duration, dimensions), direction (asc, desc) and the
// seed of the random order.
struct GallerySort {
  std::string field = "captured";
  std::string direction = "desc";
  std::string random_seed = "ambrisa-gallery";
};

// Fixed SQL pieces with which the gallery page query orders and pages its rows.
struct GallerySortSql {
  std::string_view sort_expression;
  std::string_view missing_test;
  std::string_view direction;   // "ASC" or "DESC"
  std::string_view comparator;  // ">" or "<"
};

std::expected<GallerySortSql, DbError> gallery_sort_sql(const GallerySort& sort);

// The predicate of a browse view (timeline, favorites, rated, picks, rejects,
// archive, trash, problems, quality) over the asset row `a`; any other name
// is "unknown library collection".
std::expected<std::string_view, DbError> asset_view_predicate(std::string_view view);

// Runs a page statement built on asset_summary_select and reads its rows.
std::expected<std::vector<AssetSummary>, DbError> run_asset_summaries(const Pool& pool, const QueryBuilder& query);

// The summaries of up to 500 assets of the space, in the order given (a
// repeated id comes once, at its first place); unknown ids and ids of other
// spaces are skipped. No visibility rule applies.
std::expected<std::vector<AssetSummary>, DbError> fetch_asset_details(const Pool& pool, const Uuid& space_id,
                                                                      const std::vector<Uuid>& asset_ids);

}  // namespace ambrisa::db::catalog

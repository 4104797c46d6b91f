#pragma once

// The gallery page: one page of a collection narrowed by any of the gallery's
// filters (scope, time range, folder, album, tag and its descendants, smart
// album, ad-hoc rules, person) in one of the gallery's sort orders.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "ambrisa/db/catalog/assets.hpp"
#include "ambrisa/db/catalog/timeline_pages.hpp"
#include "ambrisa/db/error.hpp"
#include "ambrisa/db/pool.hpp"

namespace ambrisa::db::catalog {

struct GalleryPageRequest {
  std::string collection = "timeline";
  std::optional<ambrisa::platform::Uuid> library_id;
  std::optional<ambrisa::platform::Uuid> source_id;
  std::optional<ambrisa::platform::Uuid> excluded_source_id;
  std::optional<ambrisa::db::Timestamp> start_at;
  std::optional<ambrisa::db::Timestamp> end_at;
  std::optional<std::string> folder_prefix;
  std::optional<ambrisa::platform::Uuid> album_id;
  std::optional<ambrisa::platform::Uuid> tag_id;
  std::optional<ambrisa::platform::Uuid> smart_album_id;
  std::optional<ambrisa::platform::Uuid> person_id;
  std::vector<ambrisa::db::catalog::SmartAlbumPredicate> predicates;
  std::string match_mode = "all";
  ambrisa::db::catalog::GallerySort sort;
  std::optional<ambrisa::platform::Uuid> after;
  std::uint16_t limit = 240;
};

// At most `limit` (1 to 500) cards ordered by the sort, assets missing the
// sort value last, the asset id (in the sort's direction) breaking ties; the
// page continues after the asset `after` (one outside the filtered set gives
// an empty page). The person filter counts memberships found by the face
// profile `face_profile_id`.
std::expected<std::vector<ambrisa::db::catalog::AssetSummary>, ambrisa::db::DbError> gallery_page_query(
    const ambrisa::db::Pool& pool, const ambrisa::platform::Uuid& space_id,
    const ambrisa::platform::Uuid& face_profile_id, const GalleryPageRequest& request);

// The page statement of a request without smart album or predicates after
// the checks that need no catalog (for plans and benchmarks).
std::expected<Statement, ambrisa::db::DbError> gallery_page_statement(const ambrisa::platform::Uuid& space_id,
                                                                     const ambrisa::platform::Uuid& face_profile_id,
                                                                     const GalleryPageRequest& request);

}  // namespace ambrisa::db::catalog

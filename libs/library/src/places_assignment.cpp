/*
 * Ties the assets of one space to their nearest known places and returns the resulting groups.
 * Pages of assets without evidence for this dataset come from the catalog, each position goes
 * through nearest_place, and usable hits are upserted. The groups are read after the last page, so
 * they reflect this run's writes. The first error ends the whole run.
 */
#include "ambrisa/library/places_assignment.hpp"

#include <algorithm>
#include <limits>

#include "ambrisa/db/catalog/place_evidence.hpp"

namespace ambrisa::library {
namespace {

constexpr std::int64_t kPage = 1000;

bool hex_digest(std::string_view text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

}  // namespace

std::expected<std::vector<PlaceGroup>, db::DbError> assign_asset_places(const db::Pool& pool,
                                                                       const platform::Uuid& space_id,
                                                                       const PlaceIndex& index) {
  std::optional<platform::Uuid> cursor;
  for (;;) {
    // Runs before the first catalog call, so a malformed digest ends the run before any query.
    if (!hex_digest(index.dataset_sha256)) return std::unexpected(db::DbError(db::DbErrorCode::InvalidMapPageSize));
    auto page = db::catalog::list_assets_without_place_evidence(pool, space_id, index.dataset_sha256, cursor, kPage);
    if (!page) return std::unexpected(page.error());
    if (page->empty()) break;
    for (const auto& asset : *page) {
      auto found = nearest_place(index, asset.latitude, asset.longitude);
      if (!found || found->place.admin1.empty()) continue;
      // Ids are unsigned 64-bit but stored signed: 9223372036854775807 still fits, one more would
      // turn negative in the cast below.
      if (found->place.id > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return std::unexpected(db::DbError(db::DbErrorCode::MetadataOutOfRange));
      }
      auto written = db::catalog::upsert_asset_place_evidence(
          pool, {asset.asset_id, space_id, asset.original_blob_hash, index.dataset_sha256,
                 static_cast<std::int64_t>(found->place.id), found->place.country_code, found->place.admin1,
                 found->place.name});
      if (!written) return std::unexpected(written.error());
    }
    // Assets skipped above still have no evidence, so the cursor is what moves the listing past
    // them; without it a page of skipped assets could come back forever.
    cursor = page->back().asset_id;
  }
  auto counts = db::catalog::list_place_groups(pool, space_id, index.dataset_sha256);
  if (!counts) return std::unexpected(counts.error());
  std::vector<PlaceGroup> groups;
  groups.reserve(counts->size());
  for (auto& row : *counts) groups.push_back({std::move(row), index.dataset_sha256});
  return groups;
}

}  // namespace ambrisa::library

#pragma once

// Collections: titled, ordered sets of assets of a space that carry a revision
// for optimistic concurrency. Every change names the revision its caller last
// saw; the collection row is locked and a different revision is refused
// ("collection mutation revision is stale") before anything else, even when
// the change would be empty. A change that altered something raises the
// revision by exactly one and moves updated_at.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ambrisa/db/catalog/assets.hpp"
#include "ambrisa/db/error.hpp"
#include "ambrisa/db/pool.hpp"
#include "ambrisa/platform/uuid.hpp"

namespace ambrisa::db::catalog {

struct CollectionSummary {
  ambrisa::platform::Uuid collection_id;
  ambrisa::platform::Uuid space_id;
  std::string title;
  std::int64_t revision = 0;
  // Members presented, not trashed, with a source file that is not missing.
  std::int64_t item_count = 0;
  // The first presented member in collection order (trashed or missing ones included).
  std::optional<ambrisa::platform::Uuid> cover_asset_id;
  ambrisa::db::Timestamp created_at;
  ambrisa::db::Timestamp updated_at;
};

struct CollectionMutationResult {
  ambrisa::platform::Uuid collection_id;
  std::int64_t revision = 0;
  std::uint16_t changed_count = 0;
};

// A member's place: the keyset of collection pages.
struct CollectionCursor {
  std::int64_t position = 0;
  ambrisa::platform::Uuid asset_id;
};

struct CollectionAssetPage {
  std::vector<AssetSummary> assets;
  std::optional<CollectionCursor> next;
};

// The title rule: trimmed of Unicode White_Space, then 1 to 120 bytes; none otherwise.
std::optional<std::string> collection_title(std::string_view title);

// The space's collections, oldest first (created_at, then id).
std::expected<std::vector<CollectionSummary>, ambrisa::db::DbError> list_collections(
    const ambrisa::db::Pool& pool, const ambrisa::platform::Uuid& space_id);

// One page of the collection's available members in (position, asset) order,
// behind `after`; `next` is set when more follow. limit is 1 to 500 ("collection
// pages are limited to 500 items"); an unknown collection is "collection does
// not exist in the requested Space".
std::expected<CollectionAssetPage, ambrisa::db::DbError> collection_asset_page(
    const ambrisa::db::Pool& pool, const ambrisa::platform::Uuid& space_id,
    const ambrisa::platform::Uuid& collection_id, const std::optional<CollectionCursor>& after, std::uint16_t limit);

// The title is given as the caller typed it; the title rule applies here.
std::expected<ambrisa::platform::Uuid, ambrisa::db::DbError> insert_collection(const ambrisa::db::Pool& pool,
                                                                               const ambrisa::platform::Uuid& space_id,
                                                                               std::string_view title);
std::expected<CollectionMutationResult, ambrisa::db::DbError> retitle_collection(
    const ambrisa::db::Pool& pool, const ambrisa::platform::Uuid& space_id,
    const ambrisa::platform::Uuid& collection_id, std::string_view title, std::int64_t expected_revision);
// False when the space has no such collection.
std::expected<bool, ambrisa::db::DbError> remove_collection(const ambrisa::db::Pool& pool,
                                                            const ambrisa::platform::Uuid& space_id,
                                                            const ambrisa::platform::Uuid& collection_id,
                                                            std::int64_t expected_revision);

// Appends the assets not yet members after the greatest position (1 to 1000 distinct).
std::expected<CollectionMutationResult, ambrisa::db::DbError> add_collection_members(
    const ambrisa::db::Pool& pool, const ambrisa::platform::Uuid& space_id,
    const ambrisa::platform::Uuid& collection_id, const std::vector<ambrisa::platform::Uuid>& asset_ids,
    std::int64_t expected_revision);
// Removes members; when something went, the rest are renumbered 0..n-1 in order.
std::expected<CollectionMutationResult, ambrisa::db::DbError> remove_collection_members(
    const ambrisa::db::Pool& pool, const ambrisa::platform::Uuid& space_id,
    const ambrisa::platform::Uuid& collection_id, const std::vector<ambrisa::platform::Uuid>& asset_ids,
    std::int64_t expected_revision);
// Sets the positions 0..n-1 in the order given, which must name every member once.
std::expected<CollectionMutationResult, ambrisa::db::DbError> reorder_collection_members(
    const ambrisa::db::Pool& pool, const ambrisa::platform::Uuid& space_id,
    const ambrisa::platform::Uuid& collection_id, const std::vector<ambrisa::platform::Uuid>& ordered_asset_ids,
    std::int64_t expected_revision);

}  // namespace ambrisa::db::catalog

#pragma once

// The organising operations as both programs run them: albums, tags, smart
// albums and filters, collections and stacks. Each takes its arguments already
// read (the server with its argument readers, the desktop with its bridge's),
// applies the rules both programs share (trimming, defaults, clamping, the
// catalog's checks) and gives back the record or a CommandError. The records'
// JSON forms are in ambrisa/db/catalog/organise_records_json.hpp; asset pages
// are written with asset_summaries_text / asset_summaries_value.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "ambrisa/commands/context.hpp"
#include "ambrisa/commands/error.hpp"
#include "ambrisa/db/catalog/albums.hpp"
#include "ambrisa/db/catalog/collections.hpp"
#include "ambrisa/db/catalog/motion_components.hpp"
#include "ambrisa/db/catalog/smart_albums.hpp"
#include "ambrisa/db/catalog/stacks.hpp"
#include "ambrisa/db/catalog/tags.hpp"

namespace ambrisa::commands {

template <class T>
using Outcome = std::expected<T, CommandError>;

using AssetPage = std::vector<ambrisa::db::catalog::AssetSummary>;

// Page sizes: absent gives 240; the catalog refuses 0 and anything above 500.
inline constexpr std::uint16_t kDefaultPageSize = 240;

// Albums.
Outcome<std::vector<ambrisa::db::catalog::AlbumSummary>> list_albums_operation(const CommandContext& context);
// The query is trimmed; limit absent gives 100, 0 gives 1, above 500 gives 500.
Outcome<std::vector<ambrisa::db::catalog::AlbumSummary>> search_albums_operation(const CommandContext& context,
                                                                                std::string_view query,
                                                                                std::optional<std::uint16_t> limit);
Outcome<AssetPage> album_assets_operation(const CommandContext& context, const ambrisa::platform::Uuid& album_id,
                                          const std::optional<ambrisa::platform::Uuid>& after,
                                          std::optional<std::uint16_t> limit);
Outcome<bool> move_album_asset_operation(const CommandContext& context, const ambrisa::platform::Uuid& album_id,
                                         const ambrisa::platform::Uuid& asset_id, std::string_view direction);

// Tags.
Outcome<std::vector<ambrisa::db::catalog::TagSummary>> list_tags_operation(const CommandContext& context);
// As search_albums_operation, limit absent gives 200.
Outcome<std::vector<ambrisa::db::catalog::TagSummary>> search_tags_operation(const CommandContext& context,
                                                                            std::string_view query,
                                                                            std::optional<std::uint16_t> limit);
Outcome<AssetPage> tag_assets_operation(const CommandContext& context, const ambrisa::platform::Uuid& tag_id,
                                        const std::optional<ambrisa::platform::Uuid>& after,
                                        std::optional<std::uint16_t> limit);

// Smart albums and filters.
Outcome<std::vector<ambrisa::db::catalog::SmartAlbumRecord>> list_smart_albums_operation(
    const CommandContext& context);
Outcome<AssetPage> smart_album_assets_operation(const CommandContext& context,
                                                const ambrisa::platform::Uuid& smart_album_id,
                                                const std::optional<ambrisa::platform::Uuid>& after,
                                                std::optional<std::uint16_t> limit);
// An ad-hoc definition under a fixed title; every tag it names must be the
// space's. A person narrows the page to that person's photos under the
// built-in face model profile.
struct FilterRequest {
  std::string title;
  std::string match_mode;
  std::vector<ambrisa::db::catalog::SmartAlbumPredicate> predicates;
  std::string sort_order;
  std::optional<ambrisa::platform::Uuid> after;
  std::optional<std::uint16_t> limit;
  std::optional<ambrisa::platform::Uuid> person_id;
};
Outcome<AssetPage> filter_assets_operation(const CommandContext& context, FilterRequest request);
Outcome<ambrisa::db::catalog::RecognizedFilterOptions> recognized_filter_options_operation(
    const CommandContext& context);

// predicates as both programs take them: absent (or an input that is not an
// object) is the empty list; any other value must read as a predicate list,
// else invalid_request "predicates are invalid: <reader's description>".
Outcome<std::vector<ambrisa::db::catalog::SmartAlbumPredicate>> predicates_argument(const nlohmann::json& input);

// Collections. The desktop names the space it means; it must be the active one.
Outcome<void> require_active_space(const CommandContext& context, const ambrisa::platform::Uuid& requested);
// More than 1000 ids: "collection asset batches are limited to 1000 items".
Outcome<void> check_collection_batch_length(std::size_t entries);

// Stacks.
Outcome<ambrisa::platform::Uuid> create_stack_operation(const CommandContext& context,
                                                        const ambrisa::platform::Uuid& primary_asset_id,
                                                        const std::vector<ambrisa::platform::Uuid>& asset_ids);

// The catalog outcome of a db call as a command outcome.
template <class T>
Outcome<T> from_catalog(std::expected<T, ambrisa::db::DbError> result) {
  if (!result) return std::unexpected(catalog_failure(result.error()));
  return std::move(*result);
}

// Asset pages as reply text (keys in declaration order) and as a value.
std::string asset_summaries_text(const AssetPage& assets, const ambrisa::platform::Uuid& space_id);
nlohmann::json asset_page_value(const AssetPage& assets, const ambrisa::platform::Uuid& space_id);

// A collection page: {"assets": [...], "next": cursor or null}.
std::string collection_page_text(const ambrisa::db::catalog::CollectionAssetPage& page,
                                 const ambrisa::platform::Uuid& space_id);

// The JSON form of a Motion photo component, as both programs answer it; an
// evidence text that is not JSON is written as null.
nlohmann::json motion_zevir_component_value(const ambrisa::db::catalog::MotionZevirComponent& component);

}  // namespace ambrisa::commands

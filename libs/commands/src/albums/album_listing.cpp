// Album and tag listings and pages, shared by the server and the desktop.
#include "ambrisa/commands/organise.hpp"
#include "common/operation_support.hpp"

namespace ambrisa::commands {
namespace {

// Only the two searches clamp to this ceiling. The page operations below pass their limit on as
// given, so the same number can be accepted by a search and refused for a page.
constexpr std::uint16_t kMaxSearch = 500;

// The limit of a search: absent gives the default, 0 gives 1, above 500 gives 500.
std::int64_t search_limit(std::optional<std::uint16_t> limit, std::uint16_t fallback) {
  // The fallback goes through the same clamp as a given limit, so a default above kMaxSearch would
  // be cut to 500 too.
  const std::uint16_t value = limit.value_or(fallback);
  if (value == 0) return 1;
  return value > kMaxSearch ? kMaxSearch : value;
}

}  // namespace

Outcome<std::vector<catalog::AlbumSummary>> list_albums_operation(const CommandContext& context) {
  // COMMAND_TRY leaves the function with the error when no pool can be had, which is why pool is
  // dereferenced below without a check.
  COMMAND_TRY(pool, command_pool(context));
  return from_catalog(catalog::list_albums(**pool, context.space));
}

Outcome<std::vector<catalog::AlbumSummary>> search_albums_operation(const CommandContext& context,
                                                                   std::string_view query,
                                                                   std::optional<std::uint16_t> limit) {
  COMMAND_TRY(pool, command_pool(context));
  // A query of white space only reaches the catalog as empty text; it is not refused here. With "
  // beach " and a limit of 900 the catalog is asked for "beach" and 500 rows.
  return from_catalog(
      catalog::search_albums(**pool, context.space, catalog::trim_white_space(query), search_limit(limit, 100)));
}

Outcome<AssetPage> album_assets_operation(const CommandContext& context, const Uuid& album_id,
                                          const std::optional<Uuid>& after, std::optional<std::uint16_t> limit) {
  COMMAND_TRY(pool, command_pool(context));
  // The limit is not clamped here: absent becomes 240, while 0 or 900 goes through unchanged for
  // the catalog to refuse.
  return from_catalog(
      catalog::album_asset_page(**pool, context.space, album_id, after, limit.value_or(kDefaultPageSize)));
}

// Gives back the catalog's own bool. The direction must match exactly, so "Earlier" or "later " is
// refused.
Outcome<bool> move_album_asset_operation(const CommandContext& context, const Uuid& album_id, const Uuid& asset_id,
                                         std::string_view direction) {
  // The direction is checked before a connection is taken.
  if (direction != "earlier" && direction != "later") {
    // The catalog's error is built by hand so that this refusal goes through the same
    // catalog_failure mapping as one raised by the catalog itself.
    return std::unexpected(catalog_failure(db::DbError(db::DbErrorCode::InvalidAlbumMove)));
  }
  COMMAND_TRY(pool, command_pool(context));
  return from_catalog(catalog::move_album_member(**pool, context.space, album_id, asset_id, direction));
}

Outcome<std::vector<catalog::TagSummary>> list_tags_operation(const CommandContext& context) {
  COMMAND_TRY(pool, command_pool(context));
  return from_catalog(catalog::list_tags(**pool, context.space));
}

Outcome<std::vector<catalog::TagSummary>> search_tags_operation(const CommandContext& context, std::string_view query,
                                                               std::optional<std::uint16_t> limit) {
  COMMAND_TRY(pool, command_pool(context));
  // Works as the album search does, but an absent limit asks for 200 rows instead of 100.
  return from_catalog(
      catalog::search_tags(**pool, context.space, catalog::trim_white_space(query), search_limit(limit, 200)));
}

Outcome<AssetPage> tag_assets_operation(const CommandContext& context, const Uuid& tag_id,
                                        const std::optional<Uuid>& after, std::optional<std::uint16_t> limit) {
  COMMAND_TRY(pool, command_pool(context));
  // Follows the album page's rule: the cursor and any given limit are handed on untouched, and
  // only an absent limit is filled in.
  return from_catalog(catalog::tag_asset_page(**pool, context.space, tag_id, after, limit.value_or(kDefaultPageSize)));
}

}  // namespace ambrisa::commands

// Scan receipts and items, and the folder views of a source: browse pages,
// folder search and favourite folders.
#include <algorithm>

#include "ambrisa/db/catalog/source_views.hpp"
#include "ambrisa/platform/utf8.hpp"
#include "common/asset_json.hpp"
#include "sources/source_json.hpp"
#include "sources/source_operations.hpp"

namespace ambrisa::commands::sources {
namespace {

// Removes every slash at both ends and leaves inner ones alone: "/Trips//2024/" becomes
// "Trips//2024", and "///" becomes the empty string. The loops test for empty first because
// front() and back() need at least one character.
std::string trim_slashes(std::string_view text) {
  while (!text.empty() && text.front() == '/') text.remove_prefix(1);
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return std::string(text);
}

// A favourite's path: slashes at the ends dropped, no "\", and no empty, "."
// or ".." segment (so the root itself cannot be marked).
std::optional<std::string> favorite_path(std::string_view text) {
  std::string path = trim_slashes(text);
  if (path.empty() || path.find('\\') != std::string::npos) return std::nullopt;
  std::size_t start = 0;
  // Checks one segment a turn. For "a//b" the first turn takes "a" and moves start to 2; the
  // second finds a slash at 2, so the segment is empty and the path is refused.
  while (true) {
    std::size_t slash = path.find('/', start);
    std::string_view part(path.data() + start, (slash == std::string::npos ? path.size() : slash) - start);
    if (part.empty() || part == "." || part == "..") return std::nullopt;
    // The last segment has no slash after it, and it has passed the check above by the time the
    // path is returned.
    if (slash == std::string::npos) return path;
    start = slash + 1;
  }
}

// An absent limit takes the fallback, then the result is held between 1 and the maximum. With
// fallback 20 and maximum 100, absent gives 20, 0 gives 1 and 500 gives 100. The maximum must be
// at least 1, since std::clamp is undefined when its bounds cross.
std::int64_t clamp_limit(const std::optional<std::uint16_t>& limit, std::int64_t fallback, std::int64_t maximum) {
  return std::clamp<std::int64_t>(limit ? *limit : fallback, 1, maximum);
}

}  // namespace

CommandResult latest_library_scan_receipts(const CommandCall& call) {
  COMMAND_TRY(pool, command_pool(call.context));
  auto receipts = db::catalog::latest_library_scan_receipts(**pool, call.context.space);
  if (!receipts) return std::unexpected(catalog_failure(receipts.error()));
  return array_value(*receipts, scan_receipt_value);
}

// Receipts of one library, 20 unless the caller asks for another number, and never more than 100
// requested from the catalog.
CommandResult library_scan_receipts(const CommandCall& call) {
  COMMAND_TRY(library_id, required_uuid_input(call.input, "libraryId"));
  COMMAND_TRY(limit, optional_u16_input(call.input, "limit"));
  COMMAND_TRY(pool, command_pool(call.context));
  auto receipts =
      db::catalog::library_scan_receipts(**pool, call.context.space, *library_id, clamp_limit(*limit, 20, 100));
  if (!receipts) return std::unexpected(catalog_failure(receipts.error()));
  return array_value(*receipts, scan_receipt_value);
}

CommandResult library_scan_items(const CommandCall& call) {
  COMMAND_TRY(scan_id, required_uuid_input(call.input, "scanId"));
  COMMAND_TRY(limit, optional_u16_input(call.input, "limit"));
  COMMAND_TRY(pool, command_pool(call.context));
  // Fallback and maximum are both 5000, so the input can lower the number of items but not raise
  // it.
  auto items = db::catalog::library_scan_items(**pool, call.context.space, *scan_id, clamp_limit(*limit, 5000, 5000));
  if (!items) return std::unexpected(catalog_failure(items.error()));
  return array_value(*items, scan_item_value);
}

// Serves one page of a folder. The first request sends no afterPath and gets the child entries
// along with the first assets; later requests send back nextPath and nextAssetId as afterPath and
// afterAssetId and get further assets with an empty children array.
CommandResult folder_browse(const CommandCall& call) {
  COMMAND_TRY(library_id, required_uuid_input(call.input, "libraryId"));
  COMMAND_TRY(prefix, required_string_input(call.input, "prefix"));
  COMMAND_TRY(after_path, optional_string_input(call.input, "afterPath"));
  COMMAND_TRY(after_asset_id, optional_uuid_input(call.input, "afterAssetId"));
  COMMAND_TRY(limit, optional_u16_input(call.input, "limit"));
  COMMAND_TRY(pool, command_pool(call.context));
  db::catalog::FolderPageRequest request;
  request.library_id = *library_id;
  // The prefix goes to both queries without outer slashes, so "/Trips/" and "Trips" ask for the
  // same folder and "/" becomes the empty prefix.
  request.prefix = trim_slashes(*prefix);
  request.after_path = *after_path;
  request.after_asset_id = *after_asset_id;
  // This limit applies to the assets alone; the children have their own fixed limit of 500 below.
  request.limit = *limit ? **limit : 240;
  nlohmann::json children = nlohmann::json::array();
  // The presence of afterPath alone decides whether this is a first page. Listing children again
  // on later pages would repeat them for a caller that appends pages.
  if (!request.after_path) {
    auto listed = db::catalog::folder_children(**pool, call.context.space, *library_id, request.prefix, 500);
    if (!listed) return std::unexpected(catalog_failure(listed.error()));
    children = array_value(*listed, folder_entry_value);
  }
  auto page = db::catalog::folder_asset_page(**pool, call.context.space, request);
  if (!page) return std::unexpected(catalog_failure(page.error()));
  // Both halves of the cursor are present in every reply, as null when the page gives none, so a
  // caller can test the value without testing for the key.
  return nlohmann::json{
      {"children", std::move(children)},
      {"assets", asset_summaries_value(page->assets, call.context.space)},
      {"nextPath", page->next_path ? nlohmann::json(*page->next_path) : nullptr},
      {"nextAssetId", page->next_asset_id ? nlohmann::json(page->next_asset_id->to_string()) : nullptr}};
}

CommandResult folder_search(const CommandCall& call) {
  COMMAND_TRY(library_id, required_uuid_input(call.input, "libraryId"));
  COMMAND_TRY(query, required_string_input(call.input, "query"));
  COMMAND_TRY(pool, command_pool(call.context));
  // Outer whitespace is dropped before the search, so " trips " looks for "trips". A query of
  // blanks reaches the catalog as an empty string and is not refused here.
  const std::string trimmed(platform::trim_unicode_whitespace(*query));
  auto found = db::catalog::search_folders(**pool, call.context.space, *library_id, trimmed, 100);
  if (!found) return std::unexpected(catalog_failure(found.error()));
  return array_value(*found, folder_summary_value);
}

// Filters the marked folders by the trimmed query. The query input is required, and the limit is
// 100 when absent.
CommandResult favorite_folders(const CommandCall& call) {
  COMMAND_TRY(library_id, required_uuid_input(call.input, "libraryId"));
  COMMAND_TRY(query, required_string_input(call.input, "query"));
  COMMAND_TRY(limit, optional_u16_input(call.input, "limit"));
  COMMAND_TRY(pool, command_pool(call.context));
  const std::string trimmed(platform::trim_unicode_whitespace(*query));
  auto found = db::catalog::favorite_folders(**pool, call.context.space, *library_id, trimmed,
                                             *limit ? static_cast<std::int64_t>(**limit) : 100);
  if (!found) return std::unexpected(catalog_failure(found.error()));
  return array_value(*found, folder_summary_value);
}

// Marks or unmarks a folder, as the favorite flag says. The path is normalised first, so
// "/Trips/2024/" and "Trips/2024" name the same favourite.
CommandResult set_folder_favorite(const CommandCall& call) {
  COMMAND_TRY(library_id, required_uuid_input(call.input, "libraryId"));
  COMMAND_TRY(relative_path, required_string_input(call.input, "relativePath"));
  COMMAND_TRY(favorite, required_bool_input(call.input, "favorite"));
  auto path = favorite_path(*relative_path);
  // A malformed path is refused before the pool is requested, so it never reaches the catalog.
  if (!path) return std::unexpected(catalog_failure(db::DbError(db::DbErrorCode::InvalidFolderPath)));
  COMMAND_TRY(pool, command_pool(call.context));
  auto changed = db::catalog::set_folder_favorite(**pool, call.context.space, *library_id, *path, *favorite);
  if (!changed) return std::unexpected(catalog_failure(changed.error()));
  return *changed;
}

}  // namespace ambrisa::commands::sources

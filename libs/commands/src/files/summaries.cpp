// The journal listing and the catalog's account of the thumbnail cache and
// the recoverable trash.
#include "ambrisa/db/catalog/file_operation_summaries.hpp"
#include "ambrisa/json/json.hpp"
#include "files/file_ops.hpp"

namespace ambrisa::db::catalog {

// Stands in the record's own namespace, where argument-dependent lookup on the Tag can find it.
// The description is a function-local static, built once on the first call, so the returned
// reference stays valid.
inline const auto& describe(ambrisa::json::Tag<ThumbnailCacheSummary>) {
  namespace json = ambrisa::json;
  using S = ThumbnailCacheSummary;
  static const auto d = json::record<S>(
      "ThumbnailCacheSummary", json::lenient, json::field("artifactCount", &S::artifact_count),
      json::field("catalogBytes", &S::catalog_bytes), json::field("oldestAccessedAt", &S::oldest_accessed_at),
      json::field("newestAccessedAt", &S::newest_accessed_at));
  return d;
}

inline const auto& describe(ambrisa::json::Tag<RecoverableTrashSummary>) {
  namespace json = ambrisa::json;
  using S = RecoverableTrashSummary;
  static const auto d = json::record<S>(
      "RecoverableTrashSummary", json::lenient, json::field("operationCount", &S::operation_count),
      json::field("fileCount", &S::file_count), json::field("storedBytes", &S::stored_bytes),
      json::field("oldestTrashedAt", &S::oldest_trashed_at));
  return d;
}

}  // namespace ambrisa::db::catalog

namespace ambrisa::commands {

namespace {
// The listing command takes no limit from the client, so this caps how many journal records one
// call asks for.
constexpr std::uint16_t kFileOperationListLimit = 240;
}  // namespace

CommandResult file_operations_command(const CommandCall& call) {
  COMMAND_TRY(pool, command_pool(call.context));
  auto operations = list_file_operations(**pool, call.context.space, kFileOperationListLimit);
  if (!operations) return std::unexpected(catalog_failure(operations.error()));
  // An explicit array, so a space without operations answers [] and not null.
  nlohmann::json answer = nlohmann::json::array();
  for (const auto& operation : *operations) answer.push_back(file_operation_value(operation));
  return answer;
}

// The figures come from the catalog for the call's space; the record then goes out under the keys
// named in its describe overload above, which are what the client sees.
CommandResult thumbnail_cache_summary_command(const CommandCall& call) {
  COMMAND_TRY(pool, command_pool(call.context));
  auto summary = catalog::thumbnail_cache_summary(**pool, call.context.space);
  if (!summary) return std::unexpected(catalog_failure(summary.error()));
  return ambrisa::json::write_value(*summary);
}

// Takes the same path as the thumbnail summary: a failed query becomes a catalog failure, and
// success answers one object, not a list.
CommandResult recoverable_trash_summary_command(const CommandCall& call) {
  COMMAND_TRY(pool, command_pool(call.context));
  auto summary = catalog::recoverable_trash_summary(**pool, call.context.space);
  if (!summary) return std::unexpected(catalog_failure(summary.error()));
  return ambrisa::json::write_value(*summary);
}

}  // namespace ambrisa::commands

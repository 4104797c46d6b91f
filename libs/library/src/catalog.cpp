/*
 * Carries catalog queries from the database layer into the library's own types. Each function
 * takes the connection pool as an argument and runs one db::catalog query, then copies or moves
 * the row into a library struct, so no state is kept between calls. A failed query becomes a
 * LibraryError, while a missing row in a single-row lookup is a success holding an empty optional.
 * Loading a provider does more than convert: the stored kind and configuration are parsed and
 * validated before they are handed out.
 */
#include "ambrisa/library/catalog.hpp"
#include "ambrisa/library/provider_checks.hpp"

#include "ambrisa/db/catalog/assets.hpp"
#include "ambrisa/db/catalog/originals.hpp"
#include "ambrisa/db/catalog/source_admin.hpp"
#include "ambrisa/db/catalog/sources.hpp"
#include "ambrisa/db/connection.hpp"
#include "ambrisa/library/provider_config_json.hpp"

namespace ambrisa::library::catalog {

namespace {

// Only the message text crosses into LibraryError; the database error code is dropped here, so
// callers cannot branch on it.
LibraryError catalog_error(const db::DbError& error) { return LibraryError::catalog(error.message()); }

}  // namespace

std::expected<std::optional<ManagedLibraryRow>, LibraryError> fetch_managed_library(const db::Pool& pool,
                                                                                    const platform::Uuid& space_id,
                                                                                    const platform::Uuid& library_id) {
  auto row = db::catalog::fetch_managed_library(pool, space_id, library_id);
  if (!row) return std::unexpected(catalog_error(row.error()));
  // Callers must test two levels: the expected for a failed query, then the optional for a row
  // that was not found.
  if (!*row) return std::optional<ManagedLibraryRow>{};
  return std::optional<ManagedLibraryRow>(ManagedLibraryRow{(*row)->library_id, (*row)->root_path});
}

std::expected<std::vector<ManagedLibraryRow>, LibraryError> list_managed_libraries(const db::Pool& pool,
                                                                                  const platform::Uuid& space_id) {
  auto rows = db::catalog::list_managed_libraries(pool, space_id);
  if (!rows) return std::unexpected(catalog_error(rows.error()));
  std::vector<ManagedLibraryRow> out;
  // Rows keep the order of the query, and no rows give an empty vector rather than an error.
  for (auto& row : *rows) out.push_back(ManagedLibraryRow{row.library_id, std::move(row.root_path)});
  return out;
}

std::expected<std::optional<LibraryProvider>, LibraryError> load_library_provider(const db::Pool& pool,
                                                                                 const platform::Uuid& space_id,
                                                                                 const platform::Uuid& library_id) {
  auto row = db::catalog::fetch_source_provider(pool, space_id, library_id);
  if (!row) return std::unexpected(catalog_error(row.error()));
  if (!*row) return std::optional<LibraryProvider>{};
  const std::string& kind_text = (*row)->provider_kind;
  const std::string& config_text = (*row)->provider_config;
  // Moving the credential reference out leaves the row's other members intact, so kind_text and
  // config_text, which refer into the row, stay valid below.
  std::optional<std::string> ref = std::move((*row)->credential_ref);
  auto kind = parse_provider_kind(kind_text);
  // An unknown stored kind is reported through the same catalog error as a failed query, not as a
  // missing provider.
  if (!kind) return std::unexpected(catalog_error(db::DbError(db::DbErrorCode::InvalidProviderKind)));
  auto config = json::read_text<ProviderConfig>(config_text);
  if (!config) return std::unexpected(catalog_error(db::DbError(db::DbErrorCode::InvalidProviderConfig)));
  // The check sees kind, configuration and credential reference together, and must run before the
  // last two are moved into the result.
  if (auto checked = validate_provider_config(*kind, *config, ref); !checked) {
    return std::unexpected(catalog_error(checked.error()));
  }
  return std::optional<LibraryProvider>(LibraryProvider{library_id, *kind, std::move(*config), std::move(ref)});
}

std::expected<bool, LibraryError> set_library_availability(const db::Pool& pool, const platform::Uuid& space_id,
                                                           const platform::Uuid& library_id,
                                                           const std::string& availability,
                                                           const std::optional<std::string>& last_error) {
  auto changed = db::catalog::set_library_availability(pool, space_id, library_id, availability, last_error);
  if (!changed) return std::unexpected(catalog_error(changed.error()));
  // A false here is still a success value, so testing only the expected would take it for true.
  return *changed;
}

std::expected<std::optional<AssetOriginal>, LibraryError> fetch_asset_original(const db::Pool& pool,
                                                                              const platform::Uuid& asset_id) {
  auto row = db::catalog::fetch_asset_original(pool, asset_id);
  if (!row) return std::unexpected(catalog_error(row.error()));
  if (!*row) return std::optional<AssetOriginal>{};
  return std::optional<AssetOriginal>(AssetOriginal{(*row)->space_id, (*row)->original_blob_hash.hex,
                                                    std::string(db::catalog::media_kind_text((*row)->media_kind))});
}

namespace {

// Taking the result by value lets both callers pass their query straight in and lets the strings
// be moved out of the rows.
std::expected<std::vector<OriginalSourceCandidate>, LibraryError> candidates_of(
    std::expected<std::vector<db::catalog::AssetSourceFile>, db::DbError> rows) {
  if (!rows) return std::unexpected(catalog_error(rows.error()));
  std::vector<OriginalSourceCandidate> out;
  for (auto& row : *rows) {
    // The values are matched to the struct's fields by position, so their order here must follow
    // its declaration.
    out.push_back({std::move(row.root_path), std::move(row.relative_path), std::move(row.mime_type),
                   std::move(row.original_blob_hash.hex), row.observed_byte_length, row.observed_modified_unix_nanos});
  }
  return out;
}

}  // namespace

std::expected<std::vector<OriginalSourceCandidate>, LibraryError> fetch_asset_original_sources(
    const db::Pool& pool, const platform::Uuid& asset_id) {
  return candidates_of(db::catalog::fetch_asset_original_sources(pool, asset_id));
}

// Differs from fetch_asset_original_sources only in the query it runs; a change to candidates_of
// affects both.
std::expected<std::vector<OriginalSourceCandidate>, LibraryError> fetch_backup_original_sources(
    const db::Pool& pool, const platform::Uuid& asset_id) {
  return candidates_of(db::catalog::fetch_backup_original_sources(pool, asset_id));
}

}  // namespace ambrisa::library::catalog

#include "ambrisa/library/catalog.hpp"

#include "ambrisa/db/connection.hpp"
#include "ambrisa/library/provider_config_json.hpp"

namespace ambrisa::library::catalog {

namespace {

LibraryError catalog_error(const db::DbError& error) { return LibraryError::catalog(error.message()); }

template <typename T>
std::expected<T, LibraryError> column(const db::Row& row, std::string_view name) {
  auto value = row.get<T>(name);
  if (!value) return std::unexpected(catalog_error(value.error()));
  return std::move(*value);
}

// The same rule the catalog's constraint applies to stored references.
bool is_opaque_reference(const std::string& ref) {
  if (ref.empty() || ref.size() > 256) return false;
  for (unsigned char c : ref) {
    if (std::isspace(c)) return false;
  }
  std::string lower = ref;
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (std::string_view word : {"token", "secret", "password", "passwd", "apikey", "api_key", "api-key", "privatekey",
                                "private_key", "private-key", "bearer"}) {
    if (lower.find(word) != std::string::npos) return false;
  }
  return true;
}

constexpr std::string_view kLibraryColumns =
    "SELECT library_id, root_path, display_name, source_kind, availability, last_checked_at, last_error "
    "FROM managed_libraries ";

std::expected<ManagedLibraryRow, LibraryError> library_row(const db::Row& row) {
  auto id = column<platform::Uuid>(row, "library_id");
  if (!id) return std::unexpected(id.error());
  auto root = column<std::string>(row, "root_path");
  if (!root) return std::unexpected(root.error());
  return ManagedLibraryRow{*id, std::move(*root)};
}

}  // namespace

std::expected<std::optional<ManagedLibraryRow>, LibraryError> fetch_managed_library(const db::Pool& pool,
                                                                                    const platform::Uuid& space_id,
                                                                                    const platform::Uuid& library_id) {
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(catalog_error(conn.error()));
  auto row = (*conn)->query_optional(std::string(kLibraryColumns) + "WHERE space_id = $1 AND library_id = $2",
                                     {space_id, library_id});
  if (!row) return std::unexpected(catalog_error(row.error()));
  if (!*row) return std::optional<ManagedLibraryRow>{};
  auto out = library_row(**row);
  if (!out) return std::unexpected(out.error());
  return std::optional<ManagedLibraryRow>(std::move(*out));
}

std::expected<std::vector<ManagedLibraryRow>, LibraryError> list_managed_libraries(const db::Pool& pool,
                                                                                  const platform::Uuid& space_id) {
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(catalog_error(conn.error()));
  auto rows = (*conn)->query(std::string(kLibraryColumns) + "WHERE space_id = $1 ORDER BY created_at, library_id",
                             {space_id});
  if (!rows) return std::unexpected(catalog_error(rows.error()));
  std::vector<ManagedLibraryRow> out;
  for (const auto& row : *rows) {
    auto lib = library_row(row);
    if (!lib) return std::unexpected(lib.error());
    out.push_back(std::move(*lib));
  }
  return out;
}

std::expected<std::optional<LibraryProvider>, LibraryError> load_library_provider(const db::Pool& pool,
                                                                                 const platform::Uuid& space_id,
                                                                                 const platform::Uuid& library_id) {
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(catalog_error(conn.error()));
  auto row = (*conn)->query_optional(
      "SELECT provider_kind, provider_config::text AS provider_config, credential_ref FROM managed_libraries "
      "WHERE space_id = $1 AND library_id = $2",
      {space_id, library_id});
  if (!row) return std::unexpected(catalog_error(row.error()));
  if (!*row) return std::optional<LibraryProvider>{};
  auto kind_text = column<std::string>(**row, "provider_kind");
  auto config_text = column<std::string>(**row, "provider_config");
  auto ref = column<std::optional<std::string>>(**row, "credential_ref");
  if (!kind_text) return std::unexpected(kind_text.error());
  if (!config_text) return std::unexpected(config_text.error());
  if (!ref) return std::unexpected(ref.error());
  auto kind = parse_provider_kind(*kind_text);
  if (!kind) return std::unexpected(catalog_error(db::DbError(db::DbErrorCode::InvalidProviderKind)));
  auto config = json::read_text<ProviderConfig>(*config_text);
  if (!config) return std::unexpected(catalog_error(db::DbError(db::DbErrorCode::InvalidProviderConfig)));
  if (provider_config_kind(*config) != *kind) {
    return std::unexpected(catalog_error(db::DbError(db::DbErrorCode::ProviderKindConfigMismatch)));
  }
  if (*ref && !is_opaque_reference(**ref)) {
    return std::unexpected(catalog_error(db::DbError(db::DbErrorCode::InvalidCredentialReference)));
  }
  return std::optional<LibraryProvider>(LibraryProvider{library_id, *kind, std::move(*config), std::move(*ref)});
}

std::expected<bool, LibraryError> set_library_availability(const db::Pool& pool, const platform::Uuid& space_id,
                                                           const platform::Uuid& library_id,
                                                           const std::string& availability,
                                                           const std::optional<std::string>& last_error) {
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(catalog_error(conn.error()));
  auto changed = (*conn)->execute(
      "UPDATE managed_libraries SET availability = $3, last_error = $4, last_checked_at = now() "
      "WHERE space_id = $1 AND library_id = $2",
      {space_id, library_id, availability, last_error});
  if (!changed) return std::unexpected(catalog_error(changed.error()));
  return *changed == 1;
}

std::expected<std::optional<AssetOriginal>, LibraryError> fetch_asset_original(const db::Pool& pool,
                                                                              const platform::Uuid& asset_id) {
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(catalog_error(conn.error()));
  auto row = (*conn)->query_optional("SELECT space_id, original_blob_hash, media_kind FROM assets WHERE asset_id = $1",
                                     {asset_id});
  if (!row) return std::unexpected(catalog_error(row.error()));
  if (!*row) return std::optional<AssetOriginal>{};
  auto space = column<platform::Uuid>(**row, "space_id");
  auto hash = column<std::string>(**row, "original_blob_hash");
  auto kind = column<std::string>(**row, "media_kind");
  if (!space) return std::unexpected(space.error());
  if (!hash) return std::unexpected(hash.error());
  if (!kind) return std::unexpected(kind.error());
  if (*kind != "image" && *kind != "video" && *kind != "live_zevir" && *kind != "raw_image") {
    return std::unexpected(catalog_error(db::DbError(db::DbErrorCode::InvalidMediaKind, *kind)));
  }
  return std::optional<AssetOriginal>(AssetOriginal{*space, std::move(*hash), std::move(*kind)});
}

std::expected<std::vector<OriginalSourceCandidate>, LibraryError> fetch_asset_original_sources(
    const db::Pool& pool, const platform::Uuid& asset_id) {
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(catalog_error(conn.error()));
  auto rows = (*conn)->query(
      "SELECT library.root_path, source.relative_path, metadata.mime_type, asset.original_blob_hash, "
      "file.observed_byte_length, file.observed_modified_unix_nanos "
      "FROM assets asset "
      "JOIN asset_metadata metadata ON metadata.asset_id = asset.asset_id "
      "JOIN asset_sources source ON source.asset_id = asset.asset_id "
      "JOIN managed_libraries library ON library.library_id = source.library_id "
      "JOIN library_files file ON file.library_id = source.library_id AND file.relative_path = source.relative_path "
      "WHERE asset.asset_id = $1 AND asset.trashed_at IS NULL AND file.state <> 'missing' "
      "ORDER BY library.root_path, source.relative_path",
      {asset_id});
  if (!rows) return std::unexpected(catalog_error(rows.error()));
  std::vector<OriginalSourceCandidate> out;
  for (const auto& row : *rows) {
    OriginalSourceCandidate c;
    auto root = column<std::string>(row, "root_path");
    auto rel = column<std::string>(row, "relative_path");
    auto mime = column<std::string>(row, "mime_type");
    auto hash = column<std::string>(row, "original_blob_hash");
    auto length = column<std::int64_t>(row, "observed_byte_length");
    auto nanos = column<std::int64_t>(row, "observed_modified_unix_nanos");
    if (!root || !rel || !mime || !hash || !length || !nanos) {
      for (auto* e : {&root, &rel, &mime, &hash}) {
        if (!*e) return std::unexpected(e->error());
      }
      return std::unexpected(!length ? length.error() : nanos.error());
    }
    out.push_back({std::move(*root), std::move(*rel), std::move(*mime), std::move(*hash), *length, *nanos});
  }
  return out;
}

}  // namespace ambrisa::library::catalog

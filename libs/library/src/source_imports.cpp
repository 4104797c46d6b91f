/*
 * Takes folders on disk into the catalog as library roots, and moves an existing library to
 * another folder. Both operations resolve the folder to its canonical path, check it, write the
 * catalog row and then queue an import scan for that same path. System and catalog failures become
 * a LibraryError that ends the call, and nothing here undoes steps that came before it.
 */
#include "ambrisa/library/source_imports.hpp"

#include <set>
#include <system_error>

#include "ambrisa/db/catalog/library_roots.hpp"
#include "ambrisa/db/catalog/source_admin.hpp"
#include "ambrisa/library/catalog.hpp"
#include "ambrisa/platform/drive_kind.hpp"
#include "ambrisa/platform/utf8.hpp"

namespace ambrisa::library {
namespace {

LibraryError no_catalog() { return LibraryError::catalog("catalog connection pool is unavailable"); }

// Changes ASCII letters only, independent of the locale, so multi-byte UTF-8 characters pass
// through intact.
std::string ascii_lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// Canonical, a directory and valid Unicode: the checks every import root and
// every rebound root passes.
std::expected<std::filesystem::path, LibraryError> canonical_folder(const std::filesystem::path& path) {
  std::error_code ec;
  // Resolves links and ".." and fails for a path that does not exist, so no separate existence
  // check is needed.
  std::filesystem::path canonical = std::filesystem::canonical(path, ec);
  if (ec) return std::unexpected(LibraryError::from_io(IoError{ec, ec.message()}));
  // A query that fails returns false as well and is reported as NotDirectory.
  if (!std::filesystem::is_directory(canonical, ec)) {
    return std::unexpected(LibraryError::make(LibraryError::Kind::NotDirectory, canonical.string()));
  }
  if (!platform::is_valid_utf8(canonical.native())) {
    // The path cannot be shown as it is, so the message carries a lossy UTF-8 form.
    return std::unexpected(
        LibraryError::make(LibraryError::Kind::NonUnicodePath, platform::utf8_lossy(canonical.native())));
  }
  return canonical;
}

}  // namespace

// Returns the canonical roots in the order given and drops duplicates without an error; the first
// bad path ends the check.
std::expected<std::vector<std::filesystem::path>, LibraryError> check_unique_root_list(
    const std::vector<std::filesystem::path>& paths) {
  // Accepts 1 to 32 paths, counted before duplicates go: 33 spellings of one folder are refused.
  if (paths.empty() || paths.size() > 32) {
    return std::unexpected(LibraryError::make(LibraryError::Kind::ImportRootCount, std::to_string(paths.size())));
  }
  std::vector<std::filesystem::path> roots;
  std::set<std::string> seen;
  for (const std::filesystem::path& path : paths) {
    // A relative path would depend on the working directory of the process.
    if (!path.is_absolute()) {
      return std::unexpected(
          LibraryError::make(LibraryError::Kind::ImportRootNotAbsolute, platform::utf8_lossy(path.native())));
    }
    auto canonical = canonical_folder(path);
    if (!canonical) return std::unexpected(canonical.error());
    // Two paths count as one root when their canonical forms differ only in ASCII case: after
    // "/data/Music", "/data/music" is skipped. The stored root keeps its own spelling.
    if (!seen.insert(ascii_lower(canonical->native())).second) continue;
    roots.push_back(std::move(*canonical));
  }
  return roots;
}

std::string classify_root_source_kind(const std::filesystem::path& canonical_root) {
  const std::string& text = canonical_root.native();
  // A share spelt as a UNC path is on the network whatever the system says.
  if (text.size() >= 2 && text[0] == '\\' && text[1] == '\\') return "network";
  // Drive kinds other than network and removable end up as "local" after the switch.
  switch (platform::drive_kind_of(canonical_root)) {
    case platform::DriveKind::network: return "network";
    case platform::DriveKind::removable: return "removable";
    case platform::DriveKind::local: break;
  }
  return "local";
}

std::expected<std::vector<ImportScanQueued>, LibraryError> import_library_roots(
    const LibraryContext& context, const platform::Uuid& space_id, const std::vector<std::filesystem::path>& paths) {
  const db::Pool* pool = context.catalog();
  if (!pool) return std::unexpected(no_catalog());
  // The whole list is checked before the first write, so a bad last path stops the import with the
  // catalog untouched.
  auto roots = check_unique_root_list(paths);
  if (!roots) return std::unexpected(roots.error());
  std::vector<ImportScanQueued> queued;
  for (const std::filesystem::path& root : *roots) {
    // The folder may have changed since the list was checked.
    auto canonical = canonical_folder(root);
    if (!canonical) return std::unexpected(canonical.error());
    const std::string kind = classify_root_source_kind(*canonical);
    // The scan below uses the id that comes back, not the random one passed in, so it belongs to
    // the row the catalog actually holds.
    auto source = db::catalog::upsert_managed_library(*pool, space_id, platform::Uuid::random_v4(),
                                                      canonical->string(), kind);
    if (!source) return std::unexpected(LibraryError::catalog(source.error().message()));
    auto scan = enqueue_import_scan(context, space_id, *source, canonical->string());
    if (!scan) return std::unexpected(scan.error());
    queued.push_back(*scan);
  }
  return queued;
}

// Folder and provider are checked before the first write. The returned row is read after the
// rebind and handed out only once the new scan is queued.
std::expected<db::catalog::ManagedLibrary, LibraryError> rebind_library_root(const LibraryContext& context,
                                                                             const platform::Uuid& space_id,
                                                                             const platform::Uuid& library_id,
                                                                             const std::filesystem::path& new_root) {
  const db::Pool* pool = context.catalog();
  if (!pool) return std::unexpected(no_catalog());
  std::error_code ec;
  std::filesystem::path canonical = std::filesystem::canonical(new_root, ec);
  if (ec) return std::unexpected(LibraryError::from_io(IoError{ec, ec.message()}));
  if (!std::filesystem::is_directory(canonical, ec)) {
    return std::unexpected(LibraryError::make(LibraryError::Kind::NotDirectory, canonical.string()));
  }
  auto provider = catalog::load_library_provider(*pool, space_id, library_id);
  if (!provider) return std::unexpected(provider.error());
  // The outer result reports a failed query; an empty inner one means there is no provider data
  // for this library.
  if (!*provider) {
    return std::unexpected(LibraryError::make(LibraryError::Kind::ProviderMetadataMissing, library_id.to_string()));
  }
  // Only a filesystem library has a local folder that can be replaced.
  if ((*provider)->provider_kind != ProviderKind::Filesystem) {
    return std::unexpected(LibraryError::make(LibraryError::Kind::ProviderNotLocal,
                                              std::string(provider_kind_text((*provider)->provider_kind))));
  }
  // Must come before the rebind, which stores this path as text.
  if (!platform::is_valid_utf8(canonical.native())) {
    return std::unexpected(
        LibraryError::make(LibraryError::Kind::NonUnicodePath, platform::utf8_lossy(canonical.native())));
  }
  auto rebound = db::catalog::rebind_managed_library_root(*pool, space_id, library_id, canonical.string());
  if (!rebound) return std::unexpected(LibraryError::catalog(rebound.error().message()));
  // The call worked but changed no library, which is reported as a source that was not found.
  if (!*rebound) {
    return std::unexpected(LibraryError::catalog(db::DbError(db::DbErrorCode::SourceNotFound).message()));
  }
  auto row = db::catalog::fetch_managed_library(*pool, space_id, library_id);
  if (!row) return std::unexpected(LibraryError::catalog(row.error().message()));
  if (!*row) return std::unexpected(LibraryError::catalog(db::DbError(db::DbErrorCode::SourceNotFound).message()));
  // A scan still queued for the old root would be refused by the worker and
  // stand in for the new one; it goes, so the new root gets its scan.
  if (auto stale = db::catalog::cancel_import_scans_of_other_roots(*pool, space_id, library_id, canonical.string());
      !stale) {
    return std::unexpected(LibraryError::catalog(stale.error().message()));
  }
  auto scan = enqueue_import_scan(context, space_id, library_id, canonical.string());
  if (!scan) return std::unexpected(scan.error());
  // The first star opens the result, the second the optional row; both were checked above.
  return std::move(**row);
}

}  // namespace ambrisa::library

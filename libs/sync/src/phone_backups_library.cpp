/*
 * Finds the folder that holds a space's phone backups, or makes it inside one of the space's
 * sources. The sources are tried in the order the catalog lists them, and those that are gone,
 * belong to the app's own data or hold received files are passed over. The first one left decides:
 * it is the library if it already has that name, and otherwise gets a "Phone Backups" folder,
 * which is registered as a source of its own.
 */
#include "ambrisa/sync/phone_backups_library.hpp"

#include <optional>
#include <system_error>

#include "ambrisa/db/catalog/sources.hpp"
#include "ambrisa/platform/path_within.hpp"
#include "ambrisa/platform/utf8.hpp"
#include "ambrisa/sync/mobile_storage_settings.hpp"

namespace ambrisa::sync {
namespace {

namespace fs = std::filesystem;

// Gives nothing on any error, not only when the path is missing.
std::optional<fs::path> canonical_or_none(const fs::path& path) {
  std::error_code error;
  fs::path canonical = fs::canonical(path, error);
  if (error) return std::nullopt;
  return canonical;
}

bool is_existing_folder(const fs::path& path) {
  std::error_code error;
  return fs::is_directory(path, error) && !error;
}

// The last component, ignoring a trailing separator.
fs::path last_component(const fs::path& path) {
  // "/a/b/" has an empty filename, so the name is taken from its parent path "/a/b" and is "b".
  fs::path name = path.filename();
  return name.empty() ? path.parent_path().filename() : name;
}

}  // namespace

// A POSIX file name may hold bytes that are not UTF-8. Such a path is refused here, before it goes
// to the catalog.
std::expected<std::string, SyncError> storage_path_text(const fs::path& canonical) {
  std::string text = canonical.string();
  if (!platform::is_valid_utf8(text)) return std::unexpected(SyncError::message(std::string(kStoragePathNotUnicode)));
  return text;
}

// On success the library's root is canonical and the id is that of its source row. Repeated calls
// reuse an existing folder.
std::expected<PhoneBackupsLibrary, SyncError> ensure_phone_backups_library(const db::Pool& pool,
                                                                          const platform::Uuid& space_id,
                                                                          const fs::path& storage_folder) {
  // A storage folder that does not exist yet is compared as given.
  const fs::path storage = canonical_or_none(storage_folder).value_or(storage_folder);
  // None when the storage folder is a bare root, which has no folder above it.
  const std::optional<fs::path> storage_parent =
      storage.has_relative_path() ? std::optional<fs::path>(storage.parent_path()) : std::nullopt;

  // Read for the received folder, which must not be taken as a place for backups. An unreadable
  // settings file ends the call.
  auto settings = load_mobile_storage_settings(storage_folder);
  if (!settings) return std::unexpected(settings.error());
  auto sources = db::catalog::list_managed_libraries(pool, space_id);
  if (!sources) return std::unexpected(SyncError(sources.error()));

  for (const db::catalog::ManagedLibrary& source : *sources) {
    // Remote stores and vanished folders fall out here.
    std::optional<fs::path> folder = canonical_or_none(source.root_path);
    if (!folder || !is_existing_folder(*folder)) continue;
    if (platform::path_is_within(*folder, storage)) continue;
    // With storage at "/data/sync" this skips "/data" and everything below it. A source that
    // contains "/data" is not skipped.
    if (storage_parent && platform::path_is_within(*folder, *storage_parent)) continue;
    // Each lying within the other means they are the same folder. A source that merely contains
    // the received folder can still be used.
    if (settings->received_folder && platform::path_is_within(*folder, *settings->received_folder) &&
        platform::path_is_within(*settings->received_folder, *folder)) {
      continue;
    }
    const fs::path name = last_component(*folder);
    // Returned as it is, so no second "Phone Backups" is nested inside it.
    if (name == kPhoneBackupsFolderName) return PhoneBackupsLibrary{source.library_id, *folder};
    // Also skips a received folder that the settings no longer name.
    if (name == kReceivedFromPhoneFolderName) continue;

    // This source decides, whatever happens next.
    std::error_code error;
    // An existing folder is fine. A failure, such as a read-only source, is returned without
    // trying the next source.
    fs::create_directories(*folder / kPhoneBackupsFolderName, error);
    if (error) return std::unexpected(SyncError::io(error));
    // An existing "Phone Backups" may be a symbolic link, so the path is resolved again before it
    // is registered.
    fs::path backups = fs::canonical(*folder / kPhoneBackupsFolderName, error);
    if (error) return std::unexpected(SyncError::io(error));
    auto text = storage_path_text(backups);
    if (!text) return std::unexpected(text.error());
    auto library_id = db::catalog::upsert_managed_library(pool, space_id, platform::Uuid::random_v4(), *text, "local");
    if (!library_id) return std::unexpected(SyncError(library_id.error()));
    return PhoneBackupsLibrary{*library_id, backups};
  }
  // Reached with no sources or with all of them skipped. phone_backups_for_chosen compares this
  // exact text to decide whether it may create a folder.
  return std::unexpected(SyncError::message(std::string(kNoManagedStorageFolder)));
}

}  // namespace ambrisa::sync

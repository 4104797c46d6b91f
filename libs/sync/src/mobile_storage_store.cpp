/*
 * Settles where files received from a phone go, and saves that choice in the mobile storage
 * settings. The store takes the folder given in the settings or, without one, a default beside the
 * Phone Backups library; both branches go through ensure_phone_backups_library and yield a
 * canonical folder that exists. That folder is then registered as a local source, and its text and
 * source id go into the settings. The settings file is written last, so an error before that
 * leaves it untouched, though folders and sources made on the way remain.
 */
#include "ambrisa/sync/mobile_storage_store.hpp"

#include <optional>
#include <string>
#include <system_error>

#include "ambrisa/db/catalog/sources.hpp"
#include "ambrisa/platform/path_within.hpp"
#include "ambrisa/sync/phone_backups_library.hpp"

namespace ambrisa::sync {
namespace {

namespace fs = std::filesystem;

SyncError unavailable(const std::string& folder) { return SyncError::message(std::string(kStorageRootUnavailable) + folder); }

SyncError no_storage_folder() { return SyncError::message(std::string(kNoManagedStorageFolder)); }

// Resolves symbolic links and ".." and needs the path to exist: a missing one comes back as an io
// error. The overlap checks below work on paths in this form.
std::expected<fs::path, SyncError> canonical_form(const fs::path& path) {
  std::error_code error;
  fs::path made = fs::canonical(path, error);
  if (error) return std::unexpected(SyncError::io(error));
  return made;
}

// Creates the folder with its parents, then gives its canonical form.
std::expected<fs::path, SyncError> made_folder(const fs::path& path) {
  std::error_code error;
  // An existing folder is no error here. The call then returns false with a clear error code, so
  // the code is checked and not the return value.
  fs::create_directories(path, error);
  if (error) return std::unexpected(SyncError::io(error));
  return canonical_form(path);
}

// False for a bare root such as "/", whose parent_path is "/" again; true for "/photos".
bool has_parent(const fs::path& path) { return path.has_relative_path(); }

// Registers a canonical folder as a local source; its id.
std::expected<platform::Uuid, SyncError> register_folder(const db::Pool& pool, const platform::Uuid& space_id,
                                                         const fs::path& folder) {
  auto text = storage_path_text(folder);
  if (!text) return std::unexpected(text.error());
  // The random id only serves a folder that is new to the space. Registering the same root again
  // gives back the id it already has.
  auto id = db::catalog::upsert_managed_library(pool, space_id, platform::Uuid::random_v4(), *text, "local");
  if (!id) return std::unexpected(SyncError(id.error()));
  return *id;
}

// The Phone Backups library for a chosen folder C: the one the space has, or,
// in a space without any source, a "Phone Backups" folder beside C.
std::expected<fs::path, SyncError> phone_backups_for_chosen(const db::Pool& pool, const platform::Uuid& space_id,
                                                            const fs::path& root, const fs::path& chosen) {
  auto found = ensure_phone_backups_library(pool, space_id, root);
  if (found) return found->root;
  // The error is recognised by its text, so this constant must stay the exact message
  // ensure_phone_backups_library ends with. Other errors, such as a failed query, are passed on
  // and create nothing.
  if (found.error().text() != kNoManagedStorageFolder) return std::unexpected(found.error());
  auto sources = db::catalog::list_managed_libraries(pool, space_id);
  if (!sources) return std::unexpected(SyncError(sources.error()));
  // The library lookup gives the same error when sources exist but were all skipped, for instance
  // because their folders are gone. Only a space with no source at all gets a new folder here.
  if (!sources->empty() || !has_parent(chosen)) return std::unexpected(no_storage_folder());
  // For "/Other/Inbox" the candidate is "/Other/Phone Backups".
  const fs::path candidate = chosen.parent_path() / kPhoneBackupsFolderName;
  // Catches a chosen folder that is itself named "Phone Backups", since the candidate is then the
  // same path. Checked before anything is created.
  if (platform::paths_overlap(chosen, candidate)) return std::unexpected(unavailable(chosen.string()));
  auto backups = made_folder(candidate);
  if (!backups) return std::unexpected(backups.error());
  // Once it is a source, the next ensure_phone_backups_library call can find this folder by its
  // name.
  if (auto registered = register_folder(pool, space_id, *backups); !registered) {
    return std::unexpected(registered.error());
  }
  return *backups;
}

// Branch with a chosen folder: the canonical folder it settles on.
std::expected<fs::path, SyncError> chosen_folder(const db::Pool& pool, const platform::Uuid& space_id,
                                                 const fs::path& root, const std::string& given) {
  const fs::path folder(given);
  // Must come before canonical_form, which would resolve a relative path against the current
  // directory. An empty string is not absolute either and ends here.
  if (!folder.is_absolute()) return std::unexpected(unavailable(given));
  auto chosen = canonical_form(folder);
  if (!chosen) return std::unexpected(chosen.error());
  // The data root is the folder above the storage root: "/data" for "/data/sync". It has to exist,
  // or the canonical form fails.
  auto data_root = canonical_form(has_parent(root) ? root.parent_path() : root);
  if (!data_root) return std::unexpected(data_root.error());
  std::error_code error;
  const fs::file_status status = fs::status(*chosen, error);
  if (error) return std::unexpected(SyncError::io(error));
  if (!fs::is_directory(status)) return std::unexpected(unavailable(chosen->string()));
  // Overlap counts in both directions, so a folder inside the data root and a folder that contains
  // it are both refused.
  if (platform::paths_overlap(*chosen, *data_root)) return std::unexpected(unavailable(chosen->string()));
  // This step may create and register folders, so the checks that don't need the library come
  // before it.
  auto backups = phone_backups_for_chosen(pool, space_id, root, *chosen);
  if (!backups) return std::unexpected(backups.error());
  // Possible only now that the library's place is known. With the library at "/Photos/Phone
  // Backups" it refuses that folder, a folder in it and "/Photos" itself.
  if (platform::paths_overlap(*chosen, *backups)) return std::unexpected(unavailable(chosen->string()));
  return *chosen;
}

// Branch without one: "Received from phone" beside the Phone Backups folder.
std::expected<fs::path, SyncError> default_folder(const db::Pool& pool, const platform::Uuid& space_id,
                                                  const fs::path& root) {
  auto backups = ensure_phone_backups_library(pool, space_id, root);
  if (!backups) return std::unexpected(backups.error());
  if (!has_parent(backups->root)) return std::unexpected(no_storage_folder());
  // "/Photos/Phone Backups" leads to "/Photos/Received from phone", created if it is not there
  // yet.
  return made_folder(backups->root.parent_path() / kReceivedFromPhoneFolderName);
}

}  // namespace

// Returns the settings as they were saved. The source id passed in is ignored, and the display
// choices are kept as given.
std::expected<MobileStorageSettings, SyncError> store_mobile_storage_settings(const db::Pool& pool,
                                                                             const platform::Uuid& space_id,
                                                                             const fs::path& root,
                                                                             const MobileStorageSettings& settings) {
  auto folder = settings.received_folder ? chosen_folder(pool, space_id, root, *settings.received_folder)
                                         : default_folder(pool, space_id, root);
  if (!folder) return std::unexpected(folder.error());
  auto text = storage_path_text(*folder);
  if (!text) return std::unexpected(text.error());
  auto source = register_folder(pool, space_id, *folder);
  if (!source) return std::unexpected(source.error());

  MobileStorageSettings stored = settings;
  // Folder and source id are replaced together, so the saved id belongs to the saved folder.
  stored.received_folder = *text;
  stored.received_source_id = *source;
  if (auto saved = save_mobile_storage_settings(root, stored); !saved) return std::unexpected(saved.error());
  return stored;
}

}  // namespace ambrisa::sync

#pragma once

// The library that phones back up into: a local source whose folder is named
// "Phone Backups", found among the space's sources or made inside the first
// folder the user chose.
#include <expected>
#include <filesystem>
#include <string_view>

#include "ambrisa/db/pool.hpp"
#include "ambrisa/platform/uuid.hpp"
#include "ambrisa/sync/error.hpp"

namespace ambrisa::sync {

inline constexpr std::string_view kPhoneBackupsFolderName = "Phone Backups";
inline constexpr std::string_view kReceivedFromPhoneFolderName = "Received from phone";
inline constexpr std::string_view kNoManagedStorageFolder =
    "no user-selected managed storage folder is configured for mobile uploads";
inline constexpr std::string_view kStoragePathNotUnicode = "mobile sync storage path is not Unicode";

struct PhoneBackupsLibrary {
  platform::Uuid library_id;
  std::filesystem::path root;  // canonical
};

// Walks the space's sources oldest first and takes the first existing folder
// that lies neither in the sync storage folder nor in the folder holding it
// and is not the received folder of the stored settings (nor a "Received
// from phone" folder): itself when it is named "Phone Backups", else its
// "Phone Backups" subfolder, created and registered as a local source. Once a
// source is taken no later one is tried. No such source:
// kNoManagedStorageFolder.
std::expected<PhoneBackupsLibrary, SyncError> ensure_phone_backups_library(const db::Pool& pool,
                                                                          const platform::Uuid& space_id,
                                                                          const std::filesystem::path& storage_folder);

// The canonical form of a folder as text for a source row, or
// kStoragePathNotUnicode.
std::expected<std::string, SyncError> storage_path_text(const std::filesystem::path& canonical);

}  // namespace ambrisa::sync

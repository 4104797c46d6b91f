#pragma once

// Settling and saving where files received from phones go: the chosen folder
// checked and registered as a local source (or the default "Received from
// phone" folder beside the Phone Backups library), then the record written
// to "mobile-storage.json".
#include <expected>
#include <filesystem>
#include <string_view>

#include "ambrisa/db/pool.hpp"
#include "ambrisa/platform/uuid.hpp"
#include "ambrisa/sync/error.hpp"
#include "ambrisa/sync/mobile_storage_settings.hpp"

namespace ambrisa::sync {

// Followed by the folder: a chosen folder that is relative, not a folder, or
// overlaps the folder holding the storage root or the Phone Backups folder.
inline constexpr std::string_view kStorageRootUnavailable = "mobile upload storage root is unavailable: ";

// With a received folder: it must be absolute, an existing directory, and
// overlap neither the parent of `root` (the data root) nor the Phone Backups
// folder; when no Phone Backups library can be found and the space has no
// source at all, one is made beside the chosen folder. Without one: the
// folder "Received from phone" beside the Phone Backups folder. Either way
// the folder is registered as a local source and stored in canonical form
// with that source's id (a given source id is ignored); the flags are kept.
// Returns the record as written to `<root>/mobile-storage.json`.
std::expected<MobileStorageSettings, SyncError> store_mobile_storage_settings(const db::Pool& pool,
                                                                             const platform::Uuid& space_id,
                                                                             const std::filesystem::path& root,
                                                                             const MobileStorageSettings& settings);

}  // namespace ambrisa::sync

#pragma once

// Folders turned into sources, and sources pointed at a new root folder.

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "ambrisa/db/catalog/sources.hpp"
#include "ambrisa/library/context.hpp"
#include "ambrisa/library/errors.hpp"
#include "ambrisa/library/scans.hpp"
#include "ambrisa/platform/uuid.hpp"

namespace ambrisa::library {

// The canonical roots of a folder import, in order, each folder once (the
// first spelling wins, letters compared in ASCII lower case). 1 to 32 paths,
// each absolute, existing, a directory and valid Unicode; nothing is written.
std::expected<std::vector<std::filesystem::path>, LibraryError> check_unique_root_list(
    const std::vector<std::filesystem::path>& paths);

// "network" for a root on a network file system (NFS, SMB/CIFS, network
// FUSE mounts), "removable" for one on a removable drive, else "local".
std::string classify_root_source_kind(const std::filesystem::path& canonical_root);

// Registers every distinct root as a source bound to the space's system
// library and queues its scan; one receipt per root, in order. The whole list
// is checked before the first write.
std::expected<std::vector<ImportScanQueued>, LibraryError> import_library_roots(
    const LibraryContext& context, const platform::Uuid& space_id, const std::vector<std::filesystem::path>& paths);

// Points a filesystem source at a new root folder (availability "unknown"
// until the next probe) and queues its scan; the updated row.
std::expected<db::catalog::ManagedLibrary, LibraryError> rebind_library_root(const LibraryContext& context,
                                                                             const platform::Uuid& space_id,
                                                                             const platform::Uuid& library_id,
                                                                             const std::filesystem::path& new_root);

}  // namespace ambrisa::library
